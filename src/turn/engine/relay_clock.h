#pragma once
// The relay's time: the steady clock, plus an offset a test can move forward, so that
// permissions, channels, nonces and reservations can be seen to expire without
// waiting minutes. The event loop's timers keep the real clock: moving this one ends
// no allocation early, it only changes what the handlers find expired.
#include <atomic>
#include <chrono>

namespace turn {

class RelayClock {
public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const { return Clock::now() + Clock::duration(offset_.load(std::memory_order_relaxed)); }
  void advance(Clock::duration by) { offset_.fetch_add(by.count(), std::memory_order_relaxed); }

private:
  std::atomic<Clock::duration::rep> offset_{0};
};

}  // namespace turn
