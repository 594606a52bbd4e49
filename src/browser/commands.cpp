/*
 * Carries out the `browser` subcommands: a dispatcher picks one by its first word and returns an
 * exit status. Status 2 means a usage error and 1 a step that failed here, while `serve` otherwise
 * passes on the browser's own status. Serving is the long path: parse the flags, get the binary,
 * settle the port, start the child, probe its CDP endpoint, then block until the child ends. The
 * optional signal context runs through install and serve, so that a Ctrl-C is told apart from an
 * ordinary failure.
 */
#include "browser/commands.h"

#include <sys/stat.h>

#include <cstdio>

#include "browser/install.h"
#include "browser/paths.h"
#include "browser/serve.h"
#include "common/fs.h"
#include "common/hostport.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/signal_context.h"
#include "common/standard_streams.h"
#include "common/text.h"

namespace {

using Args = std::vector<std::string>;

// Running out of this time is not fatal: serving goes on after a warning.
constexpr auto kServeReadyTimeout = std::chrono::seconds(15);

// Pads the label to 13 columns: "install dir:" has 12 characters, which leaves one space before
// the value.
void printField(const char* label, const std::string& value) {
  std::printf("%-13s%s\n", label, value.c_str());
}

void printBinaryLines(const std::string& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    printField("binary:", "not installed (run: kelvra-run browser install)");
    return;
  }
  printField("binary:", exe + " (" + humanBytes(st.st_size) + ")");
  flushStandardOutput();
  // If the version can't be had, its line is left out and the status goes on.
  if (auto version = capturePython(exe, {"version"}, {}); version) printField("version:", *version);
}

int runInstall(SignalContext* ctx, const Args& rest) {
  bool force = false;
  for (const auto& arg : rest) force = force || arg == "--force" || arg == "-f";
  if (auto installed = installBrowser(force, ctx); !installed) {
    // A Ctrl-C shows as a failed download; it is still an interruption.
    flushStandardOutput();
    if (ctx && ctx->cancelled()) std::printf("\n");
    printError(installed.error().message);
    // 130 is 128 + 2, the shell's convention for a process ended by SIGINT.
    return ctx && ctx->cancelled() ? 130 : 1;
  }
  return 0;
}

// Prints the bare path and nothing else, so a shell substitution can use it as it is.
int runPath() {
  auto exe = installedBrowserBinary();
  if (!exe) {
    printError(exe.error().message);
    return 1;
  }
  std::printf("%s\n", exe->c_str());
  return 0;
}

int waitReported(SignalContext* ctx, pid_t pid) {
  RunOutcome outcome = waitProcess(ctx, pid);
  if (!outcome.error.empty()) printError(outcome.error);
  return outcome.status;
}

// The browser ended before it served: nothing to point kelvra at. A failure is
// reported as a failed start is, with the browser's own status; a browser that
// chose to exit 0 (its help, say) has said all there is.
int reportEarlyExit(SignalContext* ctx, pid_t pid, const std::string& error) {
  RunOutcome outcome = waitProcess(ctx, pid);
  // One message at most: an error from the wait itself takes the place of the start error.
  if (!outcome.error.empty()) printError(outcome.error);
  else if (outcome.status != 0) printError(error);
  return outcome.status;
}

}  // namespace

// Flags are parsed before anything is fetched or started, so a mistyped one costs nothing but the
// message.
int runBrowserServe(SignalContext* ctx, const std::vector<std::string>& args) {
  auto opts = parseBrowserServeArgs(args);
  if (!opts) {
    printError(opts.error().message);
    return 2;
  }
  auto exe = ensureBrowser(ctx);
  if (!exe) {
    printError(exe.error().message);
    return 1;
  }
  // Port 0 is resolved here, not left to the browser, because the probe and the printed hint both
  // need the real number.
  if (opts->Port == 0) {
    auto port = freePort();
    if (!port) {
      printError(port.error().message);
      return 1;
    }
    opts->Port = *port;
  }
  std::vector<std::string> argv = browserServeArgs(opts->Host, opts->Port);
  argv.insert(argv.end(), opts->Args.begin(), opts->Args.end());
  // The child shares the terminal, so text still buffered here could otherwise appear after the
  // child's first output.
  flushStandardOutput();
  auto pid = startProcess(*exe, argv, ChildStreams::Terminal);
  if (!pid) {
    printError(pid.error().message);
    return 1;
  }
  // Bound before the probe so that a Ctrl-C while waiting for readiness ends it too.
  if (ctx) {
    ctx->bindChild(*pid);
    ctx->watchGroupSignals();
  }
  auto ready = waitForCDP(opts->Host, opts->Port, kServeReadyTimeout, ctx, *pid);
  // Must come before the early-exit test: a Ctrl-C also ends the browser, and its death would then
  // be reported as a failed start.
  if (ctx && ctx->cancelled()) return waitReported(ctx, *pid);
  if (!ready && ready.error().code == std::errc::no_such_process)
    return reportEarlyExit(ctx, *pid, ready.error().message);
  // The browser is still running but hasn't answered in time. It is left alone, and the hint below
  // is printed all the same.
  if (!ready) {
    flushStandardOutput();
    std::fprintf(stderr, "kelvra-run: warning: %s\n", ready.error().message.c_str());
  } else {
    std::printf("browser: CDP endpoint ready at http://%s\n",
                joinHostPort(opts->Host, opts->Port).c_str());
  }
  std::printf("browser: point kelvra at it with KELVRA_BROWSER_HOST=%s KELVRA_BROWSER_PORT=%d\n",
              opts->Host.c_str(), opts->Port);
  // The wait below lasts as long as the browser does; with output going to a pipe, the lines above
  // would stay in the buffer until then.
  flushStandardOutput();
  return waitReported(ctx, *pid);
}

int runBrowserCommand(SignalContext* ctx, const Args& args) {
  std::string first = args.empty() ? "" : args[0];
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (args.empty() || first == "-h" || first == "help" || first == "--help") {
    printBrowserHelp();
    return 0;
  }
  if (first == "serve" || first == "start" || first == "run") return runBrowserServe(ctx, rest);
  if (first == "install") return runInstall(ctx, rest);
  if (first == "path") return runPath();
  if (first == "status") return browserStatus();
  if (first == "uninstall" || first == "remove") return uninstallBrowser();
  printError("unknown browser subcommand " + quote(first));
  printBrowserHelp();
  return 2;
}

int browserStatus() { return printBrowserStatus(browserSpecForHost()); }

// An unsupported host is an answer, printed as a field, while other errors go through printError;
// both return 1. A missing binary still returns 0.
int printBrowserStatus(const Result<browserSpec>& spec) {
  if (!spec && spec.error().code == std::errc::not_supported) {
    printField("browser:", "unsupported on " + std::string(hostOsArch()));
    return 1;
  }
  if (!spec) {
    printError(spec.error().message);
    return 1;
  }
  printField("browser:", "Lightpanda " + spec->Version + " (" + spec->Key + ")");
  printField("install dir:", browserDir());
  printBinaryLines(joinPath(browserDir(), spec->Binary));
  if (std::string stamp = browserInstalledVersion(); !stamp.empty()) printField("stamp:", stamp);
  return 0;
}

void printBrowserHelp() {
  auto spec = browserSpecForHost();
  // Help has to work on hosts without a spec too, so a fixed version fills the text there.
  std::string version = spec ? spec->Version : "1.0.0";
  std::printf(
      "kelvra-run browser - manage the headless browser kelvra drives over CDP\n"
      "\n"
      "Usage:\n"
      "  kelvra-run browser install [--force]   download and install Lightpanda %s\n"
      "  kelvra-run browser serve [flags]       run the CDP server in the foreground\n"
      "  kelvra-run browser status              show install state\n"
      "  kelvra-run browser path                print the installed binary path\n"
      "  kelvra-run browser uninstall           remove the installed browser\n"
      "\n"
      "Serve flags (anything else is forwarded to `lightpanda serve`):\n"
      "  --host <HOST>   bind address (default %s)\n"
      "  --port <PORT>   CDP port (default %d, 0 picks a free port)\n"
      "\n"
      "Lightpanda always runs with --block-private-networks, --load-resources iframe,\n"
      "a Chrome user agent and an HTTP cache under %s.\n"
      "\n"
      "When kelvra runs headless and no CDP endpoint is configured, kelvra-run starts the\n"
      "installed browser automatically and points kelvra at it. Set KELVRA_BROWSER_PORT to\n"
      "use an existing endpoint instead, or KELVRA_BROWSER_HEADLESS=false to opt out.\n"
      "\n"
      "Installed to: %s\n",
      version.c_str(), browserServeOptions{}.Host.c_str(), browserServeOptions{}.Port,
      browserHTTPCacheDir().c_str(), browserDir().c_str());
}
