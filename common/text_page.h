#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// The 80 x 25 colour text page (video memory of text mode 3): one character byte in code
// page 437 and one attribute byte per cell, the hardware cursor position and its shape.
// Columns and rows here are 0-based, as the adapter counts them.
struct TextPage {
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;

  struct Cell {
    uint8_t character = ' ';
    uint8_t attribute = 0x07;
  };

  std::array<Cell, kColumns * kRows> cells{};
  uint8_t cursor_column = 0;
  uint8_t cursor_row = 0;
  uint8_t cursor_start = 0x06;  // scan lines of the cursor as the BIOS sets them for mode 3
  uint8_t cursor_end = 0x07;

  Cell& At(int column, int row) { return cells[static_cast<std::size_t>(row * kColumns + column)]; }
  const Cell& At(int column, int row) const {
    return cells[static_cast<std::size_t>(row * kColumns + column)];
  }
  bool CursorHidden() const { return (cursor_start & 0x20) != 0; }
};
