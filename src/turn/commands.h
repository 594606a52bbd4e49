#pragma once
// `kelvra-run turn ...`: the relay in the foreground, its status and its directory, and
// the secret, environment and credentials for its clients.
// Only the entry point: the launcher that includes this pulls in no networking headers.
#include <string>
#include <vector>

class SignalContext;

namespace turn {

// Returns the exit status: 0 success, 1 a failure while working, 2 a usage error.
int runTurnCommand(SignalContext* ctx, const std::vector<std::string>& args);

}  // namespace turn
