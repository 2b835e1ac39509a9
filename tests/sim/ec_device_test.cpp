#include "sim/ec_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "flash/ec_host.h"
#include "platform/sim_services.h"
#include "sim/notebook.h"
#include "sim/spi_flash_part.h"
#include "tests/support/legacy_usb_off.h"
#include "tests/support/recording_port_io.h"

namespace {

using kestravo::EcReadData;
using kestravo::EcWriteCommand;
using kestravo::EcWriteData;

constexpr uint32_t kBlock = 0x10000;

sim::Profile Preset(const char* name) {
  sim::Profile profile;
  EXPECT_TRUE(sim::ApplyFlashPreset(profile.flash, name));
  return profile;
}

// A fresh notebook driven through its ports as the program drives it.
struct Bench {
  explicit Bench(const sim::Profile& profile = {}) : nb(profile), delay(nb) {
    test_support::SwitchOffLegacyUsb(nb);
  }
  uint64_t Now() { return nb.Clock().NowUs(); }
  uint8_t Status() { return nb.Io().In8(kestravo::EC_SC); }
  std::vector<uint8_t> Cells() {
    return std::vector<uint8_t>(nb.Flash().Data(), nb.Flash().Data() + kBlock);
  }
  void SetCells(const std::vector<uint8_t>& cells) {
    std::memcpy(nb.Flash().Data(), cells.data(), kBlock);
  }
  // Command bytes and their parameters, all through the command port.
  void Command(std::initializer_list<uint8_t> bytes) {
    for (uint8_t byte : bytes) ASSERT_TRUE(EcWriteCommand(hw, byte)) << int{byte};
  }
  // Polls the status until IBF clears; the time it stayed set.
  uint64_t IbfHeldUs() {
    const uint64_t start = Now();
    while ((Status() & kestravo::IBF) != 0 && Now() - start < 10'000'000) {
    }
    return Now() - start;
  }

  sim::Notebook nb;
  platform::SimDelay delay;
  Hardware hw{nb.Io(), delay};
};

// A block image of bytes that are neither 0x00 nor 0xFF.
std::vector<uint8_t> Pattern(uint32_t seed) {
  std::vector<uint8_t> data(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i)
    data[i] = static_cast<uint8_t>(0x01 + (i * 131 + i / 251 + seed * 17) % 0xFE);
  return data;
}

std::size_t CountNot(const std::vector<uint8_t>& cells, uint8_t value) {
  return static_cast<std::size_t>(
      std::count_if(cells.begin(), cells.end(), [value](uint8_t c) { return c != value; }));
}

TEST(EcDevice, FlashCommandsOutsideFlashUpdateModeAreDropped) {
  Bench b;  // the SST preset, whose part powers up write-protected
  const std::vector<uint8_t> before = Pattern(1);
  b.SetCells(before);
  b.Command({0x01, 0xD8, 0x00, 0x00, 0x00});
  b.Command({0x02, 0xAD, 0x00, 0x00, 0x00});
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(EcWriteData(b.hw, 0x00));
  b.Command({0x04});
  test_support::RecordingPortIo io{b.nb.Io()};
  Hardware recorded{io, b.delay};
  EXPECT_EQ(EcReadData(recorded), 0x00);  // no maker answered
  EXPECT_EQ(io.Reads(kestravo::EC_SC), 30001u);
  b.Command({0x03, 0x00});
  b.delay.Wait(1);
  EXPECT_EQ(b.Status(), 0x00);  // no read-back either
  b.delay.Wait(1000);

  EXPECT_EQ(b.Cells(), before);
  EXPECT_FALSE(b.nb.Ec().InFlashUpdateMode());
  EXPECT_EQ(b.nb.Ec().SaveState()["mode"], "normal");
  // The EC never spoke to its part: protection and the write enable latch are untouched.
  EXPECT_EQ(b.nb.FlashPart().Status(), 0x0C);
  // The interpreter is not left inside a command.
  char version[17];
  ASSERT_TRUE(kestravo::EcReadFirmwareVersion(b.hw, version));
  EXPECT_EQ(std::string(version), b.nb.GetProfile().version);
}

TEST(EcDevice, FlashParametersAreTakenFromTheCommandPortOnly) {
  struct Case {
    const char* name;
    bool parameters_on_data_port;
    std::size_t unerased;
  };
  const Case cases[] = {{"command port", false, 0}, {"data port", true, kBlock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b{Preset("generic")};
    b.SetCells(Pattern(2));
    b.Command({0xDC, 0x01});
    for (uint8_t byte : std::initializer_list<uint8_t>{0xD8, 0x00, 0x00, 0x00}) {
      ASSERT_TRUE(c.parameters_on_data_port ? EcWriteData(b.hw, byte) : EcWriteCommand(b.hw, byte));
    }
    b.IbfHeldUs();
    b.delay.Wait(1000);
    EXPECT_EQ(CountNot(b.Cells(), 0xFF), c.unerased);
  }
}

TEST(EcDevice, RdEcAnswersTheRamByteAtTheAddressGivenOnTheDataPort) {
  struct Case {
    const char* name;
    uint8_t address;
    bool address_on_data_port;
    uint8_t status_after;  // OBF: an answer waits
    uint8_t answer;
  };
  const Case cases[] = {
      {"chip byte", 0xDE, true, kestravo::OBF, 0xA7},
      {"other RAM", 0x10, true, kestravo::OBF, 0x00},
      {"address on the command port is a command of its own", 0xDE, false, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Profile profile;
    profile.chip_byte = 0xA7;
    Bench b{profile};
    b.Command({0x80});
    ASSERT_TRUE(c.address_on_data_port ? EcWriteData(b.hw, c.address)
                                       : EcWriteCommand(b.hw, c.address));
    b.delay.Wait(1);
    EXPECT_EQ(b.Status(), c.status_after);
    EXPECT_EQ(b.nb.Io().In8(kestravo::EC_DATA), c.answer);
    EXPECT_EQ(b.Status(), 0x00);  // the read took it
  }
}

TEST(EcDevice, FlashMakerIsTheJedecMakerOfThePart) {
  struct Case {
    const char* preset;
    uint8_t maker;
  };
  const Case cases[] = {{"sst", 0xBF}, {"generic", 0xEF}, {"direct", 0xC2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    Bench b{Preset(c.preset)};
    b.Command({0xDC, 0x04});
    EXPECT_EQ(EcReadData(b.hw), c.maker);
    EXPECT_FALSE(b.nb.FlashPart().Selected());
  }
}

// The host asks for a 64 KiB block erase (0xD8). The SST25VF512A has no such instruction:
// the EC erases the block as its two 32 KiB blocks, 25 ms each.
struct EraseCase {
  const char* preset;
  uint64_t erase_us;
};
constexpr EraseCase kEraseCases[] = {{"sst", 50'000}, {"generic", 400'000}, {"direct", 700'000}};

TEST(EcDevice, BlockEraseHoldsIbfWhileThePartErases) {
  for (const EraseCase& c : kEraseCases) {
    SCOPED_TRACE(c.preset);
    Bench b{Preset(c.preset)};
    b.SetCells(Pattern(3));
    b.Command({0xDC, 0x01, 0xD8, 0x00, 0x00, 0x00});
    const uint64_t held_us = b.IbfHeldUs();
    EXPECT_GE(held_us, c.erase_us);
    EXPECT_LT(held_us, c.erase_us + 20);
    EXPECT_EQ(CountNot(b.Cells(), 0xFF), 0u);
    // The EC cleared the block protection first (the SST part powers up protected).
    EXPECT_EQ(b.nb.FlashPart().Status(), 0x00);
  }
  // On the Winbond-style part a block erase holds the host off for hundreds of ms.
  Bench b{Preset("generic")};
  b.Command({0xDC, 0x01, 0xD8, 0x00, 0x00, 0x00});
  EXPECT_GE(b.IbfHeldUs(), 100'000u);
}

// The last byte of an erase request is taken just before the host's one-second pause: the
// EC starts the erase then, and the part's busy time runs during the pause.
TEST(EcDevice, AnEraseTakenBeforeALongPauseIsOverWhenThePauseEnds) {
  for (const EraseCase& c : kEraseCases) {
    SCOPED_TRACE(c.preset);
    Bench b{Preset(c.preset)};
    b.SetCells(Pattern(9));
    b.Command({0xDC, 0x01, 0xD8, 0x00, 0x00});
    b.Command({0x00});
    const uint64_t take_us = b.Now() + sim::EcDevice::kTakeUs;
    b.delay.Wait(1000);
    EXPECT_EQ(b.nb.FlashPart().BusyUntilUs(), take_us + c.erase_us);
    EXPECT_EQ(b.Status(), 0x00) << "IBF clear at the first look after the pause";
    EXPECT_EQ(CountNot(b.Cells(), 0xFF), 0u);
  }
}

// 0xAD asks for auto-address-increment programming: the SST part's own is byte AAI (0xAF);
// a part without AAI is page programmed. The SST part's 0x02 programs one byte at a time.
TEST(EcDevice, ProgrammedBlockEqualsTheData) {
  struct Case {
    const char* preset;
    uint8_t opcode;
    uint64_t busy_us;  // the part's programming time for the block
  };
  const Case cases[] = {{"sst", 0xAD, kBlock * 20},
                        {"sst", 0x02, kBlock * 20},
                        {"generic", 0x02, kBlock / 256 * 800},
                        {"generic", 0xAD, kBlock / 256 * 800},
                        {"direct", 0x02, kBlock / 256 * 1400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " opcode " + std::to_string(c.opcode));
    Bench b{Preset(c.preset)};
    b.SetCells(Pattern(4));
    const std::vector<uint8_t> data = Pattern(5);
    b.Command({0xDC, 0x01, 0xD8, 0x00, 0x00, 0x00});
    b.Command({0x02, c.opcode, 0x00, 0x00, 0x00});
    const uint64_t start = b.Now();
    for (uint8_t byte : data) ASSERT_TRUE(EcWriteData(b.hw, byte));
    ASSERT_TRUE(EcWriteCommand(b.hw, 0xFE));  // waits out the last byte or page
    const uint64_t spent_us = b.Now() - start;
    EXPECT_EQ(b.Cells(), data);
    EXPECT_FALSE(b.nb.FlashPart().InAai());
    EXPECT_FALSE(b.nb.FlashPart().WriteEnabled());
    EXPECT_FALSE(b.nb.FlashPart().Selected());
    // The host was held for the part's programming time of every byte or page.
    EXPECT_GE(spent_us, c.busy_us);
  }
}

TEST(EcDevice, ReadBackAnswersTheCellsInOrder) {
  Bench b{Preset("generic")};
  const std::vector<uint8_t> cells = Pattern(6);
  b.SetCells(cells);
  b.Command({0xDC, 0x03, 0x00});
  test_support::RecordingPortIo io{b.nb.Io()};
  Hardware recorded{io, b.delay};
  std::vector<uint8_t> read(kBlock);
  for (uint8_t& byte : read) byte = EcReadData(recorded);
  EXPECT_EQ(read, cells);
  // Every byte came within a few status reads, none at the end of the 30,001.
  EXPECT_LT(io.Reads(kestravo::EC_SC), 8u * kBlock);
  // The transfer is over: nothing more is offered and the part is released.
  b.delay.Wait(1);
  EXPECT_EQ(b.Status(), 0x00);
  EXPECT_FALSE(b.nb.FlashPart().Selected());
}

TEST(EcDevice, FinalCommandPowersOffUntilPowerOnRestoresThePowerOnValues) {
  Bench b;
  const nlohmann::json power_on_state = b.nb.Ec().SaveState();
  const std::vector<uint8_t> cells = Pattern(7);
  b.SetCells(cells);
  b.Command({0xDC, 0x95});
  b.delay.Wait(1);
  EXPECT_TRUE(b.nb.PoweredOff());
  EXPECT_TRUE(b.nb.Ec().ShutDown());
  EXPECT_EQ(b.nb.Ec().SaveState()["shutdown"], true);
  // The firmware has stopped: a command is never taken, nothing is answered.
  b.Command({0x93});
  b.delay.Wait(100);
  EXPECT_EQ(b.Status(), kestravo::IBF);

  b.nb.PowerOn();
  EXPECT_FALSE(b.nb.PoweredOff());
  EXPECT_EQ(b.nb.Ec().SaveState(), power_on_state);
  EXPECT_FALSE(b.nb.Ec().InFlashUpdateMode());
  EXPECT_EQ(b.Cells(), cells);
  char version[17];
  ASSERT_TRUE(kestravo::EcReadFirmwareVersion(b.hw, version));
  EXPECT_EQ(std::string(version), b.nb.GetProfile().version);
}

TEST(EcDevice, StuckIbfBeginsWithFlashUpdateMode) {
  sim::Profile profile;
  profile.faults.ibf_stuck = true;
  Bench b{profile};
  char version[17];
  ASSERT_TRUE(kestravo::EcReadFirmwareVersion(b.hw, version));
  EXPECT_EQ(std::string(version), profile.version);
  b.Command({0xDC, 0xFE});
  b.delay.Wait(1000);
  EXPECT_EQ(b.Status(), kestravo::IBF);
  EXPECT_TRUE(b.nb.Ec().InFlashUpdateMode());
}

TEST(EcDevice, SilentEcTakesBytesButNeverAnswers) {
  sim::Profile profile;
  profile.faults.ec_silent = true;
  Bench b{profile};
  b.Command({0x93});
  EXPECT_LT(b.IbfHeldUs(), 10u);
  b.delay.Wait(10);
  EXPECT_EQ(b.Status(), 0x00);
  b.Command({0xDC, 0x04});
  b.delay.Wait(10);
  EXPECT_EQ(b.Status(), 0x00);
  EXPECT_TRUE(b.nb.Ec().InFlashUpdateMode());
}

TEST(EcDevice, PortsAreReachedOnlyWhileTheLpcBridgeDecodesThem) {
  Bench b;
  PortIo& io = b.nb.Io();
  io.Out32(0xCF8, 0x8000F880u);
  io.Out32(0xCFC, 0x04000000u);  // LPC_EN: the keyboard controller only
  EXPECT_EQ(io.In8(kestravo::EC_SC), 0xFF);
  io.Out8(kestravo::EC_SC, 0x93);
  io.Out32(0xCFC, 0x0C000000u);  // the EC's pair back on
  b.delay.Wait(1);
  EXPECT_EQ(b.Status(), 0x00);  // the command never reached the EC
}

// Moves a notebook's EC and flash part, cells and clock into a fresh one, through JSON
// text as state.json keeps them.
void Transplant(Bench& from, Bench& to) {
  to.nb.Clock().Set(from.Now());
  std::memcpy(to.nb.Flash().Data(), from.nb.Flash().Data(), kBlock);
  to.nb.FlashPart().LoadState(nlohmann::json::parse(from.nb.FlashPart().SaveState().dump()));
  to.nb.Ec().LoadState(nlohmann::json::parse(from.nb.Ec().SaveState().dump()));
}

TEST(EcDevice, SavedStateResumesAnAnswerUnderWay) {
  sim::Profile profile;
  profile.version = "AB12";
  Bench first{profile};
  first.Command({0xDC, 0x93});
  EXPECT_EQ(EcReadData(first.hw), 'A');
  EXPECT_EQ(EcReadData(first.hw), 'B');
  EXPECT_EQ(first.nb.Ec().SaveState()["mode"], "flash-update");
  Bench second{profile};
  Transplant(first, second);
  EXPECT_TRUE(second.nb.Ec().InFlashUpdateMode());
  std::string rest;
  for (int i = 0; i < 3; ++i) rest.push_back(static_cast<char>(EcReadData(second.hw)));
  EXPECT_EQ(rest, "12$");
}

TEST(EcDevice, SavedStateResumesAProgrammingTransfer) {
  struct Case {
    const char* preset;
    uint8_t opcode;
  };
  // 1001 bytes: AAI under way, or a page half clocked with chip select held.
  const Case cases[] = {{"sst", 0xAD}, {"generic", 0x02}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    const std::vector<uint8_t> data = Pattern(8);
    Bench first{Preset(c.preset)};
    first.Command({0xDC, 0x01, 0xD8, 0x00, 0x00, 0x00, 0x02, c.opcode, 0x00, 0x00, 0x00});
    for (uint32_t i = 0; i < 1001; ++i) ASSERT_TRUE(EcWriteData(first.hw, data[i]));
    Bench second{Preset(c.preset)};
    Transplant(first, second);
    for (uint32_t i = 1001; i < kBlock; ++i) ASSERT_TRUE(EcWriteData(second.hw, data[i]));
    ASSERT_TRUE(EcWriteCommand(second.hw, 0xFE));
    EXPECT_EQ(second.Cells(), data);
    EXPECT_FALSE(second.nb.FlashPart().InAai());
  }
}

}  // namespace

// The EC stood on a bare bus with its peers handed in, no notebook around it: the decoder
// gates its ports, the firmware reaches the part it was given, and EC_CMD_FINAL switches
// the latch it was given, once the firmware has taken the byte.
TEST(EcDevice, StandsOnABareBusWithTheDecoderPartAndLatchItIsHanded) {
  struct Gate : sim::IoDecoder {
    bool Decodes(uint16_t port) const override { return open && (port == 0x62 || port == 0x66); }
    void Open() {
      open = true;
      DecodeChanged();
    }
    bool open = false;
  } gate;
  struct Latch : sim::PowerLatch {
    void SwitchOff() override { ++switched_off; }
    int switched_off = 0;
  } latch;
  sim::Profile profile;
  profile.flash.maker = 0x5A;  // not the preset's maker: the answer must come from this part
  sim::VirtualClock clock;
  sim::Bus bus(clock);
  sim::FlashStorage cells;
  sim::SpiFlashPart part(clock, cells, profile);
  sim::EcDevice ec(bus, clock, gate, part, latch, profile);
  part.PowerOn();
  ec.PowerOn();
  auto wait_ibf_clear = [&] {
    for (int i = 0; i < 1000 && (bus.In8(0x66) & 0x02) != 0; ++i) {
    }
  };

  bus.Out8(0x66, 0x95);  // not decoded: never reaches the EC
  clock.Advance(100);
  EXPECT_EQ(bus.In8(0x66), 0xFF);
  EXPECT_EQ(latch.switched_off, 0);
  EXPECT_FALSE(ec.ShutDown());

  gate.Open();
  EXPECT_EQ(bus.In8(0x66), 0x00);
  bus.Out8(0x66, 0xDC);
  wait_ibf_clear();
  EXPECT_TRUE(ec.InFlashUpdateMode());
  bus.Out8(0x66, 0x04);
  for (int i = 0; i < 1000 && (bus.In8(0x66) & 0x01) == 0; ++i) {
  }
  EXPECT_EQ(bus.In8(0x62), 0x5A);

  bus.Out8(0x66, 0x95);
  EXPECT_EQ(latch.switched_off, 0);
  clock.Advance(sim::EcDevice::kTakeUs);
  EXPECT_EQ(latch.switched_off, 1);
  EXPECT_TRUE(ec.ShutDown());
}
