#pragma once
// `kelvra-run turn ...`: the relay in the foreground, its status and its directory.
#include <string>
#include <vector>

#include "common/signal_context.h"
#include "turn/embedded.h"
#include "turn/options.h"

namespace turn {

// Returns the exit status: 0 success, 1 a failure while working, 2 a usage error.
int runTurnCommand(SignalContext* ctx, const std::vector<std::string>& args);
void printTurnHelp();
int turnServe(SignalContext* ctx, const std::vector<std::string>& args);
void printTurnBanner(const TurnOptions& opts, const EmbeddedTurn& relay);
int turnStatus();

}  // namespace turn
