#include "flash/kbc_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bios_services.h"
#include "sim/kbc8042.h"
#include "sim/notebook.h"
#include "sim/pic8259.h"
#include "tests/support/recorded_notebook.h"
#include "tests/support/recording_port_io.h"

namespace {

using test_support::Out8At;
using test_support::PortAccess;

sim::Profile WithFaults(bool silent, bool stuck) {
  sim::Profile profile;
  profile.faults.kbc_silent = silent;
  profile.faults.kbc_stuck = stuck;
  return profile;
}

using Bench = test_support::RecordedNotebook;

// For each write of written, the status reads that followed it up to the next write.
std::vector<std::size_t> StatusReadsAfter(const std::vector<PortAccess>& log,
                                          const PortAccess& written) {
  std::vector<std::size_t> reads;
  bool counting = false;
  for (const PortAccess& access : log) {
    if (access.write) {
      counting = access == written;
      if (counting) reads.push_back(0);
    } else if (counting && access.port == kestravo::KBC_STATUS) {
      ++reads.back();
    }
  }
  return reads;
}

TEST(KbcControl, IrqMaskOperationsTouchOnlyTheirOwnBit) {
  struct Case {
    const char* name;
    std::function<void(PortIo&)> op;
    uint16_t port;
    uint8_t before;
    uint8_t after;
  };
  const Case cases[] = {
      {"mask IRQ1", kestravo::MaskKeyboardIrq, 0x21, 0xB8, 0xBA},
      {"mask IRQ1 already masked", kestravo::MaskKeyboardIrq, 0x21, 0x5A, 0x5A},
      {"unmask IRQ1", kestravo::UnmaskKeyboardIrq, 0x21, 0xFF, 0xFD},
      {"unmask IRQ1 all clear", kestravo::UnmaskKeyboardIrq, 0x21, 0x00, 0x00},
      {"mask IRQ12", kestravo::MaskMouseIrq, 0xA1, 0x8E, 0x9E},
      {"mask IRQ12 from open", kestravo::MaskMouseIrq, 0xA1, 0x00, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    const uint16_t other = c.port == 0x21 ? 0xA1 : 0x21;
    b.nb.Io().Out8(c.port, c.before);
    b.nb.Io().Out8(other, 0x6C);
    c.op(b.io);
    EXPECT_EQ(b.nb.Io().In8(c.port), c.after);
    EXPECT_EQ(b.nb.Io().In8(other), 0x6C);
    const std::vector<PortAccess> expected = {{false, 1, c.port, c.before},
                                              {true, 1, c.port, c.after}};
    EXPECT_EQ(b.io.Log(), expected);
  }
}

TEST(KbcControl, DeviceCommandsOnAHealthyControllerAreAnsweredOnce) {
  struct Case {
    const char* name;
    std::function<void(Hardware&)> op;
    std::vector<PortAccess> writes;
    bool keyboard_scanning;
    bool mouse_reporting;
  };
  const Case cases[] = {
      {"DisableKeyboard", kestravo::DisableKeyboard, {Out8At(0x60, 0xF5)}, false, true},
      {"DisableMouse", kestravo::DisableMouse, {Out8At(0x64, 0xD4), Out8At(0x60, 0xF5)}, true,
       false},
      {"EnableKeyboard", kestravo::EnableKeyboard, {Out8At(0x60, 0xF4)}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.op(b.hw);
    EXPECT_EQ(b.io.Writes(), c.writes);
    EXPECT_EQ(b.nb.Kbc().KeyboardScanning(), c.keyboard_scanning);
    EXPECT_EQ(b.nb.Kbc().MouseReporting(), c.mouse_reporting);
    // The answer was read once and nothing is left waiting.
    EXPECT_EQ(b.io.Reads(0x60), 1u);
    EXPECT_EQ(b.nb.Io().In8(0x64) & kestravo::KBC_STATUS_OBF, 0);
    // A PS/2 round trip takes a couple of milliseconds, not the 10 s bound.
    EXPECT_GT(b.Now(), 1000u);
    EXPECT_LT(b.Now(), 6000u);
  }
}

TEST(KbcControl, EnableKeyboardAfterDisableResumesScanning) {
  Bench b;
  kestravo::DisableKeyboard(b.hw);
  ASSERT_FALSE(b.nb.Kbc().KeyboardScanning());
  kestravo::EnableKeyboard(b.hw);
  EXPECT_TRUE(b.nb.Kbc().KeyboardScanning());
  EXPECT_EQ(b.io.Reads(0x60), 2u);
}

TEST(KbcControl, SilentDevicesGetTheCommandPerAttemptEachFollowedByTenThousandPolls) {
  struct Case {
    const char* name;
    std::function<void(Hardware&)> op;
    uint8_t device_command;
    std::size_t attempts;
    std::size_t aux_prefixes;
  };
  const Case cases[] = {
      {"DisableKeyboard", kestravo::DisableKeyboard, 0xF5, 3, 0},
      {"DisableMouse", kestravo::DisableMouse, 0xF5, 3, 3},
      {"EnableKeyboard", kestravo::EnableKeyboard, 0xF4, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b{WithFaults(/*silent=*/true, /*stuck=*/false)};
    c.op(b.hw);
    std::vector<PortAccess> writes = b.io.Writes();
    std::size_t commands = 0;
    for (const PortAccess& w : writes) commands += w == Out8At(0x60, c.device_command);
    EXPECT_EQ(commands, c.attempts);
    EXPECT_EQ(b.io.WritesTo(0x64), c.aux_prefixes);
    EXPECT_EQ(writes.size(), c.attempts + c.aux_prefixes);
    // 10,000 polls for the answer after each command; before the next write, the next
    // attempt's one look at the (by then empty) input buffer.
    std::vector<std::size_t> polls(c.attempts, kestravo::KBC_RESPONSE_READS + 1);
    polls.back() = kestravo::KBC_RESPONSE_READS;
    EXPECT_EQ(StatusReadsAfter(b.io.Log(), Out8At(0x60, c.device_command)), polls);
    EXPECT_EQ(b.io.Reads(0x60), 0u);
    // Each attempt waits 10,000 ms for the answer; the rest is a few port cycles and, for
    // the mouse, the millisecond the controller takes to accept 0xD4.
    EXPECT_GE(b.Now(), c.attempts * 10'000'000u);
    EXPECT_LT(b.Now(), c.attempts * 10'020'000u);
    // Nobody heard the command.
    EXPECT_TRUE(b.nb.Kbc().KeyboardScanning());
    EXPECT_TRUE(b.nb.Kbc().MouseReporting());
  }
}

TEST(KbcControl, StuckInputBufferTimesOutAfter150000ReadsAndNothingIsWritten) {
  Bench b{WithFaults(false, /*stuck=*/true)};
  EXPECT_FALSE(kestravo::WaitKbcInputEmpty(b.hw));
  EXPECT_EQ(b.io.Reads(0x64), 150000u);
  EXPECT_EQ(b.io.Log().size(), 150000u);
  // One microsecond a read, and a millisecond before each read again: none after the last.
  EXPECT_EQ(b.Now(), 150000u + 149999u * 1000u);
}

// The bounds as the controller's users count on them, in reads and milliseconds: the answer
// to a device command is looked for 10,000 times, a millisecond after each miss; a command
// goes out after 20,001 reads of a full buffer, a millisecond after each; the input buffer
// is read 150,000 times, with a millisecond only between the reads.
TEST(KbcControl, EachWaitTakesItsDocumentedReadsAndMilliseconds) {
  struct Case {
    const char* name;
    bool silent;
    bool stuck;
    std::function<void(Hardware&)> op;
    std::size_t status_reads;
    uint64_t waited_ms;
  };
  const Case cases[] = {
      {"EnableKeyboard, no answer", true, false, kestravo::EnableKeyboard, 1 + 10000, 10000},
      {"DisableKeyboard, no answer", true, false, kestravo::DisableKeyboard, 3 * (1 + 10000),
       3 * 10000},
      {"SendKbcCommand, buffer full", false, true,
       [](Hardware& hw) { (void)kestravo::SendKbcCommand(hw, 0xAD); }, 20001, 20001},
      {"WaitKbcInputEmpty, buffer full", false, true,
       [](Hardware& hw) { (void)kestravo::WaitKbcInputEmpty(hw); }, 150000, 149999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b{WithFaults(c.silent, c.stuck)};
    c.op(b.hw);
    EXPECT_EQ(b.io.Reads(0x64), c.status_reads);
    // A port cycle takes a microsecond of the notebook's clock; the rest is the waits.
    EXPECT_EQ((b.Now() - b.io.Log().size()) / 1000u, c.waited_ms);
  }
}

TEST(KbcControl, DeviceCommandsGiveUpWithoutWritingWhenTheInputBufferStaysFull) {
  struct Case {
    const char* name;
    std::function<void(Hardware&)> op;
    std::size_t waits;
  };
  const Case cases[] = {
      {"DisableKeyboard", kestravo::DisableKeyboard, 3},
      {"DisableMouse", kestravo::DisableMouse, 6},  // two waits an attempt
      {"EnableKeyboard", kestravo::EnableKeyboard, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b{WithFaults(false, /*stuck=*/true)};
    c.op(b.hw);
    EXPECT_TRUE(b.io.Writes().empty());
    EXPECT_EQ(b.io.Reads(0x64), c.waits * 150000u);
    EXPECT_EQ(b.io.Reads(0x60), 0u);
  }
}

TEST(KbcControl, SendKbcCommandWritesAfter20001PollsWhenTheInputBufferStaysFull) {
  Bench b{WithFaults(false, /*stuck=*/true)};
  EXPECT_EQ(kestravo::SendKbcCommand(b.hw, 0xAD), 1);
  ASSERT_EQ(b.io.Log().size(), 20002u);
  EXPECT_EQ(b.io.Reads(0x64), 20001u);
  EXPECT_EQ(b.io.Log().back(), Out8At(0x64, 0xAD));
  EXPECT_EQ(b.Now(), 20001u * 1001u + 1u);
  // The controller never took it.
  b.delay.Wait(10);
  EXPECT_TRUE(b.nb.Kbc().KeyboardInterfaceEnabled());
}

TEST(KbcControl, SendKbcCommandSwitchesTheKeyboardInterface) {
  Bench b;
  EXPECT_EQ(kestravo::SendKbcCommand(b.hw, kestravo::KBC_CMD_DISABLE_KEYBOARD), 1);
  EXPECT_EQ(b.io.Log().size(), 2u);  // the input buffer was empty at the first look
  b.delay.Wait(1);
  EXPECT_FALSE(b.nb.Kbc().KeyboardInterfaceEnabled());
  EXPECT_EQ(kestravo::SendKbcCommand(b.hw, kestravo::KBC_CMD_ENABLE_KEYBOARD), 1);
  b.delay.Wait(1);
  EXPECT_TRUE(b.nb.Kbc().KeyboardInterfaceEnabled());
  EXPECT_EQ(b.io.Writes(), (std::vector<PortAccess>{Out8At(0x64, 0xAD), Out8At(0x64, 0xAE)}));
}

TEST(KbcControl, ReadScanCodeGivesTheScanCodeOfEachKeyInTurn) {
  struct Case {
    const char* name;
    uint16_t bios_key;
    uint8_t scan_code;
  };
  const Case cases[] = {
      {"y", 0x1579, 0x15},      {"Y", 0x1559, 0x15},    {"Ctrl-Y", 0x1519, 0x15},
      {"n", 0x316E, 0x31},      {"N", 0x314E, 0x31},    {"Enter", 0x1C0D, 0x1C},
      {"Escape", 0x011B, 0x01}, {"Up", 0x4800, 0x48},   {"F10", 0x4400, 0x44},
  };
  sim::Notebook nb{sim::Profile{}};
  platform::SessionKeyInput keys{&nb.Keys(), nb.GetTrace()};
  for (const Case& c : cases) nb.Keys().push_back(c.bios_key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kestravo::ReadScanCode(keys), c.scan_code);
  }
  EXPECT_TRUE(nb.Keys().empty());
}

// Counts the BIOS video calls on their way to the notebook's page.
class CountingVideo : public BiosVideo {
 public:
  explicit CountingVideo(BiosVideo& inner) : inner_(inner) {}
  void SetCursorType(uint8_t start, uint8_t end) override {
    ++cursor_type_calls;
    inner_.SetCursorType(start, end);
  }
  void SetCursorPosition(uint8_t column, uint8_t row) override {
    ++other_calls;
    inner_.SetCursorPosition(column, row);
  }
  void WriteCharAttr(uint8_t character, uint8_t attribute) override {
    ++other_calls;
    inner_.WriteCharAttr(character, attribute);
  }
  int cursor_type_calls = 0;
  int other_calls = 0;

 private:
  BiosVideo& inner_;
};

TEST(KbcControl, SetCursorVisibleSetsTheCursorShapeThroughOneBiosCall) {
  struct Case {
    int mode;
    uint8_t start;
    bool hidden;
  };
  const Case cases[] = {{0, 0x2B, true}, {1, 0x0B, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sim::Notebook nb{sim::Profile{}};
    nb.Page().cursor_start = c.hidden ? 0x06 : 0x20;  // the other state beforehand
    platform::TextPageVideo bios{nb.Page(), nb.GetTrace()};
    CountingVideo video{bios};
    kestravo::SetCursorVisible(video, c.mode);
    EXPECT_EQ(video.cursor_type_calls, 1);
    EXPECT_EQ(video.other_calls, 0);
    EXPECT_EQ(nb.Page().cursor_start, c.start);
    EXPECT_EQ(nb.Page().cursor_end, 0x0C);
    EXPECT_EQ(nb.Page().CursorHidden(), c.hidden);
  }
}

}  // namespace
