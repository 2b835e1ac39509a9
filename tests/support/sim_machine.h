#pragma once
#include <cstdint>
#include <string>

#include "common/text_page.h"
#include "common/text_screen.h"
#include "flash/machine.h"
#include "common/signal_gate.h"
#include "platform/host_dos.h"
#include "platform/bios_services.h"
#include "platform/sim_services.h"
#include "sim/notebook.h"
#include "sim/profile.h"

namespace test_support {

// A kestravo::Machine over a fresh in-memory notebook: the notebook's traced ports and
// virtual clock, its BIOS video and keyboard services, DOS memory blocks from the heap, a
// TextScreen over its text page, and no signals.
struct SimMachine {
  explicit SimMachine(const sim::Profile& profile = sim::Profile{});
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  sim::Notebook nb;
  platform::SimDelay delay;
  platform::TextPageVideo video;
  platform::SessionKeyInput keys;
  platform::HostDos dos;
  TextScreen screen;
  NoSignals signals;
  kestravo::Machine machine;
};

// The 80 characters of a row of the page (row 1-based), as code page 437 bytes.
std::string RowText(const TextPage& page, int row);
// The text of columns first..last of a row (1-based, inclusive).
std::string CellsText(const TextPage& page, int row, int first, int last);
// The attribute bytes of a row, one per column.
std::string RowAttributes(const TextPage& page, int row);
// Every cell of the page set to character and attribute.
void FillPage(TextPage& page, uint8_t character, uint8_t attribute);

}  // namespace test_support
