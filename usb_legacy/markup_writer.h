#pragma once
#include <cstdint>

#include "common/bios_video.h"

namespace portmute {

// The tool's only screen output: a byte string with inline colour, new-line and glyph-mode
// markup, written cell by cell through the video BIOS at a 0-based text position.
//
// Markup in the text (everything else is a code page 437 character cell):
//   0x00 or "$"      ends the text; WriteMarkup returns that byte
//   "\@"             toggles GlyphMode (kept from one call to the next)
//   "\n"             start column of the next row
//   "\\"             one backslash cell
//   "\c"             attribute = (attribute AND 0xF0) OR (c - 0x30)
//   ESC b            attribute = (attribute AND 0xF0) OR b
//   CR               column 0 of the same row;  LF: next row, same column
//   0xA1-0xFF, byte  a Big5 pair, offered to RequestGlyph first
//
// One writer per program run: GlyphMode lives in it. Not re-entrant.
class MarkupWriter {
 public:
  explicit MarkupWriter(BiosVideo& video) : video_(video) {}
  virtual ~MarkupWriter() = default;
  MarkupWriter(const MarkupWriter&) = delete;
  MarkupWriter& operator=(const MarkupWriter&) = delete;

  // Writes text from (column, row) in attribute and returns the byte that ended it. Column
  // and row are 8-bit and wrap; they are handed to the BIOS as they are, never clipped.
  uint8_t WriteMarkup(uint8_t column, uint8_t row, const char* text, uint8_t attribute);

  bool GlyphMode() const { return glyph_mode_; }

 protected:
  // The glyph hook: 0 when it drew the character itself, 1 when it did not. code holds a
  // double-byte character as first byte | second byte << 8, a single byte as byte << 8.
  // This tool has no graphics output, so the hook declines everything and touches nothing.
  virtual uint8_t RequestGlyph(uint8_t column, uint8_t row, uint16_t code, uint8_t attribute);

 private:
  // int10 function 02h on page 0.
  void BiosSetCursor(uint8_t column, uint8_t row) { video_.SetCursorPosition(column, row); }
  // int10 function 09h on page 0, repeat count 1; the BIOS cursor does not move.
  void BiosWriteCell(uint8_t character, uint8_t attribute) {
    video_.WriteCharAttr(character, attribute);
  }

  BiosVideo& video_;
  bool glyph_mode_ = false;
};

}  // namespace portmute
