/*
 * Checks that log lines are limited per source and per one-second window, on times passed in
 * rather than slept through.
 */
#include <gtest/gtest.h>

#include "turn/engine/logger.h"

namespace {

using namespace std::chrono_literals;
using turn::LineLimiter;

TEST(LineLimiter, AFewLinesASecondPerSourceThenTheCountOfTheHeldOnes) {
  LineLimiter limiter(2);
  auto t0 = LineLimiter::Clock::time_point{} + 1h;
  EXPECT_EQ(limiter.admit("192.0.2.1", t0), 0u);
  EXPECT_EQ(limiter.admit("192.0.2.1", t0 + 100ms), 0u);
  // A held line gives no value at all, unlike 0, which admits the line with nothing to report.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit("192.0.2.1", t0 + 200ms)) << i;
  EXPECT_EQ(limiter.admit("192.0.2.2", t0 + 200ms), 0u) << "another source has its own share";
  EXPECT_EQ(limiter.admit("192.0.2.1", t0 + 1s), 5u) << "the next window reports what was held";
  EXPECT_EQ(limiter.admit("192.0.2.1", t0 + 1s), 0u);
  EXPECT_EQ(turn::withSuppressed("bad login", 5), "bad login (5 similar lines suppressed)");
  EXPECT_EQ(turn::withSuppressed("bad login", 0), "bad login");
}

}  // namespace
