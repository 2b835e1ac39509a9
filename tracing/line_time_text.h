#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tracing {

// The time a trace line starts with, in decimal, kept from one line to the next as the
// text of its hundred (the time less its last two digits): a run's lines come a
// microsecond or a few apart, so the next line's time is most often in the same hundred
// and differs only in its last two digits, and the hundred after is the one before
// counted up by one. Times below 100 are written anew each.
class LineTimeText {
 public:
  static constexpr size_t kMaxDigits = std::numeric_limits<uint64_t>::digits10 + 1;

  // Whether now_us is in the hundred kept, so that Write is all it takes.
  bool InHundred(uint64_t now_us) const { return now_us - hundreds_us_ < span_us_; }
  // Keeps now_us's hundred: counted up from the hundred before, or written anew (further
  // on, back in time, or a digit more). A time below 100 keeps none.
  void MoveTo(uint64_t now_us);
  // Writes now_us, which is in the hundred kept, at out (room for kMaxDigits bytes: all
  // of them are stored, the digits first); returns the end of its digits.
  char* Write(char* out, uint64_t now_us) const {
    std::memcpy(out, text_, kMaxDigits);
    out += digits_;
    std::memcpy(out - 2, &kDecimalPairs[2 * (now_us - hundreds_us_)], 2);
    return out;
  }
  // Any time: moves to its hundred first when it is not the one kept.
  char* WriteAny(char* out, uint64_t now_us) {
    if (!InHundred(now_us)) [[unlikely]] {
      MoveTo(now_us);
      if (!InHundred(now_us)) return WriteAnew(out, now_us);
    }
    return Write(out, now_us);
  }

 private:
  // "00" to "99".
  static constexpr std::array<char, 200> kDecimalPairs = [] {
    std::array<char, 200> pairs{};
    for (size_t i = 0; i < 100; ++i) {
      pairs[2 * i] = static_cast<char>('0' + i / 10);
      pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
  }();
  static char* WriteAnew(char* out, uint64_t now_us);

  // The digits of hundreds_us_, a multiple of 100 (and at least 100 while span_us_ is
  // 100); the bytes after them are not used.
  char text_[kMaxDigits] = {};
  size_t digits_ = 0;
  uint64_t hundreds_us_ = 0;
  // 100 while a hundred is kept, 0 while none is.
  uint64_t span_us_ = 0;
};

}  // namespace tracing
