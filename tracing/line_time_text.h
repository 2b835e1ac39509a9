#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tracing {

// The time a trace line starts with, in decimal, kept from one line to the next as the
// text of its ten (the time less its last digit): a run's lines come a microsecond or a
// few apart, so the next line's time is most often in the same ten and differs only in
// its last digit, and the ten after is the one before counted up by one.
class LineTimeText {
 public:
  static constexpr size_t kMaxDigits = std::numeric_limits<uint64_t>::digits10 + 1;

  // Whether now_us is in the ten kept, so that Write is all it takes.
  bool InTen(uint64_t now_us) const { return now_us - tens_us_ < 10; }
  // Keeps now_us's ten: counted up from the ten before, or written anew (further on, back
  // in time, or a digit more).
  void MoveTo(uint64_t now_us);
  // Writes now_us, which is in the ten kept, at out (room for kMaxDigits bytes: all of
  // them are stored, the digits first); returns the end of its digits.
  char* Write(char* out, uint64_t now_us) const {
    std::memcpy(out, text_, kMaxDigits);
    out += digits_;
    out[-1] = static_cast<char>('0' + (now_us - tens_us_));
    return out;
  }
  // Any time: moves to its ten first when it is not the one kept.
  char* WriteAny(char* out, uint64_t now_us) {
    if (!InTen(now_us)) [[unlikely]]
      MoveTo(now_us);
    return Write(out, now_us);
  }

 private:
  // The digits of tens_us_, a multiple of ten; the bytes after them are not used.
  char text_[kMaxDigits] = {'0'};
  size_t digits_ = 1;
  uint64_t tens_us_ = 0;
};

}  // namespace tracing
