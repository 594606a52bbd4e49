#include "launcher/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>
#include <sys/stat.h>

#include "browser/autostart.h"
#include "browser/commands.h"
#include "browser/paths.h"
#include "bundle/extract.h"
#include "bundle/runner.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/signal_context.h"
#include "common/standard_streams.h"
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
  flushStandardOutput();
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

// What a command needs before its function runs. The levels build on each other.
enum class Needs {
  Nothing,      // the command prepares what it needs itself
  Runtime,      // a usable install directory, the runtime, and the signal context
  Application,  // the runtime, then KELVRA_PYTHON_ONLY and the browser autostart
};

// What a command's function gets. python is empty and ctx null for Needs::Nothing;
// extraEnv holds the autostarted browser's entries for Needs::Application.
struct Road {
  const Dirs& dirs;
  const std::string& pin;
  const Args& args;
  const std::string& python;
  SignalContext* ctx;
  const EnvList& extraEnv;
};

struct Usage {
  const char* command;
  const char* description;
};

// A command is taken when its first argument equals one of its names, or when its
// match function says so; a command with neither takes what no other command takes.
// Usage lines are the help text's, in its order.
struct Command {
  const char* names[3];
  bool (*matches)(const Args& args);
  Needs needs;
  int (*run)(const Road& road);
  Usage usage[3];
};

int runPin(const Road& road) { return runPinOnly(road.dirs, road.pin); }

int runBrowser(const Road& road) {
  SignalContext ctx;
  return runBrowserCommand(&ctx, tail(road.args, 1));
}

int runTurn(const Road& road) {
  SignalContext ctx;
  return turn::runTurnCommand(&ctx, tail(road.args, 1));
}

// The first argument, or nothing when none is left.
std::string_view firstOf(const Args& args) { return args.empty() ? std::string_view() : args[0]; }

// "-m" or "--module" with nothing after it, or "--module=" with nothing attached.
bool lacksModuleName(const Args& args) {
  std::string_view first = firstOf(args);
  return ((first == "-m" || first == "--module") && args.size() == 1) || first == "--module=";
}

bool namesModule(const Args& args) { return lacksModuleName(args) || !parseModuleFlag(args).first.empty(); }

int runModule(const Road& road) {
  if (lacksModuleName(road.args)) {
    printError("-m/--module requires a module name");
    return 2;
  }
  auto [module, moduleArgs] = parseModuleFlag(road.args);
  if (isBundledModule(module))
    return runBundledModule(road.ctx, road.dirs.installDir, road.python, module, moduleArgs);
  Args pyArgs = {"-m", module};
  pyArgs.insert(pyArgs.end(), moduleArgs.begin(), moduleArgs.end());
  return runReported(road.ctx, road.python, pyArgs, {});
}

int runHelp(const Road& road) {
  printHelp(road.dirs);
  return 0;
}

int runVersion(const Road&) {
  std::printf("kelvra-run %s (CPython %s)\n", launcherVersion, cpythonVersion);
  return 0;
}

int runCache(const Road& road) { return runCacheCommand(road.dirs.pythonCacheDir, tail(road.args, 1)); }

int runStatus(const Road& road) {
  printStatus(road.dirs, road.python, road.pin);
  return runReported(road.ctx, road.python, {"--version"}, {});
}

int runBootstrap(const Road& road) {
  std::string spec = road.pin.empty() ? "kelvra[slim]" : "kelvra[slim]==" + road.pin;
  return runReported(road.ctx, road.python, {"-m", "pip", "install", "--no-input", spec},
                     pipEnv(road.dirs.installDir));
}

int runPip(const Road& road) {
  if (road.args.size() == 1) {
    flushStandardOutput();
    std::fprintf(stderr, "usage: kelvra-run install kelvra\n");
  }
  Args pyArgs = {"-m", "pip"};
  pyArgs.insert(pyArgs.end(), road.args.begin(), road.args.end());
  int status = runReported(road.ctx, road.python, pyArgs, {});
  if (status == 0) {
    syncPinWithInstallSpec(road.dirs.installDir, road.args);
    forgetUninstalledKelvra(road.dirs.installDir, road.args);
  }
  return status;
}

bool namesScript(const Args& args) { return firstOf(args).size() >= 3 && endsWith(firstOf(args), ".py"); }

int runScript(const Road& road) {
  const std::string& script = road.args[0];
  struct stat st;
  if (::stat(script.c_str(), &st) != 0) {
    printError("stat " + script + ": " + lastError().message());
    return 1;
  }
  // "--" keeps a script named like "-c.py" from being read as an option.
  Args pyArgs = road.args;
  if (startsWith(script, "-")) pyArgs.insert(pyArgs.begin(), "--");
  return runReported(road.ctx, road.python, pyArgs, road.extraEnv);
}

int runApplication(const Road& road) {
  const std::string& dir = road.dirs.installDir;
  if (auto ready = ensureKelvraPackage(dir, road.python, road.args, road.pin); !ready)
    printError(ready.error().message);
  Args pyArgs = {"-m", "kelvra"};
  pyArgs.insert(pyArgs.end(), road.args.begin(), road.args.end());
  return runReported(road.ctx, road.python, pyArgs, road.extraEnv);
}

bool leftNoArguments(const Args& args) { return args.empty(); }

// Every command, in the order of the help text. The first argument is matched whole
// and case-sensitively; no two commands take the same command line.
const Command commands[] = {
    {{}, nullptr, Needs::Application, runApplication,
     {{"kelvra-run <kelvra args...>", "run kelvra (e.g. kelvra-run client \"hello\")"}}},
    {{}, namesModule, Needs::Runtime, runModule, {{"kelvra-run -m <module> [args...]", "run a bundled Python module"}}},
    {{}, namesScript, Needs::Application, runScript,
     {{"kelvra-run script.py [args...]", "run a .py file with the bundled Python"}}},
    {{"api"}, nullptr, Needs::Application, runApplication,
     {{"kelvra-run api --port 8080", "start the OpenAI-compatible API server"}}},
    {{"gui"}, nullptr, Needs::Application, runApplication, {{"kelvra-run gui", "launch the web GUI"}}},
    {{"status"}, nullptr, Needs::Runtime, runStatus, {{"kelvra-run status", "show runtime download/install status"}}},
    {{"browser"}, nullptr, Needs::Nothing, runBrowser,
     {{"kelvra-run browser install", "install the headless browser (Lightpanda) for this OS"},
      {"kelvra-run browser serve", "run the browser's CDP server in the foreground"}}},
    {{"turn"}, nullptr, Needs::Nothing, runTurn,
     {{"kelvra-run turn serve", "run the embedded STUN/TURN relay"},
      {"kelvra-run turn status", "show the embedded STUN/TURN relay"},
      {"kelvra-run turn credentials", "mint TURN REST credentials for a client"}}},
    {{"cache"}, nullptr, Needs::Runtime, runCache,
     {{"kelvra-run cache clear", "remove all cached kelvra data (model lists, scrape caches)"}}},
    {{"install", "uninstall"}, nullptr, Needs::Runtime, runPip,
     {{"kelvra-run install kelvra", "(re)install the kelvra package (network)"}}},
    {{"bootstrap"}, nullptr, Needs::Runtime, runBootstrap,
     {{"kelvra-run bootstrap", "refresh the kelvra package installation"}}},
    // The pin itself is taken off the front of every command line before the match;
    // this command is what is left when nothing follows it.
    {{}, leftNoArguments, Needs::Nothing, runPin,
     {{"kelvra-run -v <version> <cmd>", "pin the kelvra package version (e.g. kelvra-run -v 1.5.0 api)"},
      {"kelvra-run -v latest", "stop pinning (track the latest kelvra release)"}}},
    {{"-v", "--version"}, nullptr, Needs::Runtime, runVersion, {{"kelvra-run --version", "print version"}}},
    {{"-h", "help", "--help"}, nullptr, Needs::Runtime, runHelp, {{"kelvra-run help", "show this help"}}},
};

bool takes(const Command& command, const Args& args) {
  if (command.matches) return command.matches(args);
  for (const char* name : command.names)
    if (name && firstOf(args) == name) return true;
  return false;
}

// A command with neither names nor a match function takes what no other takes.
bool isFallback(const Command& command) { return !command.matches && !command.names[0]; }

const Command& commandFor(const Args& args) {
  const Command* fallback = nullptr;
  for (const Command& command : commands) {
    if (isFallback(command))
      fallback = &command;
    else if (takes(command, args))
      return command;
  }
  return *fallback;
}

// Prepares what the command needs, then runs it.
int runCommand(const Command& command, const Dirs& dirs, const std::string& pin, const Args& args) {
  if (command.needs == Needs::Nothing) return command.run({dirs, pin, args, {}, nullptr, {}});
  if (auto usable = checkInstallDirUsable(dirs); !usable) {
    printError(usable.error().message);
    return 1;
  }
  auto python = ensureRuntime(dirs.installDir);
  if (!python) {
    printError(python.error().message);
    return 1;
  }
  SignalContext ctx;
  if (command.needs == Needs::Runtime) return command.run({dirs, pin, args, *python, &ctx, {}});
  if (getEnv("KELVRA_PYTHON_ONLY") == "1") {
    std::printf("%s\n", python->c_str());
    return 0;
  }
  browserAutoStart browser = browserAutoStartEnv(args, &ctx);
  StopWhenDone stopBrowser{std::move(browser.stop)};
  return command.run({dirs, pin, args, *python, &ctx, browser.env});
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
  // kelvraPin has reported a pin it could not clear; saying it was cleared too would
  // be a lie.
  if (args.empty() && pin.empty() && pathExists(pinFilePath(dir))) return 1;
  return runCommand(commandFor(args), dirs, pin, args);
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
  constexpr int width = 33;  // the longest command plus one space
  std::printf("kelvra-run %s - kelvra with a downloaded CPython %s runtime\n\nUsage:\n", launcherVersion,
              cpythonVersion);
  for (const Command& command : commands)
    for (const auto& [line, description] : command.usage)
      if (line) std::printf("  %-*s%s\n", width, line, description);
  std::printf("\nBundled modules (kelvra-run -m <module>):\n");
  std::printf("  %-*s%s\n", width, "remote_desktop", "remote desktop server (web UI, QR pairing)");
  std::printf("\n  kelvra-run -m remote_desktop --port 8000\n\n");
  std::printf("The CPython runtime downloads on first run (with progress feedback) into\n");
  std::printf("%s. Set KELVRA_PYTHON_ONLY=1 to print the interpreter path and exit.\n", dirs.installDir.c_str());
}
