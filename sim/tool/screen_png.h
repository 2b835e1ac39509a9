#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text_page.h"

namespace sim {

// The text page as a VGA adapter shows it in mode 3: 720 x 400 pixels, each character a
// cell of 9 x 16, in the 16 colours of the standard palette.
struct ScreenPicture {
  static constexpr int kCellWidth = 9;
  static constexpr int kCellHeight = 16;
  static constexpr int kWidth = TextPage::kColumns * kCellWidth;
  static constexpr int kHeight = TextPage::kRows * kCellHeight;

  std::vector<uint8_t> pixels;  // kWidth x kHeight palette indices, row by row
  uint8_t At(int x, int y) const { return pixels[static_cast<size_t>(y * kWidth + x)]; }
};

// The standard 16 colours as 0xRRGGBB.
extern const std::array<uint32_t, 16> kVgaPalette;

// Draws page as the adapter does: the foreground is the attribute's low nibble, the
// background bits 4-6; bit 7 (blink) is drawn in its visible phase. The ninth column of
// each cell is background, except for the line-drawing characters 0xC0-0xDF, whose eighth
// column carries on into it so that lines join. The cursor is not drawn: it blinks, and a
// picture for a report reads better without it.
ScreenPicture DrawScreen(const TextPage& page);

// The picture as a PNG file (a 4-bit palette image); written beside path and renamed over
// it, so a reader never sees half a picture.
bool WriteScreenPng(const ScreenPicture& picture, const std::string& path, std::string* error);

}  // namespace sim
