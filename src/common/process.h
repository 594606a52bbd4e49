#pragma once
// Starting children (the Python interpreter, Termux's pkg and dpkg, the headless
// browser): attached to the terminal, detached, or captured, with the launcher's
// environment plus a caller's KEY=VALUE entries.
#include <sys/types.h>

#include <chrono>
#include <optional>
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

// How a child started by startProcess is wired.
enum class ChildStreams {
  Terminal,  // the launcher's own standard streams and process group
  // Empty stdin, output discarded, and a process group of its own so that the
  // terminal's Ctrl-C does not reach it: only its owner ends it.
  Detached,
};

// Starts `exe` with `args` and the launcher's environment without waiting for it.
Result<pid_t> startProcess(const std::string& exe, const std::vector<std::string>& args,
                           ChildStreams streams);
// Waits for a child from startProcess, bound to `ctx` (may be null) meanwhile, and
// reaps it; the outcome is worded as runPython's.
RunOutcome waitProcess(SignalContext* ctx, pid_t pid);
// Looks, without waiting, whether a child from startProcess has ended: how it ended
// ("exit status 0", "exit status 3", "signal: killed"), or nullopt while it runs or
// when that cannot be told. The child is not reaped: waitProcess still collects it.
std::optional<std::string> childEnded(pid_t pid);
// Waits up to `grace` for a child to end, without reaping it: true when it ended.
// False at once where a child's end cannot be watched this way.
bool childEndsWithin(pid_t pid, std::chrono::milliseconds grace);

// Runs `exe` with no stdin, collecting stdout and stderr together. `status` is an
// error when it could not start or did not exit 0 ("exit status 3").
struct CombinedOutput {
  std::string output;
  Result<> status;
};
CombinedOutput captureCombined(const std::string& exe, const std::vector<std::string>& args);

// Runs `exe` with no stdin and stderr discarded; returns stdout trimmed. A non-zero
// exit is an error.
Result<std::string> capturePython(const std::string& exe, const std::vector<std::string>& args,
                                  const EnvList& extraEnv);

// `base` with every key that `extra` sets removed, then `extra` appended. Both take
// their list by value, so that a chain of them on a temporary copies no entry.
EnvList mergeEnv(EnvList base, const EnvList& extra);
// Keeps only the last entry of each key, where that entry stands; entries without
// a key stay as they are.
EnvList dedupeEnv(EnvList env);
// The launcher's own environment as KEY=VALUE entries.
EnvList currentEnv();

// Looks a program up on PATH; empty when not found.
std::string lookPath(const std::string& name);
