#include "bundle/runner.h"

#include <cstdio>
#include <functional>

#include "bundle/deps.h"
#include "bundle/extract.h"
#include "common/standard_streams.h"
#include "common/text.h"
#include "turn/autostart.h"

namespace {

using Args = std::vector<std::string>;

Args tail(const Args& args, size_t from) {
  return from < args.size() ? Args(args.begin() + static_cast<long>(from), args.end()) : Args{};
}

// Runs the closer (when there is one) when the run returns, whichever way it returns.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtExit() {
    if (fn_) fn_();
  }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

std::pair<std::string, Args> parseModuleFlag(const Args& args) {
  if (args.empty()) return {"", args};
  const std::string& first = args[0];
  if (first == "-m" || first == "--module") {
    if (args.size() < 2) return {"", args};
    return {args[1], tail(args, 2)};
  }
  if (startsWith(first, "--module=")) return {first.substr(9), tail(args, 1)};
  if (startsWith(first, "-m") && first.size() > 2) return {first.substr(2), tail(args, 1)};
  return {"", args};
}

int runBundledModule(SignalContext* ctx, const std::string& installDir, const std::string& exe,
                     const std::string& module, const Args& args) {
  if (auto bundle = ensureBundle(installDir); !bundle) {
    printError(bundle.error().message);
    return 1;
  }
  ensureModuleDeps(installDir, exe, module);
  EnvList env = bundleEnv(installDir);
  turn::TurnAutostart relay;
  if (module == "remote_desktop") relay = turn::remoteDesktopTurnEnv(ctx);
  AtExit closeRelay(relay.close);
  env.insert(env.end(), relay.env.begin(), relay.env.end());

  Args pyArgs = {"-m", module};
  pyArgs.insert(pyArgs.end(), args.begin(), args.end());
  flushStandardOutput();
  RunOutcome run = runPython(ctx, exe, pyArgs, env);
  if (!run.error.empty()) printError(run.error);
  // A server such as uvicorn answers the interrupt with a graceful stop and status
  // 0; the run was still cancelled, and the launcher says so.
  if (ctx && ctx->cancelled()) return 130;
  return run.status;
}
