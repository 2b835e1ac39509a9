#pragma once
#include <cstdint>

// The BIOS video service (interrupt 0x10) functions the programs use, on display page 0.
// Positions are the BIOS's 0-based column and row.
class BiosVideo {
 public:
  virtual ~BiosVideo() = default;
  // Function 01h: cursor start and end scan lines (bit 5 of start hides the cursor).
  virtual void SetCursorType(uint8_t start, uint8_t end) = 0;
  // Function 02h: cursor position.
  virtual void SetCursorPosition(uint8_t column, uint8_t row) = 0;
  // Function 09h: write one character and attribute at the cursor, repeat count 1.
  // The cursor does not move.
  virtual void WriteCharAttr(uint8_t character, uint8_t attribute) = 0;
};
