/*
 * Builds the simulated notebook's services into one kestravo::Machine and gives tests text-page
 * helpers that turn rows counted from 1 into the page's cells counted from 0.
 */
#include "tests/support/sim_machine.h"

#include "usb_legacy/portmute.h"

namespace test_support {

SimMachine::SimMachine(const sim::Profile& profile)
    : nb(profile),
      delay(nb),
      video(nb.Page(), nb.GetTrace()),
      keys(&nb.Keys(), nb.GetTrace()),
      screen(nb.Page()),
      machine{Hardware{nb.Io(), delay}, keys, video, screen, dos, signals} {
  // PORTMUTE.EXE runs in-process on the same notebook, as the child does on the machine.
  dos.SetProgramRunner([this](const std::string&) {
    // The name is ignored: whatever program is started, this one runs. The lambda holds this, so
    // it relies on the object staying where it was built.
    return portmute::PortmuteMain(nb.Io(), nb.Mem(), video);
  });
}

// Columns 1 to 3 read cells 0, 1 and 2; a first beyond last gives an empty text.
std::string CellsText(const TextPage& page, int row, int first, int last) {
  std::string text;
  for (int column = first; column <= last; ++column)
    text.push_back(static_cast<char>(page.At(column - 1, row - 1).character));
  return text;
}

std::string RowText(const TextPage& page, int row) {
  return CellsText(page, row, 1, TextPage::kColumns);
}

std::string RowAttributes(const TextPage& page, int row) {
  std::string attributes;
  for (int column = 0; column < TextPage::kColumns; ++column)
    attributes.push_back(static_cast<char>(page.At(column, row - 1).attribute));
  return attributes;
}

void FillPage(TextPage& page, uint8_t character, uint8_t attribute) {
  for (TextPage::Cell& cell : page.cells) cell = {character, attribute};
}

}  // namespace test_support
