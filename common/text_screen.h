#pragma once
#include <cstdint>

#include "common/text_page.h"

// The flash utility's colour text screen, written straight into the text page the way a
// DOS console library writes video memory. Columns and rows are 1-based (1..80, 1..25).
//
// Writing at the cursor advances it one column per character; after column 80 it goes on
// at column 1 of the next row; a line feed moves down one row and keeps the column; output
// past the end of row 25 scrolls the page up one row. Every character takes the current
// foreground and background colour. The page's hardware cursor follows the screen cursor.
class TextScreen {
 public:
  explicit TextScreen(TextPage& page) : page_(page) {}

  void SetForeground(uint8_t colour);  // 0-15
  void SetBackground(uint8_t colour);  // 0-7
  // Moves the cursor; a position off the page is ignored.
  void MoveTo(int column, int row);
  // Writes the bytes of text (code page 437) up to its NUL.
  void Write(const char* text);
  // Writes text formatted with the conversions the utility uses: "%s", "%X" (an unsigned
  // value in upper-case hexadecimal, no padding) and "%-8.0f" (a number as a whole
  // decimal number, left-justified in 8 columns). Any other byte is written as it is.
  void Print(const char* format, ...);

  uint8_t Foreground() const { return foreground_; }
  uint8_t Background() const { return background_; }
  int Column() const { return column_; }
  int Row() const { return row_; }
  TextPage& Page() { return page_; }

 private:
  void PutByte(uint8_t byte);
  void ScrollUp();
  uint8_t Attribute() const { return static_cast<uint8_t>(background_ << 4 | foreground_); }
  void SyncCursor();

  TextPage& page_;
  uint8_t foreground_ = 7;
  uint8_t background_ = 0;
  int column_ = 1;
  int row_ = 1;
};
