// The order of a run's hardware steps, held on the steps of a StepRecorder: what the
// program itself decides (which accesses, in which order, with which values and pauses),
// with what a device's speed decides (how often a status is polled) folded away.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/pci_config.h"
#include "flash/flash_engine.h"
#include "flash/machine.h"
#include "flash/screens.h"
#include "tests/support/run_recorder.h"
#include "tests/support/step_recorder.h"

namespace {

using test_support::Access;
using test_support::CellsText;
using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::RowAttributes;
using test_support::RowText;
using test_support::StepRecorder;
using Steps = std::vector<std::string>;

constexpr uint8_t kJunk = 'Q';
constexpr uint8_t kJunkAttribute = 0x4E;
constexpr uint8_t kYellowOnBlue = 0x1E;

template <typename... Values>
std::string Format(const char* format, Values... values) {
  char text[64];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

void Append(Steps& steps, const Steps& more) {
  steps.insert(steps.end(), more.begin(), more.end());
}

// The steps from the first one equal to first on, or none.
Steps From(const Steps& steps, const std::string& first) {
  return Steps(std::find(steps.begin(), steps.end(), first), steps.end());
}

// At most the first n steps.
Steps First(const Steps& steps, size_t n) {
  return Steps(steps.begin(),
               steps.begin() + static_cast<std::ptrdiff_t>(std::min(n, steps.size())));
}

// Equal step lists; otherwise the first step where they part, with the steps before it.
::testing::AssertionResult SameSteps(const Steps& actual, const Steps& expected) {
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) return ::testing::AssertionSuccess();
  const auto at = static_cast<size_t>(a - actual.begin());
  auto failure = ::testing::AssertionFailure();
  failure << "the steps part at step " << at << " of " << actual.size() << " (expected "
          << expected.size() << "):\n";
  for (size_t i = at >= 3 ? at - 3 : 0; i < at; ++i) failure << "    " << actual[i] << "\n";
  failure << "  got      " << (a == actual.end() ? "(end)" : *a) << "\n";
  failure << "  expected " << (e == expected.end() ? "(end)" : *e);
  return failure;
}

// Both LPC decode writes: the fixed-range enables, then the generic range at 0x3320.
const Steps kLpcDecodeOpen = {"out32 0cf8 8000f880", "out32 0cfc ffff0000",
                              "out32 0cf8 8000f884", "out16 0cfc 3321"};

// SpiWriteEnable: registers 3, 2 and 0 set apart from any transaction, the status written
// as 0x00 (no block protected), write enable, and WEL polled until it shows.
const Steps kSpiWriteEnable = {"bridge 3=ff 2=ff 0=00", "spi 01 <00", "spi 06",
                               "poll spi 05 >02"};
// SpiEnd: a write disable, then registers 3 and 2 cleared.
const Steps kSpiEnd = {"spi 04", "bridge 3=00 2=00"};

// True when rows 1 to 24 are blank in light grey on black, as ClearScreen leaves them.
bool ScreenCleared(const TextPage& page) {
  for (int row = 1; row <= 24; ++row) {
    if (RowText(page, row) != std::string(80, ' ')) return false;
    if (RowAttributes(page, row) != std::string(80, '\x07')) return false;
  }
  return true;
}

// The usage run opens the LPC decoding, after the screen was cleared and before the
// argument count is looked at, draws the box, and does nothing else: no interrupt mask, no
// EC command, no pause, no cursor change.
TEST(RunSequence, TheUsageRunOpensTheLpcDecodingDrawsTheBoxAndDoesNothingElse) {
  StepRecorder r;
  test_support::FillPage(r.nb().Page(), kJunk, kJunkAttribute);
  const uint8_t cursor_start = r.page().cursor_start;
  bool cleared_at_first_access = false;
  bool box_at_first_access = true;
  bool first = true;
  r.on_access = [&](const Access&) {
    if (!std::exchange(first, false)) return;
    cleared_at_first_access = ScreenCleared(r.page());
    box_at_first_access = RowText(r.page(), 6) == kestravo::UsageScreenRowText(6);
  };
  const uint64_t start_us = r.nb().Clock().NowUs();

  EXPECT_EQ(r.RunWithoutArgument(), kestravo::kExitCompleted);
  EXPECT_TRUE(SameSteps(r.Steps(), kLpcDecodeOpen));
  EXPECT_LT(r.nb().Clock().NowUs() - start_us, 1000u) << "no pause";
  EXPECT_TRUE(cleared_at_first_access) << "the decoding is opened after ClearScreen";
  EXPECT_FALSE(box_at_first_access) << "and before the usage box is drawn";
  for (int row = 1; row <= 10; ++row)
    EXPECT_EQ(RowText(r.page(), row), kestravo::UsageScreenRowText(row)) << "row " << row;
  EXPECT_EQ(r.page().cursor_start, cursor_start) << "the cursor is left as it was";
}

// A run with a file opens the decoding on the cleared screen, hides the cursor, draws the
// logo screen, masks IRQ1 and IRQ12 and drains both data ports ten times, 0x62 before
// 0x60, 100 ms apart, and only then sends the EC its first command.
TEST(RunSequence, ARunOpensTheDecodingHidesTheCursorMasksAndDrainsBeforeTheFirstEcCommand) {
  StepRecorder r;
  test_support::FillPage(r.nb().Page(), kJunk, kJunkAttribute);
  const uint8_t master_mask = r.nb().Io().In8(0x21);
  const uint8_t slave_mask = r.nb().Io().In8(0xA1);
  bool first = true;
  bool cleared_at_first_access = false;
  std::vector<std::string> rows_at_mask;
  r.on_access = [&](const Access& a) {
    if (std::exchange(first, false)) cleared_at_first_access = ScreenCleared(r.page());
    if (a.op == Access::kIn && a.where == 0x21 && rows_at_mask.empty())
      for (int row = 1; row <= 14; ++row) rows_at_mask.push_back(RowText(r.page(), row));
    if (a.op == Access::kOut && a.where == 0x66) r.Keep(false);
  };
  (void)r.Run(MarkedImage());

  Steps expected = kLpcDecodeOpen;
  Append(expected, {"int10 01 2b0c",  // cursor hidden
                    "in8 0021", Format("out8 0021 %02x", master_mask | 0x02u),
                    "in8 00a1", Format("out8 00a1 %02x", slave_mask | 0x10u)});
  for (int round = 0; round < 10; ++round) Append(expected, {"in8 0062", "in8 0060", "wait 100ms"});
  Append(expected, {"poll 0066", "out8 0066 93"});
  EXPECT_TRUE(SameSteps(r.Steps(), expected));

  EXPECT_TRUE(cleared_at_first_access) << "the decoding is opened on the cleared screen";
  ASSERT_EQ(rows_at_mask.size(), 14u);
  for (int row = 1; row <= 14; ++row)
    EXPECT_EQ(rows_at_mask[static_cast<size_t>(row - 1)],
              kestravo::MainScreenRowText(row, kestravo::kLogoMode))
        << "the logo screen is up before the masks; row " << row;
}

// The flash preparation, from the end of the identity reads to the start of PORTMUTE.EXE:
// keyboard and mouse stopped, port 0x60 read, 0xAD, the EC in flash-update mode for the
// bridge set-up and the identification, out for 500 ms, in again; the maker code read on
// the EC path only. The message row during the EC path's erase request is checked too.
TEST(RunSequence, TheFlashPreparationIdentifiesTheFlashInAFirstStayInFlashUpdateMode) {
  struct Case {
    const char* preset;
    Steps identification;  // the bridge's transactions
    bool ec_path;
  };
  Steps sst_ids = kSpiWriteEnable;
  Append(sst_ids, {"spi 90 <00 <00 <00 >bf >48"});
  Append(sst_ids, kSpiEnd);
  Steps generic_ids = kSpiWriteEnable;
  Append(generic_ids, {"spi 90 <00 <00 <00 >ef >05"});
  Append(generic_ids, kSpiEnd);
  Append(generic_ids, kSpiWriteEnable);
  Append(generic_ids, {"spi 9f >ef >30 >10"});
  Append(generic_ids, kSpiEnd);
  Steps direct_ids = kSpiWriteEnable;
  Append(direct_ids, {"spi 90 <00 <00 <00 >c2 >05"});
  Append(direct_ids, kSpiEnd);
  Append(direct_ids, kSpiWriteEnable);
  Append(direct_ids, {"spi 9f >c2 >22 >10"});
  Append(direct_ids, kSpiEnd);
  const std::vector<Case> cases = {
      {"sst", sst_ids, true},  // maker 0xBF: no JEDEC read
      {"generic", generic_ids, true},
      {"direct", direct_ids, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    StepRecorder r(MakeProfile(c.preset));
    bool after_child = false;
    std::string message;
    std::string message_colours;
    r.on_access = [&](const Access& a) {
      if (a.op == Access::kExec) {
        after_child = true;
        r.Keep(false);  // the block itself is not held here
      }
      if (after_child && message.empty() && a.op == Access::kOut && a.where == 0x66 &&
          a.value == 0x01) {
        message = CellsText(r.page(), 13, 4, 23);
        message_colours = RowAttributes(r.page(), 13).substr(3, 20);
      }
    };
    const int status = r.Run(MarkedImage());
    EXPECT_EQ(status, kestravo::kExitCompleted);

    Steps expected = {
        // DisableKeyboard, then DisableMouse through 0xD4.
        "poll 0064", "out8 0060 f5", "poll 0064", "in8 0060",
        "poll 0064", "out8 0064 d4", "poll 0064", "out8 0060 f5", "poll 0064", "in8 0060",
        // A stale byte read, then the keyboard interface disabled.
        "in8 0060", "wait 100ms", "poll 0064", "out8 0064 ad", "wait 500ms",
        "poll 0066", "out8 0066 dc", "wait 100ms",
        // Logical device 0x0F at 0x3F0, through the standard pair.
        "in8 002e", "out8 002e 07", "out8 002f 0f", "out8 002e 07", "out8 002e 30",
        "out8 002f 01", "out8 002e 60", "out8 002f 03", "out8 002e 61", "out8 002f f0"};
    Append(expected, c.identification);
    Append(expected, {"poll 0066", "out8 0066 fe", "wait 500ms", "poll 0066", "out8 0066 dc",
                      "wait 100ms"});
    if (c.ec_path) Append(expected, {"poll 0066", "out8 0066 04", "poll 0066", "in8 0062"});
    expected.push_back("exec PORTMUTE.EXE");
    // The preparation follows the chip id read (RD_EC with address 0xDE, one answer).
    Steps steps = From(r.Steps(), "out8 0062 de");
    ASSERT_GE(steps.size(), 3u);
    EXPECT_TRUE(SameSteps(Steps(steps.begin() + 3, steps.end()), expected));

    if (c.ec_path) {
      EXPECT_EQ(message, kestravo::kMsgWaitErase) << "while the EC is asked to erase";
      EXPECT_EQ(message_colours, std::string(20, static_cast<char>(kYellowOnBlue)));
    }
  }
}

// The direct path's erase: one RDSR opened and not read; then each pass clears the
// protection bits with a status write (0x00 on the first pass, 0x01 after), waits for the
// part to finish it, enables writing again, erases the chip, waits for it and checks the
// first 64 KB blank. A flash that never reads blank gets every pass, and no EC command.
TEST(RunSequence, TheDirectPathEraseWritesTheStatusWaitsForItAndRepeatsUntilBlank) {
  StepRecorder r(MakeProfile("direct", {"never-blank"}));
  r.Keep(false);
  std::vector<std::string> messages;
  std::vector<std::string> message_colours;
  r.on_access = [&](const Access& a) {
    if (a.op == Access::kExit) r.Keep(true);  // from the end of PORTMUTE.EXE on
  };
  r.on_spi_opcode = [&](uint8_t opcode) {
    if (opcode != 0xC7) return;
    messages.push_back(CellsText(r.page(), 13, 4, 23));
    message_colours.push_back(RowAttributes(r.page(), 13).substr(3, 20));
  };
  EXPECT_EQ(r.Run(MarkedImage()), kestravo::kExitFlashError);

  Steps expected = {"spi 05"};
  for (int pass = 0; pass < kestravo::kMaxErasePasses; ++pass) {
    Append(expected, kSpiWriteEnable);
    expected.push_back(pass == 0 ? "spi 01 <00" : "spi 01 <01");
    expected.push_back("poll spi 05 >00");  // the status write done: BUSY clear
    Append(expected, kSpiWriteEnable);
    expected.push_back("spi c7");
    Append(expected, kSpiEnd);
    expected.push_back("poll spi 05 >00");  // the chip erase done
    expected.push_back("blank check 0000-ffff >00");  // the byte the fault leaves
  }
  // The outcome ending takes the EC out of flash-update mode.
  expected.push_back("poll 0066");
  expected.push_back("out8 0066 fe");
  EXPECT_TRUE(SameSteps(First(From(r.Steps(), "spi 05"), expected.size()), expected));

  const auto passes = static_cast<size_t>(kestravo::kMaxErasePasses);
  EXPECT_EQ(messages, std::vector<std::string>(passes, kestravo::kMsgWaitErase))
      << "the message stands through every pass";
  EXPECT_EQ(message_colours,
            std::vector<std::string>(passes, std::string(20, static_cast<char>(kYellowOnBlue))));
}

// PORTMUTE writes its whole status line before it touches any register, then runs its
// fixed sequence: both EHCI root ports, the bus 6 register, both SMI_EN bytes.
TEST(RunSequence, PortmuteWritesItsStatusLineBeforeItsFirstConfigurationAccess) {
  StepRecorder r;
  PortIo& io = r.nb().Io();
  PhysMem& mem = r.nb().Mem();
  const uint32_t ehci1 = (PciRead32(io, 0x8000D010) & 0xFFFFFFFEu) + 0x64;
  const uint32_t ehci2 = (PciRead32(io, 0x8000E810) & 0xFFFFFFFEu) + 0x64;
  const uint32_t bus6 = PciRead32(io, 0x800600E0);
  const auto pm = static_cast<uint16_t>(PciRead32(io, 0x8000F840) & 0xFFFEu);
  const uint8_t portsc1 = mem.Read8(ehci1);
  const uint8_t portsc2 = mem.Read8(ehci2);
  const uint8_t smi0 = io.In8(static_cast<uint16_t>(pm + 0x30));
  const uint8_t smi3 = io.In8(static_cast<uint16_t>(pm + 0x33));
  std::string line_at_first_port_access;
  r.on_access = [&](const Access& a) {
    if (a.op == Access::kOut && line_at_first_port_access.empty())
      line_at_first_port_access = CellsText(r.page(), 13, 4, 20);
  };

  EXPECT_EQ(r.RunPortmute(), 0);
  Steps expected;
  const std::string text = "Disable USB Port ";
  for (size_t i = 0; i < text.size(); ++i) {
    expected.push_back(Format("int10 02 %04x", 12u << 8 | static_cast<unsigned>(3 + i)));
    expected.push_back(Format("int10 09 %02x 0e", static_cast<uint8_t>(text[i])));
  }
  expected.push_back(Format("int10 02 %04x", 12u << 8 | 20u));  // at the terminator
  Append(expected, {"out32 0cf8 8000d010", "in32 0cfc", Format("mr8 %08x", ehci1),
                    Format("mw8 %08x %02x", ehci1, portsc1 & 0xFBu)});
  Append(expected, {"out32 0cf8 8000e810", "in32 0cfc", Format("mr8 %08x", ehci2),
                    Format("mw8 %08x %02x", ehci2, portsc2 & 0xFBu)});
  Append(expected, {"out32 0cf8 800600e0", "in32 0cfc", "out32 0cf8 800600e0",
                    Format("out32 0cfc %08x", (bus6 & 0xFFFF00FFu) | 0x00000F00u)});
  Append(expected, {"out32 0cf8 8000f840", "in32 0cfc"});
  Append(expected, {Format("in8 %04x", pm + 0x30u),
                    Format("out8 %04x %02x", pm + 0x30u, smi0 & 0xF7u)});
  Append(expected, {Format("in8 %04x", pm + 0x33u),
                    Format("out8 %04x %02x", pm + 0x33u, smi3 & 0xF8u)});
  EXPECT_TRUE(SameSteps(r.Steps(), expected));
  EXPECT_EQ(line_at_first_port_access, text);
}

}  // namespace
