#include <unistd.h>

#include "common/signal_context.h"

// Without per-process timers the grace period runs on alarm().

void SignalContext::createGraceTimer() {}
void SignalContext::deleteGraceTimer() {}

void SignalContext::armGraceTimer() { armAlarm(grace_); }

void SignalContext::disarmGraceTimer() { alarm(0); }
