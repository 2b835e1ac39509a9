// The machine's time: the monotonic clock in microseconds. Waits are not run here (tests
// never sleep).
#include "platform/hardware_delay.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

uint64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

TEST(MonotonicDelay, NowIsTheMonotonicClockInMicroseconds) {
  platform::MonotonicDelay delay;
  for (int i = 0; i < 3; ++i) {
    const uint64_t before_us = MonotonicUs();
    const uint64_t now_us = delay.NowUs();
    const uint64_t after_us = MonotonicUs();
    EXPECT_LE(before_us, now_us);
    EXPECT_LE(now_us, after_us);
  }
}

}  // namespace
