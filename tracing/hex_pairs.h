#pragma once
#include <array>
#include <cstddef>

namespace tracing {

// "00" to "ff", two characters a byte: the trace's hex fields are written a byte at a time.
inline constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (size_t i = 0; i < 256; ++i) {
    pairs[2 * i] = kDigits[i >> 4];
    pairs[2 * i + 1] = kDigits[i & 0xF];
  }
  return pairs;
}();

}  // namespace tracing
