#pragma once
// Starting the installed browser beside a headless application run: on a free port
// of 127.0.0.1, for that one run, ended by the returned stop action.
//
// Each autostarted browser has a pid file of its own, ".autostart-<pid>.pid" in the
// browser directory, and the launcher that started it holds an exclusive flock on
// that file for as long as the browser runs. A pid file nobody holds a lock on
// belongs to a launcher that died without stopping its browser: that one is stale.
// So two launchers sharing a browser directory never take each other's browser for
// a leftover, and a stale file's process is killed only when it still runs the
// installed executable (its id may have been reused since).
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class SignalContext;

// KELVRA_BROWSER_HEADLESS decides when set (isTruthy); otherwise headless unless
// an argument is exactly "--no-headless".
bool headlessActive(const std::vector<std::string>& args);

// <browser dir>/.autostart-<pid>.pid
std::string browserAutoStartPidPath(pid_t browser);

// Ends the browsers that launchers now gone left behind, and removes their pid
// files. Errors are ignored.
void reapStaleBrowser();

// The browsers that running launchers started and still hold (their pid files are
// locked), as the pid files name them; empty when none.
std::vector<pid_t> browsersInUse();

struct browserAutoStart {
  // "KELVRA_BROWSER_HOST=127.0.0.1", "KELVRA_BROWSER_PORT=<port>"; empty when
  // nothing was started.
  std::vector<std::string> env;
  // Kills and reaps the browser and removes its pid file; empty when nothing was
  // started.
  std::function<void()> stop;
};

// Starts the installed browser when the run is headless, no endpoint is configured
// (KELVRA_BROWSER_PORT unset) and KELVRA_BROWSER_MODE is unset or "cdp". Silent
// unless it succeeds; never installs anything. The browser is not bound to `ctx`
// (may be null); a cancellation only cuts short the wait for its endpoint.
browserAutoStart browserAutoStartEnv(const std::vector<std::string>& args,
                                     const SignalContext* ctx = nullptr);
