/*
 * Answers BIOS video and keyboard calls on the simulated notebook, recording each in its trace as
 * well as acting on its text page or key queue.
 */
#include "platform/sim_services.h"

#include <new>

namespace platform {

void SimBiosVideo::SetCursorType(uint8_t start, uint8_t end) {
  // Start goes in the high byte: 6 and 7 are traced as 0x0607.
  notebook_.GetTrace().Int10SetCursorType(static_cast<uint16_t>(start << 8 | end));
  notebook_.Page().cursor_start = start;
  notebook_.Page().cursor_end = end;
}

void SimBiosVideo::SetCursorPosition(uint8_t column, uint8_t row) {
  notebook_.GetTrace().Int10SetCursorPosition(static_cast<uint16_t>(row << 8 | column));
  notebook_.Page().cursor_column = column;
  notebook_.Page().cursor_row = row;
}

void SimBiosVideo::WriteCharAttr(uint8_t character, uint8_t attribute) {
  // Traced before the bounds test, so a write off the page is still recorded; the cursor stays
  // put.
  notebook_.GetTrace().Int10WriteCharAttr(character, attribute);
  TextPage& page = notebook_.Page();
  // Positions off the page are the caller's business; the adapter shows nothing there.
  if (page.cursor_column < TextPage::kColumns && page.cursor_row < TextPage::kRows)
    page.At(page.cursor_column, page.cursor_row) = {character, attribute};
}

uint16_t SimKeyInput::ReadKey() {
  // Stands when neither the queue nor the terminal gives a key.
  uint16_t key = kEscape;
  if (!notebook_.Keys().empty()) {
    key = notebook_.Keys().front();
    notebook_.Keys().pop_front();
  } else if (terminal_) {
    if (auto typed = terminal_()) key = *typed;
  }
  notebook_.GetTrace().Int16ReadKey(key);
  return key;
}

}  // namespace platform
