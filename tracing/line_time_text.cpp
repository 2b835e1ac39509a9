#include "tracing/line_time_text.h"

#include <charconv>

namespace tracing {

void LineTimeText::MoveTo(uint64_t now_us) {
  // No hundred is kept below 100, nor one that would end past the clock's last time
  // (InHundred's difference would wrap for a time after it back near 0).
  if (now_us < 100 || now_us > std::numeric_limits<uint64_t>::max() - 200) {
    span_us_ = 0;
    return;
  }
  const uint64_t hundreds_us = now_us - now_us % 100;
  const uint64_t from_us = hundreds_us_;
  hundreds_us_ = hundreds_us;
  if (span_us_ != 0 && hundreds_us - from_us == 100) {
    // The next hundred: the digit before the last two (which stay 00) counted up,
    // carrying on to the left while a digit was 9.
    for (size_t i = digits_ - 2; i-- > 0;) {
      if (text_[i] != '9') {
        ++text_[i];
        return;
      }
      text_[i] = '0';
    }
  }
  span_us_ = 100;
  digits_ = static_cast<size_t>(WriteAnew(text_, hundreds_us) - text_);
}

char* LineTimeText::WriteAnew(char* out, uint64_t now_us) {
  return std::to_chars(out, out + kMaxDigits, now_us).ptr;
}

}  // namespace tracing
