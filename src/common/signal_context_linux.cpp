#include <csignal>
#include <ctime>
#include <unistd.h>

#include "common/signal_context.h"

// The grace period runs on a timer of the context's own, which delivers SIGALRM;
// alarm() in whole seconds stands in when no timer could be made.

void SignalContext::createGraceTimer() {
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  haveTimer_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
}

void SignalContext::deleteGraceTimer() {
  if (haveTimer_) timer_delete(timer_);
}

void SignalContext::armGraceTimer() {
  long long ms = grace_.count();
  if (haveTimer_) {
    struct itimerspec spec {};
    spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    timer_settime(timer_, 0, &spec, nullptr);
    return;
  }
  armAlarm(grace_);
}

void SignalContext::disarmGraceTimer() {
  if (haveTimer_) {
    struct itimerspec off {};
    timer_settime(timer_, 0, &off, nullptr);
    return;
  }
  alarm(0);
}

