#include <sys/time.h>

#include "common/signal_context.h"

// The grace period runs on the process's real-time interval timer, which delivers
// SIGALRM: nothing to make or free per context, and no system call at all for a
// child that is never asked to stop.

void SignalContext::armGraceTimer() {
  long long ms = grace_.count();
  itimerval spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  spec.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_usec == 0) spec.it_value.tv_usec = 1;
  setitimer(ITIMER_REAL, &spec, nullptr);
}

void SignalContext::disarmGraceTimer() {
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}
