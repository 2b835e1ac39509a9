#include "common/text_screen.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void TextScreen::SetForeground(uint8_t colour) { foreground_ = colour & 0x0F; }

void TextScreen::SetBackground(uint8_t colour) { background_ = colour & 0x07; }

void TextScreen::MoveTo(int column, int row) {
  // A position off the page is ignored, as the console library's gotoxy does.
  if (column < 1 || column > TextPage::kColumns || row < 1 || row > TextPage::kRows) return;
  column_ = column;
  row_ = row;
  SyncCursor();
}

void TextScreen::Write(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) PutByte(static_cast<uint8_t>(*p));
  SyncCursor();
}

void TextScreen::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char number[32];
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      PutByte(static_cast<uint8_t>(*p));
      continue;
    }
    if (std::strncmp(p, "%s", 2) == 0) {
      for (const char* s = va_arg(args, const char*); *s != '\0'; ++s)
        PutByte(static_cast<uint8_t>(*s));
      p += 1;
    } else if (std::strncmp(p, "%X", 2) == 0) {
      std::snprintf(number, sizeof number, "%X", va_arg(args, unsigned));
      for (const char* s = number; *s != '\0'; ++s) PutByte(static_cast<uint8_t>(*s));
      p += 1;
    } else if (std::strncmp(p, "%-8.0f", 6) == 0) {
      std::snprintf(number, sizeof number, "%-8.0f", va_arg(args, double));
      for (const char* s = number; *s != '\0'; ++s) PutByte(static_cast<uint8_t>(*s));
      p += 5;
    } else {
      PutByte('%');
    }
  }
  va_end(args);
  SyncCursor();
}

void TextScreen::PutByte(uint8_t byte) {
  // Row kRows + 1 stands for "below the last row": the page scrolls when something is
  // written there, or when a line feed moves further down.
  if (byte == '\n') {
    if (row_ > TextPage::kRows) {
      ScrollUp();
      row_ = TextPage::kRows + 1;
    } else {
      ++row_;
    }
    return;
  }
  if (column_ > TextPage::kColumns) {
    column_ = 1;
    ++row_;
  }
  if (row_ > TextPage::kRows) ScrollUp();
  page_.At(column_ - 1, row_ - 1) = {byte, Attribute()};
  ++column_;
  if (column_ > TextPage::kColumns) {
    column_ = 1;
    ++row_;
  }
}

void TextScreen::ScrollUp() {
  // The new bottom row is blank in the current colours; the cursor stays on it.
  std::memmove(&page_.At(0, 0), &page_.At(0, 1),
               sizeof(TextPage::Cell) * TextPage::kColumns * (TextPage::kRows - 1));
  for (int c = 0; c < TextPage::kColumns; ++c)
    page_.At(c, TextPage::kRows - 1) = {' ', Attribute()};
  row_ = TextPage::kRows;
}

void TextScreen::SyncCursor() {
  int column = column_ > TextPage::kColumns ? TextPage::kColumns : column_;
  int row = row_ > TextPage::kRows ? TextPage::kRows : row_;
  page_.cursor_column = static_cast<uint8_t>(column - 1);
  page_.cursor_row = static_cast<uint8_t>(row - 1);
}
