#pragma once
#include <cstdint>

namespace sim {

// The Unicode character that code page 437 shows for byte (0x00-0x1F as the PC's glyphs,
// 0x20-0x7E ASCII, 0x7F the house, 0x80-0xFF the upper half).
char32_t Cp437ToUnicode(uint8_t byte);
// The same character as UTF-8 (1 to 3 bytes, NUL-terminated); the pointer stays valid.
const char* Cp437ToUtf8(uint8_t byte);

}  // namespace sim
