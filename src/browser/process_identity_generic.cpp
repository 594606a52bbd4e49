#include "browser/process_identity.h"

// Without a way to see what a process runs, no process counts as the browser, so a
// stale pid file never leads to killing anything.
bool runsExecutable(pid_t, const std::string&) { return false; }
