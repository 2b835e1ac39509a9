#pragma once
#include <cstdint>

namespace sim {

// The VGA's 8 x 16 text font in code page 437 order: 16 rows per character, the leftmost
// pixel in bit 7. Generated at build time from a Linux console font.
extern const uint8_t kVgaFont[256][16];

}  // namespace sim
