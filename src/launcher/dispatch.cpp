#include "launcher/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/stat.h>

#include "browser/autostart.h"
#include "browser/commands.h"
#include "browser/install.h"
#include "bundle/extract.h"
#include "bundle/runner.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/signal_context.h"
#include "common/text.h"
#include "launcher/cache.h"
#include "python/packages.h"
#include "python/pin.h"
#include "runtime/ensure.h"
#include "runtime/layout.h"
#include "runtime/termux.h"
#include "turn/commands.h"

namespace {

using Args = std::vector<std::string>;

// Runs a stop action when the road returns, whichever way it returns.
struct StopWhenDone {
  std::function<void()> stop;
  ~StopWhenDone() {
    if (stop) stop();
  }
};

// Runs the interpreter and reports a start failure; the status stands either way.
int runReported(SignalContext* ctx, const std::string& python, const Args& args,
                const EnvList& extraEnv) {
  std::fflush(stdout);
  RunOutcome run = runPython(ctx, python, args, extraEnv);
  if (!run.error.empty()) printError(run.error);
  return run.status;
}

bool isBundledModule(const std::string& module) {
  auto modules = bundledModules();
  return std::find(modules.begin(), modules.end(), module) != modules.end();
}

Args tail(const Args& args, size_t from) {
  return from < args.size() ? Args(args.begin() + static_cast<long>(from), args.end()) : Args{};
}

void printField(const char* label, const std::string& value) {
  std::printf("%-12s%s\n", label, value.c_str());
}

void printStatus(const Dirs& dirs, const std::string& python, const std::string& pin) {
  const std::string& dir = dirs.installDir;
  printField("binary dir:", dir);
  printField("python:", python);
  printField("runtime:", "downloaded & extracted");
  printField("kelvra:", kelvraIsInstalled(dir) ? "installed" : "not installed (will install on first run)");
  printField("kelvra pin:", pin.empty() ? "none (tracking the latest release)"
                                        : pin + " (.kelvra-runtime/.kelvra-version)");
  auto revision = readFile(bundleRevisionPath(dir));
  printField("bundle:", revision ? strprintf("revision %s extracted (%s)", trim(*revision).c_str(),
                                             bundleDir(dir).c_str())
                                 : "not extracted yet (extracts on first -m use)");
  auto browser = installedBrowserBinary();
  printField("browser:", browser ? *browser : "not installed (run: kelvra-run browser install)");
}

// Everything after the runtime is ready: modules, built-in commands, scripts and
// the application itself.
int runWithRuntime(const Dirs& dirs, const std::string& python, const std::string& pin,
                   const Args& args) {
  const std::string& dir = dirs.installDir;
  SignalContext ctx;
  const std::string& first = args[0];
  if (((first == "-m" || first == "--module") && args.size() == 1) || first == "--module=") {
    printError("-m/--module requires a module name");
    return 2;
  }
  if (auto [module, moduleArgs] = parseModuleFlag(args); !module.empty()) {
    if (isBundledModule(module)) return runBundledModule(&ctx, dir, python, module, moduleArgs);
    Args pyArgs = {"-m", module};
    pyArgs.insert(pyArgs.end(), moduleArgs.begin(), moduleArgs.end());
    return runReported(&ctx, python, pyArgs, {});
  }
  if (first == "-h" || first == "help" || first == "--help") {
    printHelp(dirs);
    return 0;
  }
  if (first == "-v" || first == "--version") {
    std::printf("kelvra-run %s (CPython %s)\n", launcherVersion, cpythonVersion);
    return 0;
  }
  if (first == "cache") return runCacheCommand(dirs.pythonCacheDir, tail(args, 1));
  if (first == "status") {
    printStatus(dirs, python, pin);
    return runReported(&ctx, python, {"--version"}, {});
  }
  if (first == "bootstrap") {
    std::string spec = pin.empty() ? "kelvra[slim]" : "kelvra[slim]==" + pin;
    return runReported(&ctx, python, {"-m", "pip", "install", "--no-input", spec}, pipEnv(dir));
  }
  if (first == "install" || first == "uninstall") {
    if (args.size() == 1) {
      std::fflush(stdout);
      std::fprintf(stderr, "usage: kelvra-run install kelvra\n");
    }
    Args pyArgs = {"-m", "pip"};
    pyArgs.insert(pyArgs.end(), args.begin(), args.end());
    int status = runReported(&ctx, python, pyArgs, {});
    if (status == 0) {
      syncPinWithInstallSpec(dir, args);
      forgetUninstalledKelvra(dir, args);
    }
    return status;
  }
  if (getEnv("KELVRA_PYTHON_ONLY") == "1") {
    std::printf("%s\n", python.c_str());
    return 0;
  }
  browserAutoStart browser = browserAutoStartEnv(args, &ctx);
  StopWhenDone stopBrowser{std::move(browser.stop)};
  const EnvList& browserEnv = browser.env;
  if (first.size() >= 3 && endsWith(first, ".py")) {
    struct stat st;
    if (::stat(first.c_str(), &st) != 0) {
      printError("stat " + first + ": " + lastError().message());
      return 1;
    }
    // "--" keeps a script named like "-c.py" from being read as an option.
    Args pyArgs = args;
    if (startsWith(first, "-")) pyArgs.insert(pyArgs.begin(), "--");
    return runReported(&ctx, python, pyArgs, browserEnv);
  }
  if (auto ready = ensureKelvraPackage(dir, python, args, pin); !ready) printError(ready.error().message);
  Args pyArgs = {"-m", "kelvra"};
  pyArgs.insert(pyArgs.end(), args.begin(), args.end());
  return runReported(&ctx, python, pyArgs, browserEnv);
}

}  // namespace

Result<> checkInstallDirUsable(const Dirs& dirs) {
  // Termux's own Python runs without PYTHONHOME.
  if (dirs.installDir.find(':') == std::string::npos || IsTermuxSystem()) return {};
  std::string remedy = dirs.portable ? "move kelvra-run to a directory whose path has no ':'"
                                     : "set KELVRA_CONFIG_DIR to a directory whose path has no ':'";
  return fail("install directory " + quote(dirs.installDir) +
              " contains ':', which Python takes for a path separator (PYTHONHOME); " + remedy);
}

int runMain(const Dirs& dirs, const Args& argv) {
  const std::string& dir = dirs.installDir;
  if (argv.empty()) {
    printHelp(dirs);
    return 0;
  }
  auto [pin, args] = kelvraPin(dir, argv);
  if (args.empty()) {
    // kelvraPin has reported a pin it could not clear; saying it was cleared too
    // would be a lie.
    if (pin.empty() && pathExists(pinFilePath(dir))) return 1;
    return runPinOnly(dirs, pin);
  }
  if (args[0] == "turn") {
    SignalContext ctx;
    return turn::runTurnCommand(&ctx, tail(args, 1));
  }
  if (args[0] == "browser") {
    SignalContext ctx;
    return runBrowserCommand(&ctx, tail(args, 1));
  }
  if (auto usable = checkInstallDirUsable(dirs); !usable) {
    printError(usable.error().message);
    return 1;
  }
  auto python = ensureRuntime(dir);
  if (!python) {
    printError(python.error().message);
    return 1;
  }
  return runWithRuntime(dirs, *python, pin, args);
}

int runPinOnly(const Dirs& dirs, const std::string& pin) {
  const std::string& dir = dirs.installDir;
  if (auto usable = checkInstallDirUsable(dirs); !usable) {
    printError(usable.error().message);
    return 1;
  }
  auto python = ensureRuntime(dir);
  if (!python) {
    printError(python.error().message);
    return 1;
  }
  if (auto ready = ensureKelvraPackage(dir, *python, {}, pin); !ready) {
    printError(ready.error().message);
    return 1;
  }
  if (!pin.empty())
    std::printf("kelvra pinned to %s\n", pin.c_str());
  else
    std::printf("kelvra version pin cleared (tracking the latest release)\n");
  return 0;
}

void printHelp(const Dirs& dirs) {
  static const std::pair<const char*, const char*> entries[] = {
      {"kelvra-run <kelvra args...>", "run kelvra (e.g. kelvra-run client \"hello\")"},
      {"kelvra-run -m <module> [args...]", "run a bundled Python module"},
      {"kelvra-run script.py [args...]", "run a .py file with the bundled Python"},
      {"kelvra-run api --port 8080", "start the OpenAI-compatible API server"},
      {"kelvra-run gui", "launch the web GUI"},
      {"kelvra-run status", "show runtime download/install status"},
      {"kelvra-run browser install", "install the headless browser (Lightpanda) for this OS"},
      {"kelvra-run browser serve", "run the browser's CDP server in the foreground"},
      {"kelvra-run turn serve", "run the embedded STUN/TURN relay"},
      {"kelvra-run turn status", "show the embedded STUN/TURN relay"},
      {"kelvra-run turn credentials", "mint TURN REST credentials for a client"},
      {"kelvra-run cache clear", "remove all cached kelvra data (model lists, scrape caches)"},
      {"kelvra-run install kelvra", "(re)install the kelvra package (network)"},
      {"kelvra-run bootstrap", "refresh the kelvra package installation"},
      {"kelvra-run -v <version> <cmd>", "pin the kelvra package version (e.g. kelvra-run -v 1.5.0 api)"},
      {"kelvra-run -v latest", "stop pinning (track the latest kelvra release)"},
      {"kelvra-run --version", "print version"},
      {"kelvra-run help", "show this help"},
  };
  constexpr int width = 33;  // the longest command plus one space
  std::printf("kelvra-run %s - kelvra with a downloaded CPython %s runtime\n\nUsage:\n", launcherVersion,
              cpythonVersion);
  for (const auto& [command, description] : entries) std::printf("  %-*s%s\n", width, command, description);
  std::printf("\nBundled modules (kelvra-run -m <module>):\n");
  std::printf("  %-*s%s\n", width, "remote_desktop", "remote desktop server (web UI, QR pairing)");
  std::printf("\n  kelvra-run -m remote_desktop --port 8000\n\n");
  std::printf("The CPython runtime downloads on first run (with progress feedback) into\n");
  std::printf("%s. Set KELVRA_PYTHON_ONLY=1 to print the interpreter path and exit.\n", dirs.installDir.c_str());
}
