#include <unistd.h>

#include "common/signal_context.h"

// The grace period runs on alarm(), in whole seconds, rounded up.

void SignalContext::armGraceTimer() {
  long long seconds = (grace_.count() + 999) / 1000;
  alarm(static_cast<unsigned>(seconds > 0 ? seconds : 1));
}

void SignalContext::disarmGraceTimer() { alarm(0); }
