#include "common/text_screen.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void TextScreen::SetForeground(uint8_t colour) { foreground_ = colour & 0x0F; }

void TextScreen::SetBackground(uint8_t colour) { background_ = colour & 0x07; }

void TextScreen::MoveTo(int column, int row) {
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
  if (byte == '\n') {
    ++row_;
  } else {
    if (column_ > TextPage::kColumns) {
      column_ = 1;
      ++row_;
    }
    if (row_ > TextPage::kRows) row_ = TextPage::kRows + 1;
    if (row_ == TextPage::kRows + 1) {
      // Scroll up one row; the new bottom row is blank in the current colours.
      std::memmove(&page_.At(0, 0), &page_.At(0, 1),
                   sizeof(TextPage::Cell) * TextPage::kColumns * (TextPage::kRows - 1));
      for (int c = 0; c < TextPage::kColumns; ++c)
        page_.At(c, TextPage::kRows - 1) = {' ', static_cast<uint8_t>(background_ << 4 | foreground_)};
      row_ = TextPage::kRows;
    }
    page_.At(column_ - 1, row_ - 1) = {byte, static_cast<uint8_t>(background_ << 4 | foreground_)};
    ++column_;
    if (column_ > TextPage::kColumns) {
      column_ = 1;
      ++row_;
    }
  }
}

void TextScreen::SyncCursor() {
  int column = column_ > TextPage::kColumns ? TextPage::kColumns : column_;
  int row = row_ > TextPage::kRows ? TextPage::kRows : row_;
  page_.cursor_column = static_cast<uint8_t>(column - 1);
  page_.cursor_row = static_cast<uint8_t>(row - 1);
}
