#pragma once
// The cancellable context of one run. While it exists, SIGINT and SIGTERM no longer
// end the launcher: they cancel the context, and the child bound to it (one at a
// time) is asked to stop with SIGTERM, then killed with SIGKILL after a grace period
// or at once on a second signal. Releasing it restores the default handling.
#include <chrono>
#include <sys/types.h>

class SignalContext {
public:
  // Installs the handlers. Only one context may exist at a time.
  SignalContext();
  ~SignalContext();  // release: default handling of SIGINT and SIGTERM again
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  bool cancelled() const;
  // Cancels as a signal would (for tests and for callers that give up).
  void cancel();

  // Binds a running child: a cancellation from now on stops it. Unbind after waiting.
  void bindChild(pid_t pid);
  void unbindChild();

  // How long a bound child gets between SIGTERM and SIGKILL.
  static constexpr std::chrono::seconds gracePeriod{5};
};

// A context that is never cancelled (the pip runs use it).
SignalContext* noContext();
