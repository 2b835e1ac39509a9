/*
 * Runs the simulated 8042 keyboard controller inside a whole sim::Notebook, writing ports 0x60 and
 * 0x64 as a host would, then checking the bytes that come back and the state Kbc() reports. Each
 * test builds its own Host. Time is simulated and moves on with status reads and Clock().Advance,
 * so waits are repeatable. Writes normally go through Command and Data, which wait for the input
 * buffer to empty; tests of a full or undecoded controller write the ports directly.
 */
#include "sim/kbc8042.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/notebook.h"

namespace {

using sim::Kbc8042;

sim::Profile WithFaults(bool silent, bool stuck) {
  sim::Profile profile;
  profile.faults.kbc_silent = silent;
  profile.faults.kbc_stuck = stuck;
  return profile;
}

// Drives the controller one microsecond a status read, the way a tight host poll would.
struct Host {
  explicit Host(const sim::Profile& profile = {}) : nb(profile), io(nb.Io()) {}

  uint8_t Status() { return io.In8(0x64); }
  // Reads status until (status & mask) == wanted, at most max_reads; the reads it took.
  int PollFor(uint8_t mask, uint8_t wanted, int max_reads = 20000) {
    for (int reads = 1; reads <= max_reads; ++reads)
      if ((Status() & mask) == wanted) return reads;
    // A success is at least 1, so callers test for a result above 0. The default limit is about 20
    // ms of simulated time, against a device round trip of under 3 ms.
    return -1;
  }
  // Waiting first keeps a byte from being written over one the controller has not taken yet. A
  // failed ASSERT returns from this helper only: the byte is not sent, but the test goes on.
  void Command(uint8_t command) {
    ASSERT_GT(PollFor(Kbc8042::KBC_STATUS_IBF, 0), 0);
    io.Out8(0x64, command);
  }
  void Data(uint8_t data) {
    ASSERT_GT(PollFor(Kbc8042::KBC_STATUS_IBF, 0), 0);
    io.Out8(0x60, data);
  }
  // The bytes that arrive within window_us, each with its AUX_OBF flag.
  std::vector<uint8_t> Collect(uint64_t window_us, std::vector<bool>* aux = nullptr) {
    std::vector<uint8_t> bytes;
    uint64_t end = nb.Clock().NowUs() + window_us;
    while (nb.Clock().NowUs() < end) {
      uint8_t status = Status();
      if (status & Kbc8042::KBC_STATUS_OBF) {
        // The flag has to come from the status read before the data, because reading 0x60 clears
        // AUX_OBF together with OBF.
        if (aux) aux->push_back((status & Kbc8042::KBC_STATUS_AUX_OBF) != 0);
        bytes.push_back(io.In8(0x60));
      } else {
        // Idle time is skipped in 50 us steps, so a 500 ms window takes about 10,000 loops, not
        // half a million.
        nb.Clock().Advance(50);
      }
    }
    return bytes;
  }

  // Must stay declared before io, which the constructor binds to nb.Io(): members are initialised
  // in the order of declaration.
  sim::Notebook nb;
  PortIo& io;
};

TEST(Kbc8042, PowersOnIdleWithBothDevicesOnAndTheSystemFlagSet) {
  Host h;
  uint8_t status = h.Status();
  EXPECT_EQ(status & (Kbc8042::KBC_STATUS_OBF | Kbc8042::KBC_STATUS_IBF), 0);
  EXPECT_NE(status & Kbc8042::KBC_STATUS_SYS, 0);
  EXPECT_TRUE(h.nb.Kbc().KeyboardScanning());
  EXPECT_TRUE(h.nb.Kbc().MouseReporting());
  EXPECT_TRUE(h.nb.Kbc().KeyboardInterfaceEnabled());
  EXPECT_TRUE(h.nb.Kbc().MouseInterfaceEnabled());
}

TEST(Kbc8042, AnswersOnlyWhileTheLpcBridgeDecodesItsPorts) {
  Host h;
  h.io.Out32(0xCF8, 0x8000F880u);  // 00:1F.0, LPC_IO_DEC with LPC_EN above it
  h.io.Out16(0xCFE, 0x0800);       // LPC_EN: only the EC's 0x62/0x66
  EXPECT_EQ(h.Status(), 0xFF);
  // Written directly, since Command would wait for IBF to clear, and an undecoded port reads 0xFF
  // with that bit set.
  h.io.Out8(0x64, 0xAD);
  h.nb.Clock().Advance(1000);
  EXPECT_TRUE(h.nb.Kbc().KeyboardInterfaceEnabled());
  h.io.Out16(0xCFE, 0x0C00);  // the 8042 back
  EXPECT_EQ(h.Status() & (Kbc8042::KBC_STATUS_IBF | Kbc8042::KBC_STATUS_SYS), Kbc8042::KBC_STATUS_SYS);
}

TEST(Kbc8042, InputBufferStaysFullUntilTheControllerTakesTheByte) {
  Host h;
  h.io.Out8(0x64, 0xAD);
  EXPECT_NE(h.Status() & Kbc8042::KBC_STATUS_IBF, 0);
  EXPECT_NE(h.Status() & Kbc8042::KBC_STATUS_A2, 0);
  int reads = h.PollFor(Kbc8042::KBC_STATUS_IBF, 0);
  EXPECT_GT(reads, 5);  // tens of microseconds, not at once
  EXPECT_LT(reads, 50);
  EXPECT_FALSE(h.nb.Kbc().KeyboardInterfaceEnabled());
}

TEST(Kbc8042, DeviceAnswerArrivesAfterTheWireRoundTripAndIsReadOnce) {
  struct Case {
    const char* name;
    bool mouse;
  };
  for (const Case& c : {Case{"keyboard", false}, Case{"mouse", true}}) {
    SCOPED_TRACE(c.name);
    Host h;
    // 0xD4 sends the next data byte to the mouse instead of the keyboard. 0xF5 then turns off that
    // device alone, so in the mouse case the keyboard is still scanning at the end.
    if (c.mouse) h.Command(0xD4);
    h.Data(0xF5);
    uint64_t sent = h.nb.Clock().NowUs();
    ASSERT_GT(h.PollFor(Kbc8042::KBC_STATUS_OBF, Kbc8042::KBC_STATUS_OBF), 0);
    uint64_t round_trip = h.nb.Clock().NowUs() - sent;
    // Out and back over a 10-16.7 kHz PS/2 clock: a byte each way of about a millisecond.
    EXPECT_GT(round_trip, 1500u);
    EXPECT_LT(round_trip, 3000u);
    EXPECT_EQ((h.Status() & Kbc8042::KBC_STATUS_AUX_OBF) != 0, c.mouse);
    EXPECT_EQ(h.io.In8(0x60), 0xFA);
    EXPECT_EQ(h.Status() & (Kbc8042::KBC_STATUS_OBF | Kbc8042::KBC_STATUS_AUX_OBF), 0);
    EXPECT_EQ(h.nb.Kbc().KeyboardScanning(), c.mouse);
    EXPECT_EQ(h.nb.Kbc().MouseReporting(), !c.mouse);
  }
}

TEST(Kbc8042, DevicesAnswerTheirCommands) {
  struct Case {
    const char* name;
    bool mouse;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> answers;
  };
  const Case cases[] = {
      {"keyboard enable", false, {0xF4}, {0xFA}},
      {"keyboard echo", false, {0xEE}, {0xEE}},
      {"keyboard LEDs with parameter", false, {0xED, 0x02}, {0xFA, 0xFA}},
      {"keyboard reset", false, {0xFF}, {0xFA, 0xAA}},
      {"keyboard unknown", false, {0x5C}, {0xFE}},
      {"mouse sample rate 200", true, {0xF3, 0xC8}, {0xFA, 0xFA}},
      {"mouse reset", true, {0xFF}, {0xFA, 0xAA, 0x00}},
      {"mouse unknown", true, {0x5C}, {0xFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    std::vector<uint8_t> answers;
    std::vector<bool> aux;
    for (uint8_t byte : c.sent) {
      // 0xD4 covers a single byte, so the mouse's parameter 0xC8 needs another one. The long
      // window leaves room for the later bytes of a reset: 0xAA, and for the mouse 0x00 as well.
      if (c.mouse) h.Command(0xD4);
      h.Data(byte);
      for (uint8_t answer : h.Collect(/*window_us=*/500'000, &aux)) answers.push_back(answer);
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(aux, std::vector<bool>(answers.size(), c.mouse));
  }
}

TEST(Kbc8042, AnswerWaitsWhileTheKeyboardInterfaceIsDisabled) {
  Host h;
  h.Command(0xAD);
  h.Data(0xF5);
  // 20 ms is far beyond the round trip, so silence means the answer is being held back, not that
  // it is late; 0xAE then releases it.
  EXPECT_TRUE(h.Collect(20'000).empty());
  EXPECT_FALSE(h.nb.Kbc().KeyboardScanning());  // the keyboard heard it all the same
  h.Command(0xAE);
  EXPECT_EQ(h.Collect(5'000), std::vector<uint8_t>{0xFA});
}

TEST(Kbc8042, CommandByteReadsWritesAndFollowsTheInterfaceCommands) {
  Host h;
  h.Command(0x20);
  EXPECT_EQ(h.Collect(1000), std::vector<uint8_t>{Kbc8042::kPowerOnCommandByte});
  h.Command(0xA7);
  h.Command(0xAD);
  h.Command(0x20);
  // 0xA7 sets bit 5 and 0xAD bit 4, the interface-disable bits, which together are the 0x30. In
  // 0x45 both are clear, so writing it enables the two interfaces again.
  EXPECT_EQ(h.Collect(1000),
            std::vector<uint8_t>{Kbc8042::kPowerOnCommandByte | 0x30});
  EXPECT_FALSE(h.nb.Kbc().MouseInterfaceEnabled());
  h.Command(0x60);
  h.Data(0x45);  // interfaces on, mouse interrupt off
  h.Command(0x20);
  EXPECT_EQ(h.Collect(1000), std::vector<uint8_t>{0x45});
  EXPECT_TRUE(h.nb.Kbc().KeyboardInterfaceEnabled());
  EXPECT_TRUE(h.nb.Kbc().MouseInterfaceEnabled());
}

TEST(Kbc8042, SilentDevicesNeverAnswerButTheControllerStillWorks) {
  Host h{WithFaults(/*silent=*/true, false)};
  h.Data(0xF5);
  h.Command(0xD4);
  h.Data(0xF5);
  EXPECT_TRUE(h.Collect(50'000).empty());
  // Silent devices do not act on commands either: 0xF5 would otherwise have turned both of these
  // off.
  EXPECT_TRUE(h.nb.Kbc().KeyboardScanning());
  EXPECT_TRUE(h.nb.Kbc().MouseReporting());
  h.Command(0x20);
  EXPECT_EQ(h.Collect(1000), std::vector<uint8_t>{Kbc8042::kPowerOnCommandByte});
}

TEST(Kbc8042, StuckInputBufferNeverTakesAByte) {
  Host h{WithFaults(false, /*stuck=*/true)};
  EXPECT_NE(h.Status() & Kbc8042::KBC_STATUS_IBF, 0);
  // Written directly because Command would wait for an IBF that never clears.
  h.io.Out8(0x64, 0xAD);
  h.io.Out8(0x60, 0xF5);
  h.nb.Clock().Advance(100'000);
  EXPECT_NE(h.Status() & Kbc8042::KBC_STATUS_IBF, 0);
  EXPECT_EQ(h.Status() & Kbc8042::KBC_STATUS_OBF, 0);
  EXPECT_TRUE(h.nb.Kbc().KeyboardInterfaceEnabled());
  EXPECT_TRUE(h.nb.Kbc().KeyboardScanning());
}

TEST(Kbc8042, FirmwareBehindTheHostsBackCanTakeTheOutputByte) {
  Host h;
  uint8_t byte = 0;
  // With the output buffer empty the call returns false. After the 5 ms below, the 0xFA is
  // waiting; taking it empties the buffer, so the host no longer sees that byte.
  EXPECT_FALSE(h.nb.Kbc().SmiTakeOutput(byte));
  h.Data(0xF4);
  h.nb.Clock().Advance(5000);
  ASSERT_TRUE(h.nb.Kbc().SmiTakeOutput(byte));
  EXPECT_EQ(byte, 0xFA);
  EXPECT_EQ(h.Status() & Kbc8042::KBC_STATUS_OBF, 0);
}

TEST(Kbc8042, DeviceAndInterfaceStatesSurviveSaveAndLoadAndPowerOnResetsThem) {
  Host h;
  h.Data(0xF5);
  EXPECT_EQ(h.Collect(5000), std::vector<uint8_t>{0xFA});
  h.Command(0xD4);
  h.Data(0xF5);
  EXPECT_EQ(h.Collect(5000), std::vector<uint8_t>{0xFA});
  h.Command(0xAD);
  // Command returns while 0xAD may still be in the input buffer; this pause lets the controller
  // take it before the state is saved.
  h.nb.Clock().Advance(100);
  nlohmann::json state = h.nb.Kbc().SaveState();
  EXPECT_EQ(state["keyboard_scanning"], false);
  EXPECT_EQ(state["mouse_reporting"], false);
  EXPECT_EQ(state["keyboard_interface"], "disabled");
  EXPECT_EQ(state["mouse_interface"], "enabled");

  sim::Notebook other{sim::Profile{}};
  other.Kbc().LoadState(state);
  EXPECT_FALSE(other.Kbc().KeyboardScanning());
  EXPECT_FALSE(other.Kbc().MouseReporting());
  EXPECT_FALSE(other.Kbc().KeyboardInterfaceEnabled());
  EXPECT_EQ(other.Kbc().SaveState(), state);

  other.Kbc().LoadState({{"keyboard_interface", "enabled"}});  // the rest at power-on values
  EXPECT_TRUE(other.Kbc().KeyboardInterfaceEnabled());
  EXPECT_TRUE(other.Kbc().KeyboardScanning());

  h.nb.PowerOn();
  EXPECT_TRUE(h.nb.Kbc().KeyboardScanning());
  EXPECT_TRUE(h.nb.Kbc().MouseReporting());
  EXPECT_TRUE(h.nb.Kbc().KeyboardInterfaceEnabled());
}

}  // namespace
