#pragma once
// The cancellable context of one run. While it exists, SIGINT and SIGTERM no longer
// end the launcher: they cancel the context, and the child bound to it (one at a
// time) gets a grace period to finish, then SIGKILL; a second signal kills at once.
// A signal that a process sent (kill, sigqueue) is passed on to the child as the
// same signal, and cancel() as a SIGTERM; one that the terminal generated (Ctrl-C)
// is not, because it has reached the child's process group already. Releasing the
// context restores the default handling.
#include <atomic>
#include <chrono>
#include <sys/types.h>
#include <time.h>

#include "common/wake_pipe.h"

// The signals whose disposition this process has changed so far (a bit per signal
// number, bit n-1 for signal n). A child must get these back at their defaults; every
// other disposition it inherits as the launcher found it, as from any parent.
// Async-signal-safe to read.
unsigned long long changedSignals();
// Records a disposition change made outside SignalContext.
void noteSignalChanged(int signalNumber);

class SignalContext {
public:
  // Installs the handlers. Only one context may exist at a time.
  SignalContext();
  ~SignalContext();  // release: default handling of SIGINT and SIGTERM again
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  bool cancelled() const;
  // A descriptor that turns readable at the first cancellation and stays so, for
  // threads that wait in poll() for more than the context.
  int cancelFd() const { return cancelled_.readFd(); }
  // Blocks until the context is cancelled or `timeout` has passed; true when cancelled.
  bool waitCancelled(std::chrono::milliseconds timeout) const;
  // Cancels as a SIGTERM would (for tests and for callers that give up).
  void cancel();

  // Binds a running child: a cancellation from now on stops it. Unbind after waiting.
  void bindChild(pid_t pid);
  void unbindChild();
  // The bound child, 0 when none.
  pid_t boundChild() const;

  // How long a bound child gets between SIGTERM and SIGKILL.
  static constexpr std::chrono::seconds gracePeriod{5};
  // Shortens (or restores) the grace period of contexts created afterwards; tests only.
  static void setGracePeriodForTesting(std::chrono::milliseconds period);

  // Entry points of the signal handlers; not for callers.
  // `passOn`: the signal the child still has to be sent, 0 when it has heard already.
  void onStopSignal(int passOn);
  void onGraceExpired();

private:
  void stopChild(pid_t pid, int requestNumber, int passOn);
  // Per platform (the _linux and _generic files).
  void createGraceTimer();
  void deleteGraceTimer();
  void armGraceTimer();
  void disarmGraceTimer();
  // alarm() for the period in whole seconds, rounded up: the fallback timer.
  static void armAlarm(std::chrono::milliseconds period);

  std::atomic<int> signals_{0};  // cancellations so far (signals and cancel())
  std::atomic<pid_t> child_{0};
  // 0: the bound child was not asked to stop yet, 1: SIGTERM sent, 2: SIGKILL sent.
  std::atomic<int> stage_{0};
  std::chrono::milliseconds grace_;
  timer_t timer_{};
  bool haveTimer_ = false;
  WakePipe cancelled_;
};
