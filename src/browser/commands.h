#pragma once
// `kelvra-run browser ...`: install, serve, status, path, uninstall and the help.
#include <string>
#include <vector>

#include "browser/release.h"

class SignalContext;

// Dispatches on the first argument (case matters); the exit status.
int runBrowserCommand(SignalContext* ctx, const std::vector<std::string>& args);

void printBrowserHelp();

// `browser serve`: installs when needed, runs the browser bound to `ctx`, reports
// readiness and waits for it. The exit status.
int runBrowserServe(SignalContext* ctx, const std::vector<std::string>& args);

// The status report for this build's release; 1 when the platform has none.
int browserStatus();
// The same for a given release lookup (an unsupported platform's report included).
int printBrowserStatus(const Result<browserSpec>& spec);
