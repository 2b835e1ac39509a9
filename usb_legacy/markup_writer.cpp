#include "usb_legacy/markup_writer.h"

namespace portmute {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBackslash = 0x5C;
constexpr uint8_t kAt = 0x40;
constexpr uint8_t kDollar = 0x24;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kBig5LeadFirst = 0xA1;

bool IsTerminator(uint8_t b) { return b == 0x00 || b == kDollar; }

}  // namespace

uint8_t MarkupWriter::RequestGlyph(uint8_t, uint8_t, uint16_t, uint8_t) { return 1; }

uint8_t MarkupWriter::WriteMarkup(uint8_t column, uint8_t row, const char* text,
                                  uint8_t attribute) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t start_column = column;
  for (;;) {
    const uint8_t b = p[0];
    // Only the terminator of the text may stand after b; p[1] is always inside the text.
    if (b >= kBig5LeadFirst) {
      // Declined: the pair falls apart and both bytes go on through the text path.
      (void)RequestGlyph(column, row, static_cast<uint16_t>(b | p[1] << 8), attribute);
    } else if (b == kBackslash && p[1] == kAt) {
      glyph_mode_ = !glyph_mode_;
      p += 2;
      continue;
    }
    const bool markup_or_end = b == kBackslash || b == kEsc || IsTerminator(b);
    if (glyph_mode_ && !markup_or_end) {
      (void)RequestGlyph(column, row, static_cast<uint16_t>(b << 8), attribute);
    }

    BiosSetCursor(column, row);
    if (b == kEsc || b == kBackslash) {
      const uint8_t c = p[1];
      if (IsTerminator(c)) {
        // A text cut off after its markup byte: the value byte is missing, so the markup
        // does nothing and the terminator ends the text on the next pass.
        p += 1;
        continue;
      }
      if (b == kEsc) {
        attribute = static_cast<uint8_t>((attribute & 0xF0) | c);
        p += 2;
        continue;
      }
      if (c == 'n') {
        column = start_column;
        row = static_cast<uint8_t>(row + 1);
        p += 2;
        continue;
      }
      if (c != kBackslash) {
        attribute = static_cast<uint8_t>((attribute & 0xF0) | static_cast<uint8_t>(c - 0x30));
        p += 2;
        continue;
      }
      // A doubled backslash: the first is dropped, the second is written as a cell below.
      p += 1;
    } else if (IsTerminator(b)) {
      return b;
    }

    if (b == kCarriageReturn) {
      column = 0;
    } else if (b == kLineFeed) {
      row = static_cast<uint8_t>(row + 1);
    } else {
      BiosWriteCell(b, attribute);
      column = static_cast<uint8_t>(column + 1);
    }
    p += 1;
  }
}

}  // namespace portmute
