#include "tracing/line_time_text.h"

#include <charconv>

namespace tracing {

void LineTimeText::MoveTo(uint64_t now_us) {
  const uint64_t tens_us = now_us - now_us % 10;
  const uint64_t from_us = tens_us_;
  tens_us_ = tens_us;
  if (tens_us - from_us == 10 && digits_ >= 2) {
    // The next ten: the digit before the last (which stays 0) counted up, carrying on
    // to the left while a digit was 9.
    for (size_t i = digits_ - 1; i-- > 0;) {
      if (text_[i] != '9') {
        ++text_[i];
        return;
      }
      text_[i] = '0';
    }
  }
  digits_ = static_cast<size_t>(std::to_chars(text_, text_ + kMaxDigits, tens_us).ptr - text_);
}

}  // namespace tracing
