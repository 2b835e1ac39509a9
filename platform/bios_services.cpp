/*
 * Carries the BIOS screen and keyboard calls over to a text page and the session's key sources,
 * tracing each call with its values packed as 16-bit words where it has two.
 */
#include "platform/bios_services.h"

#include <new>

namespace platform {

void TextPageVideo::SetCursorType(uint8_t start, uint8_t end) {
  // The start goes in the high byte: 6 and 7 give 0x0607.
  trace_.Int10SetCursorType(static_cast<uint16_t>(start << 8 | end));
  page_.cursor_start = start;
  page_.cursor_end = end;
}

void TextPageVideo::SetCursorPosition(uint8_t column, uint8_t row) {
  trace_.Int10SetCursorPosition(static_cast<uint16_t>(row << 8 | column));
  page_.cursor_column = column;
  page_.cursor_row = row;
}

void TextPageVideo::WriteCharAttr(uint8_t character, uint8_t attribute) {
  trace_.Int10WriteCharAttr(character, attribute);
  TextPage& page = page_;
  // Positions off the page are the caller's business; the adapter shows nothing there.
  if (page.cursor_column < TextPage::kColumns && page.cursor_row < TextPage::kRows)
    page.At(page.cursor_column, page.cursor_row) = {character, attribute};
}

uint16_t SessionKeyInput::ReadKey() {
  uint16_t key = kEscape;
  nobody_asked_ = false;
  if (answer_) {
    key = *answer_ ? kKeyY : kKeyN;
  } else if (queue_ != nullptr && !queue_->empty()) {
    key = queue_->front();
    queue_->pop_front();
  } else if (terminal_) {
    if (auto typed = terminal_()) key = *typed;
  } else {
    // Set only when no source exists; a terminal reader that returns nothing also gives Escape but
    // leaves this false.
    nobody_asked_ = true;
  }
  trace_.Int16ReadKey(key);
  return key;
}

}  // namespace platform
