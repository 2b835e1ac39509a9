// The super-I/O configuration pair and the SPI bridge's registers, driven through the ports
// behind the LPC decode, with the flash part's state as the witness of what the bridge did.
#include "sim/super_io.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <vector>

#include "common/pci_config.h"
#include "flash/spi_bridge.h"
#include "platform/sim_services.h"
#include "sim/notebook.h"
#include "sim/profile.h"
#include "sim/spi_flash_part.h"

namespace {

struct Pair {
  uint16_t index;
  uint16_t data;
};

void ConfigWrite(PortIo& io, Pair pair, uint8_t reg, uint8_t value) {
  io.Out8(pair.index, reg);
  io.Out8(pair.data, value);
}

uint8_t ConfigRead(PortIo& io, Pair pair, uint8_t reg) {
  io.Out8(pair.index, reg);
  return io.In8(pair.data);
}

// Logical device 0x0F active with its base at base.
void PlaceBridge(PortIo& io, Pair pair, uint16_t base) {
  ConfigWrite(io, pair, 0x07, 0x0F);
  ConfigWrite(io, pair, 0x60, static_cast<uint8_t>(base >> 8));
  ConfigWrite(io, pair, 0x61, static_cast<uint8_t>(base));
  ConfigWrite(io, pair, 0x30, 0x01);
}

TEST(SuperIo, ConfigurationPairAnswersOnlyBehindItsLpcDecode) {
  struct Case {
    bool alt;
    Pair pair;
  };
  for (const Case c : {Case{false, {0x2E, 0x2F}}, Case{true, {0x3322, 0x3323}}}) {
    SCOPED_TRACE(c.alt ? "alternative" : "standard");
    sim::Profile profile;
    profile.superio_alt = c.alt;
    sim::Notebook nb{profile};
    PortIo& io = nb.Io();
    sim::SuperIo& chip = nb.SuperIoChip();

    EXPECT_EQ(io.In8(c.pair.index), 0xFF);
    ConfigWrite(io, c.pair, 0x07, 0x0F);
    EXPECT_EQ(chip.Ldn(), 0x00) << "an undecoded write must not reach the chip";

    kestravo::LpcDecodeOpen(io);
    EXPECT_EQ(io.In8(c.pair.index), 0x00) << "the index latch powers on 0";
    ConfigWrite(io, c.pair, 0x07, 0x0F);
    EXPECT_EQ(io.In8(c.pair.index), 0x07);
    EXPECT_EQ(ConfigRead(io, c.pair, 0x07), 0x0F);
    ConfigWrite(io, c.pair, 0x60, 0x12);
    ConfigWrite(io, c.pair, 0x61, 0x34);
    ConfigWrite(io, c.pair, 0x07, 0x05);
    ConfigWrite(io, c.pair, 0x30, 0x01);
    EXPECT_EQ(ConfigRead(io, c.pair, 0x60), 0x00) << "each logical device has its own";
    EXPECT_EQ(chip.Base(0x0F), 0x1234);
    EXPECT_FALSE(chip.Active(0x0F));
    EXPECT_TRUE(chip.Active(0x05));
    EXPECT_EQ(ConfigRead(io, c.pair, 0x55), 0x00);
    if (c.alt) {
      EXPECT_EQ(io.In8(0x2E), 0xFF) << "nothing at 0x2E on this notebook";
    }
  }
}

TEST(SuperIo, BridgeRegistersFollowActivateBaseAndTheLpcDecode) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  const Pair pair{0x2E, 0x2F};
  kestravo::LpcDecodeOpen(io);
  ConfigWrite(io, pair, 0x07, 0x0F);
  ConfigWrite(io, pair, 0x60, 0x03);
  ConfigWrite(io, pair, 0x61, 0xF0);
  io.Out8(0x3F2, 0x5A);
  EXPECT_EQ(io.In8(0x3F2), 0xFF) << "inactive: nothing at the base";
  ConfigWrite(io, pair, 0x30, 0x01);
  io.Out8(0x3F2, 0x5A);
  EXPECT_EQ(io.In8(0x3F2), 0x5A);
  EXPECT_EQ(nb.SuperIoChip().BridgeMappedAt(), 0x3F0);

  // Moved to 0x4F0 inside a generic range opened for it.
  PciWrite32(io, PciConfigAddress(0, 0x1F, 0, 0x84), 0x000404F1u);
  ConfigWrite(io, pair, 0x60, 0x04);
  EXPECT_EQ(io.In8(0x4F2), 0x5A);
  EXPECT_EQ(io.In8(0x3F2), 0xFF);
  ConfigWrite(io, pair, 0x60, 0x03);
  EXPECT_EQ(io.In8(0x3F2), 0x5A);

  // The floppy range switched off hides the bridge although it is mapped.
  PciWrite32(io, PciConfigAddress(0, 0x1F, 0, 0x80), 0x34070000u);
  EXPECT_EQ(io.In8(0x3F2), 0xFF);
  EXPECT_EQ(nb.SuperIoChip().BridgeMappedAt(), 0x3F0);
}

TEST(SuperIo, RegisterFourDrivesTheSpiBusOnlyInItsSelectedMode) {
  sim::Profile profile;
  ASSERT_TRUE(sim::ApplyFlashPreset(profile.flash, "generic"));  // JEDEC EF 30 10
  sim::Notebook nb{profile};
  PortIo& io = nb.Io();
  sim::SpiFlashPart& part = nb.FlashPart();
  kestravo::LpcDecodeOpen(io);
  PlaceBridge(io, {0x2E, 0x2F}, 0x3F0);

  // Registers 0-3 at their power-on 0: register 4 does nothing.
  io.Out8(0x3F1, 0xFD);
  io.Out8(0x3F4, 0x9F);
  EXPECT_FALSE(part.Selected());
  EXPECT_EQ(io.In8(0x3F4), 0xFF);

  io.Out8(0x3F3, 0x0F);
  io.Out8(0x3F2, 0xFF);
  io.Out8(0x3F0, 0x00);
  io.Out8(0x3F4, 0x9F);  // the first byte since power-on is an opcode
  EXPECT_TRUE(part.Selected());
  EXPECT_EQ(io.In8(0x3F4), 0xEF);
  io.Out8(0x3F4, 0x9F);  // not a new opcode: it clocks out the RDID's second byte
  EXPECT_EQ(io.In8(0x3F4), 0x10);
  EXPECT_EQ(io.In8(0x3F4), 0xFF) << "RDID has only three bytes";

  io.Out8(0x3F1, 0xFE);
  io.Out8(0x3F4, 0x01);
  EXPECT_TRUE(part.Selected()) << "only 0x00 closes";
  EXPECT_EQ(io.In8(0x3F4), 0xFF) << "no answers in close selection";
  io.Out8(0x3F4, 0x00);
  EXPECT_FALSE(part.Selected());

  io.Out8(0x3F1, 0xFD);
  EXPECT_EQ(io.In8(0x3F4), 0xFF) << "no transaction is open after a close";
  EXPECT_FALSE(part.Selected());
  io.Out8(0x3F4, 0x9F);
  EXPECT_EQ(io.In8(0x3F4), 0xEF);
  EXPECT_EQ(io.In8(0x3F4), 0x30);
  EXPECT_EQ(io.In8(0x3F4), 0x10);

  // Any other latch value turns register 4 off again, mid-transaction.
  io.Out8(0x3F2, 0x00);
  EXPECT_EQ(io.In8(0x3F4), 0xFF);
  io.Out8(0x3F1, 0xFE);
  io.Out8(0x3F4, 0x00);
  EXPECT_TRUE(part.Selected());
}

TEST(SuperIo, StateKeepsThePairTheLogicalDevicesAndTheBridge) {
  sim::Profile profile;
  profile.superio_alt = true;
  sim::Notebook a{profile};
  kestravo::LpcDecodeOpen(a.Io());
  PlaceBridge(a.Io(), {0x3322, 0x3323}, 0x3F0);
  a.Io().Out8(0x3F3, 0x0F);
  a.Io().Out8(0x3F1, 0xFD);
  const nlohmann::json saved = a.SuperIoChip().SaveState();
  EXPECT_EQ(saved["pair"], "alternative");
  EXPECT_EQ(saved["logical_devices"]["0x0f"]["base"], "0x03f0");
  EXPECT_EQ(saved["logical_devices"]["0x0f"]["activate"], 1);
  EXPECT_EQ(saved["bridge"]["regs"][3], "0x0f");

  sim::Notebook b{profile};
  kestravo::LpcDecodeOpen(b.Io());
  b.SuperIoChip().LoadState(saved);
  EXPECT_EQ(b.SuperIoChip().Ldn(), 0x0F);
  EXPECT_EQ(b.SuperIoChip().BridgeMappedAt(), 0x3F0);
  EXPECT_EQ(b.Io().In8(0x3F3), 0x0F);
  EXPECT_EQ(b.Io().In8(0x3F1), 0xFD);

  b.PowerOn();
  EXPECT_EQ(b.SuperIoChip().BridgeMappedAt(), 0);
  EXPECT_FALSE(b.SuperIoChip().Active(0x0F));
}

// A notebook with the bridge at 0x3F0, driven through the program's bridge routines.
struct GlitchBench {
  explicit GlitchBench(const std::string& fault) : nb(Profile(fault)), delay(nb) {
    kestravo::LpcDecodeOpen(nb.Io());
    kestravo::SpiBridgeConfigure(hw, kestravo::SIO_LDN_SPI_BRIDGE);
  }
  static sim::Profile Profile(const std::string& fault) {
    sim::Profile profile;
    EXPECT_TRUE(sim::ApplyFlashPreset(profile.flash, "direct"));
    EXPECT_TRUE(sim::ParseFault(profile.faults, fault));
    return profile;
  }
  // WREN, then a page program of one byte, closed by the RDSR that follows it.
  void ProgramByte(uint16_t address, uint8_t data) {
    kestravo::SpiBegin(hw, kestravo::WREN);
    kestravo::SpiBegin(hw, kestravo::SPI_PAGE_PROGRAM);
    for (uint8_t x : {uint8_t{0x00}, static_cast<uint8_t>(address >> 8),
                      static_cast<uint8_t>(address), data})
      kestravo::BridgeWrite(hw, kestravo::BRIDGE_REG_DATA, x);
    kestravo::SpiBegin(hw, kestravo::RDSR);
  }
  uint8_t Status() {
    kestravo::SpiBegin(hw, kestravo::RDSR);
    return kestravo::BridgeRead(hw, kestravo::BRIDGE_REG_DATA);
  }
  uint64_t Now() { return nb.Clock().NowUs(); }

  sim::Notebook nb;
  platform::SimDelay delay;
  Hardware hw{nb.Io(), delay};
};

// bridge-glitch=2:10: the bridge's second page program is carried, then for 10 ms register
// 4 reads 0x00 and nothing reaches the part; then the bridge works again, and the glitch
// does not come back before the next power-on.
TEST(SuperIo, BridgeGlitchLosesThePartForItsTimeAfterTheNthPageProgram) {
  GlitchBench b("bridge-glitch=2:10");
  sim::SpiFlashPart& part = b.nb.FlashPart();
  sim::SuperIo& chip = b.nb.SuperIoChip();
  b.ProgramByte(0x1000, 0x11);
  b.delay.Wait(1);
  EXPECT_FALSE(chip.BridgeGlitching());
  b.ProgramByte(0x1001, 0x22);
  // The close that started the program came before register 1's byte selection and the
  // RDSR opcode.
  const uint64_t glitch_start_us = b.Now() - 2;
  EXPECT_EQ(b.nb.Flash().Read(0x1001), 0x22) << "the second program reached the part";
  EXPECT_TRUE(chip.BridgeGlitching());
  EXPECT_EQ(chip.PageProgramsCarried(), 2u);

  EXPECT_EQ(kestravo::BridgeRead(b.hw, kestravo::BRIDGE_REG_DATA), 0x00);
  b.delay.Wait(1);  // the part is idle again, but the bridge does not reach it
  EXPECT_EQ(b.Status(), 0x00);
  kestravo::SpiBegin(b.hw, kestravo::WREN);
  kestravo::SpiBegin(b.hw, kestravo::SPI_READ);
  EXPECT_FALSE(part.Selected());
  EXPECT_FALSE(part.WriteEnabled());
  b.ProgramByte(0x1002, 0x33);
  EXPECT_EQ(b.nb.Flash().Read(0x1002), 0xFF);

  b.nb.Clock().Advance(glitch_start_us + 10'000 - 1 - b.Now());
  EXPECT_TRUE(chip.BridgeGlitching());
  b.nb.Clock().Advance(1);
  EXPECT_FALSE(chip.BridgeGlitching());
  EXPECT_EQ(b.Status(), 0x00);
  kestravo::SpiBegin(b.hw, kestravo::WREN);
  EXPECT_EQ(b.Status(), kestravo::WEL);
  for (uint16_t a = 0x1003; a < 0x1006; ++a) {
    b.ProgramByte(a, 0x44);
    b.delay.Wait(1);
    EXPECT_FALSE(chip.BridgeGlitching()) << "once per power-on";
    EXPECT_EQ(b.nb.Flash().Read(a), 0x44);
  }

  b.nb.PowerOn();
  EXPECT_EQ(chip.PageProgramsCarried(), 0u);
  kestravo::LpcDecodeOpen(b.nb.Io());
  kestravo::SpiBridgeConfigure(b.hw, kestravo::SIO_LDN_SPI_BRIDGE);
  b.ProgramByte(0x2000, 0x55);
  b.delay.Wait(1);
  b.ProgramByte(0x2001, 0x66);
  EXPECT_EQ(chip.PageProgramsCarried(), 2u);
  EXPECT_EQ(b.nb.Flash().Read(0x2001), 0x66);
  EXPECT_TRUE(chip.BridgeGlitching()) << "a new power-on, a new glitch";
}

TEST(SuperIo, BridgeGlitchUnderWaySurvivesTheNotebookState) {
  GlitchBench a("bridge-glitch=1:5");
  a.ProgramByte(0x3000, 0x12);
  ASSERT_TRUE(a.nb.SuperIoChip().BridgeGlitching());
  const nlohmann::json saved = nlohmann::json::parse(a.nb.SuperIoChip().SaveState().dump());
  EXPECT_EQ(saved["glitch"]["page_programs"], 1);
  EXPECT_EQ(saved["glitch"]["done"], true);

  GlitchBench b("bridge-glitch=1:5");
  b.nb.Clock().Set(a.Now());
  b.nb.SuperIoChip().LoadState(saved);
  EXPECT_TRUE(b.nb.SuperIoChip().BridgeGlitching());
  EXPECT_EQ(kestravo::BridgeRead(b.hw, kestravo::BRIDGE_REG_DATA), 0x00);
  b.delay.Wait(5);
  EXPECT_FALSE(b.nb.SuperIoChip().BridgeGlitching());
  b.ProgramByte(0x3001, 0x34);
  b.delay.Wait(1);
  EXPECT_FALSE(b.nb.SuperIoChip().BridgeGlitching()) << "the restored glitch was this power-on's";
  EXPECT_EQ(b.nb.Flash().Read(0x3001), 0x34);
}

TEST(SuperIo, BridgeGlitchFaultIsParsedAndKeptInTheProfile) {
  struct Case {
    std::string text;
    bool valid;
    uint32_t after, ms;
  };
  const std::vector<Case> cases = {
      {"bridge-glitch=3:10", true, 3, 10},
      {"bridge-glitch=0x100:1", true, 256, 1},
      {"bridge-glitch=3", false, 0, 0},
      {"bridge-glitch=0:10", false, 0, 0},
      {"bridge-glitch=3:0", false, 0, 0},
      {"bridge-glitch=:10", false, 0, 0},
      {"bridge-glitch=3:", false, 0, 0},
      {"bridge-glitch=3:1x", false, 0, 0},
      {"bridge-glitch=3:10:2", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sim::Faults faults;
    EXPECT_EQ(sim::ParseFault(faults, c.text), c.valid);
    EXPECT_EQ(faults.bridge_glitch_after, c.after);
    EXPECT_EQ(faults.bridge_glitch_ms, c.ms);
  }

  sim::Profile profile;
  ASSERT_TRUE(sim::ParseFault(profile.faults, "bridge-glitch=7:12"));
  sim::Profile back;
  std::string error;
  ASSERT_TRUE(sim::ProfileFromJson(sim::ProfileToJson(profile), back, &error)) << error;
  EXPECT_EQ(back.faults.bridge_glitch_after, 7u);
  EXPECT_EQ(back.faults.bridge_glitch_ms, 12u);
  ASSERT_TRUE(sim::ProfileFromJson(sim::ProfileToJson(sim::Profile{}), back, &error)) << error;
  EXPECT_EQ(back.faults.bridge_glitch_after, 0u) << "no glitch unless asked for";
}

// Register 4 read as a run (the bus's In8Repeated) gives what its reads give one by one,
// each at its own moment, and leaves the bridge, the part, the clock and the count of
// cycles as they leave them, with ticks of the clock falling due inside the run: a read's
// data across the top of the part and over the byte the verify fault inverts; a glitch
// over at the run's first read, at its second, or inside the run; latches set to close; a
// fast read whose run begins with its dummy byte.
TEST(SuperIo, ARunOfReadsOfRegisterFourIsItsReadsOneByOne) {
  struct Case {
    const char* name;
    uint8_t opcode;
    uint64_t glitch_left_us;  // the glitch ends this long after the run begins (0: none)
    bool carrying;
    uint8_t first;  // the run's first byte: the cell at 0xF000 (0x5A), the glitch's, none
  };
  const Case cases[] = {
      {"a read's data", sim::SpiFlashPart::READ, 0, true, 0x5A},
      {"a glitch over at the first read", sim::SpiFlashPart::READ, 1, true, 0x5A},
      {"a glitch over at the second read", sim::SpiFlashPart::READ, 2, true, 0x00},
      {"a glitch over inside the run", sim::SpiFlashPart::READ, 3000, true, 0x00},
      {"latches set to close", sim::SpiFlashPart::READ, 0, false, 0xFF},
      {"a fast read from its dummy byte", sim::SpiFlashPart::FAST_READ, 0, true, 0xFF},
  };
  struct Read {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x8100);
    std::vector<uint64_t> ticks_us;
    uint64_t now_us = 0;
    uint64_t accesses = 0;
    nlohmann::json bridge, part;
  };
  const auto read = [](const Case& c, bool as_run) {
    Read r;
    GlitchBench b("verify-fail=1");
    for (uint32_t a = 0; a < sim::FlashStorage::kSize; ++a)
      b.nb.Flash().Write(a, static_cast<uint8_t>(0x5A ^ (a * 7)));
    b.nb.Clock().AddListener([&r](uint64_t now_us) { r.ticks_us.push_back(now_us); }, 1000);
    kestravo::SpiBegin(b.hw, c.opcode);
    for (uint8_t x : {uint8_t{0x00}, uint8_t{0xF0}, uint8_t{0x00}})
      kestravo::BridgeWrite(b.hw, kestravo::BRIDGE_REG_DATA, x);
    if (c.glitch_left_us != 0) {
      nlohmann::json state = b.nb.SuperIoChip().SaveState();
      state["glitch"]["until_us"] = b.Now() + c.glitch_left_us;
      EXPECT_TRUE(b.nb.SuperIoChip().LoadState(state));
    }
    if (!c.carrying)
      kestravo::BridgeWrite(b.hw, kestravo::BRIDGE_REG_SELECT, kestravo::BRIDGE_SELECT_CLOSE);
    PortIo& io = b.nb.Io();
    constexpr uint16_t kData = kestravo::BRIDGE_BASE + kestravo::BRIDGE_REG_DATA;
    if (as_run) {
      io.In8Repeated(kData, r.bytes.data(), r.bytes.size());
    } else {
      io.PortIo::In8Repeated(kData, r.bytes.data(), r.bytes.size());
    }
    r.now_us = b.Now();
    r.accesses = b.nb.RawBus().Accesses();
    r.bridge = b.nb.SuperIoChip().SaveState();
    r.part = b.nb.FlashPart().SaveState();
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read one_by_one = read(c, false);
    const Read as_run = read(c, true);
    EXPECT_EQ(one_by_one.bytes[0], c.first);
    EXPECT_EQ(as_run.bytes, one_by_one.bytes);
    EXPECT_EQ(as_run.ticks_us, one_by_one.ticks_us);
    EXPECT_EQ(as_run.now_us, one_by_one.now_us);
    EXPECT_EQ(as_run.accesses, one_by_one.accesses);
    EXPECT_EQ(as_run.bridge, one_by_one.bridge);
    EXPECT_EQ(as_run.part, one_by_one.part);
    EXPECT_GE(one_by_one.ticks_us.size(), 30u) << "the run has ticks inside it";
  }
}

}  // namespace
