#pragma once
// Starting children (the Python interpreter, and Termux's pkg and dpkg): attached to
// the terminal or captured, with the launcher's environment plus a caller's
// KEY=VALUE entries.
#include <string>
#include <vector>

#include "common/result.h"
#include "common/signal_context.h"

using EnvList = std::vector<std::string>;

struct RunOutcome {
  // 0-255 as the child exited, -1 when a signal ended it, 130 after cancellation,
  // 1 with `error` set when it could not be started.
  int status = 0;
  std::string error;  // empty unless the child did not run to an exit of its own
};

// Runs `exe` with `args` on the launcher's terminal and waits. `ctx` may be null:
// nothing cancels the child then.
RunOutcome runPython(SignalContext* ctx, const std::string& exe,
                     const std::vector<std::string>& args, const EnvList& extraEnv);

// Runs `exe` with no stdin and stderr discarded; returns stdout trimmed. A non-zero
// exit is an error.
Result<std::string> capturePython(const std::string& exe, const std::vector<std::string>& args,
                                  const EnvList& extraEnv);

// `base` with every key that `extra` sets removed, then `extra` appended.
EnvList mergeEnv(const EnvList& base, const EnvList& extra);
// Keeps only the last entry of each key, where that entry stands; entries without
// a key stay as they are.
EnvList dedupeEnv(const EnvList& env);
// The launcher's own environment as KEY=VALUE entries.
EnvList currentEnv();

// Looks a program up on PATH; empty when not found.
std::string lookPath(const std::string& name);
