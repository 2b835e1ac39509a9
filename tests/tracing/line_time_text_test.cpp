// A line's time is the text of its hundred kept from the line before, counted up or
// written anew: whatever way it came there, the text is the time's own decimal.
#include "tracing/line_time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string Written(tracing::LineTimeText& text, uint64_t now_us) {
  char out[tracing::LineTimeText::kMaxDigits];
  const char* const end = text.WriteAny(out, now_us);
  return std::string(out, static_cast<size_t>(end - out));
}

TEST(LineTimeText, EveryWayToATimeWritesItsDecimal) {
  struct Case {
    const char* name;
    std::vector<uint64_t> times_us;
  };
  const Case cases[] = {
      {"the first microseconds, one digit, two, then three", {0, 1, 9, 10, 11, 19, 20, 99, 100}},
      {"a hundred counted up, skipped, and back below a hundred",
       {1234500, 1234599, 1234600, 1234799, 1299999, 1300000, 199, 200, 99, 150}},
      {"a ten counted up without a carry, and with carries through every digit",
       {123450, 123461, 123499, 123500, 999995, 1000002, 9999999, 10000000}},
      {"a ten skipped, a long step, the same time again",
       {500, 525, 525, 1'000'500, 1'000'519}},
      {"back in time, to a shorter time and within the ten",
       {1'000'005, 1'000'001, 999'999, 5, 3}},
      {"the widest times, and back from them to the first",
       {18446744073709551399u, 18446744073709551400u, 18446744073709551499u,
        18446744073709551599u, 18446744073709551600u, 18446744073709551615u, 3, 21, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracing::LineTimeText text;
    for (const uint64_t now_us : c.times_us)
      EXPECT_EQ(Written(text, now_us), std::to_string(now_us)) << now_us;
  }
}

// Counted up one microsecond at a time across a million, as the lines of a run come.
TEST(LineTimeText, CountingUpMatchesTheDecimalAtEveryStep) {
  tracing::LineTimeText text;
  for (uint64_t now_us = 990'000; now_us < 1'010'000; ++now_us)
    ASSERT_EQ(Written(text, now_us), std::to_string(now_us));
}

}  // namespace
