// The super-I/O configuration pair and the SPI bridge's registers, driven through the ports
// behind the LPC decode, with the flash part's state as the witness of what the bridge did.
#include "sim/super_io.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/pci_config.h"
#include "flash/spi_bridge.h"
#include "sim/notebook.h"
#include "sim/spi_flash_part.h"

namespace {

// Port addresses of one index/data pair. The helpers below take it as an argument so that the same
// sequences work at 0x2E/0x2F and at 0x3322/0x3323.
struct Pair {
  uint16_t index;
  uint16_t data;
};

// The index latch still holds reg afterwards, which the first test reads back through the index
// port.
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
  // Register 0x07 selects the logical device that 0x60, 0x61 and 0x30 then address, so it has to
  // come first. A base write takes effect at once on an active device, so activating last keeps
  // the bridge from appearing at a half-written base. A base of 0x3F0 is split into 0x03 and 0xF0.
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
    // Tried while the decode is still closed. The result is checked on the chip object because the
    // ports read 0xFF whatever the chip holds.
    ConfigWrite(io, c.pair, 0x07, 0x0F);
    EXPECT_EQ(chip.Ldn(), 0x00) << "an undecoded write must not reach the chip";

    kestravo::LpcDecodeOpen(io);
    EXPECT_EQ(io.In8(c.pair.index), 0x00) << "the index latch powers on 0";
    ConfigWrite(io, c.pair, 0x07, 0x0F);
    EXPECT_EQ(io.In8(c.pair.index), 0x07);
    EXPECT_EQ(ConfigRead(io, c.pair, 0x07), 0x0F);
    ConfigWrite(io, c.pair, 0x60, 0x12);
    ConfigWrite(io, c.pair, 0x61, 0x34);
    // From here 0x30 and 0x60 belong to device 0x05. Device 0x0F keeps base 0x1234 and stays
    // inactive, while 0x05 becomes active with its base still 0.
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
  // Only the high byte changes, so 0x3F0 becomes 0x4F0 without a new activation. The 0x5A latched
  // in register 2 moves along with the bridge.
  ConfigWrite(io, pair, 0x60, 0x04);
  EXPECT_EQ(io.In8(0x4F2), 0x5A);
  EXPECT_EQ(io.In8(0x3F2), 0xFF);
  ConfigWrite(io, pair, 0x60, 0x03);
  EXPECT_EQ(io.In8(0x3F2), 0x5A);

  // The floppy range switched off hides the bridge although it is mapped.
  PciWrite32(io, PciConfigAddress(0, 0x1F, 0, 0x80), 0x34070000u);
  EXPECT_EQ(io.In8(0x3F2), 0xFF);
  // The mapping is the chip's own state and does not depend on whether the LPC decode lets
  // accesses through.
  EXPECT_EQ(nb.SuperIoChip().BridgeMappedAt(), 0x3F0);
}

TEST(SuperIo, RegisterFourDrivesTheSpiBusOnlyInItsSelectedMode) {
  sim::Notebook nb{sim::Profile{}};  // the SST part: JEDEC BF 25 48
  PortIo& io = nb.Io();
  sim::SpiFlashPart& part = nb.FlashPart();
  kestravo::LpcDecodeOpen(io);
  PlaceBridge(io, {0x2E, 0x2F}, 0x3F0);

  // Registers 0-3 at their power-on 0: register 4 does nothing.
  io.Out8(0x3F1, 0xFD);
  io.Out8(0x3F4, 0x9F);
  EXPECT_FALSE(part.Selected());
  EXPECT_EQ(io.In8(0x3F4), 0xFF);

  // Register 1 still holds 0xFD from above, so these three writes complete the mode in which
  // register 4 transfers bytes.
  io.Out8(0x3F3, 0x0F);
  io.Out8(0x3F2, 0xFF);
  io.Out8(0x3F0, 0x00);
  io.Out8(0x3F4, 0x9F);  // the first byte since power-on is an opcode
  EXPECT_TRUE(part.Selected());
  EXPECT_EQ(io.In8(0x3F4), 0xBF);
  io.Out8(0x3F4, 0x9F);  // not a new opcode: it clocks out the RDID's second byte
  // 0xBF went to the first read and 0x25 passed during the write, which leaves 0x48.
  EXPECT_EQ(io.In8(0x3F4), 0x48);
  EXPECT_EQ(io.In8(0x3F4), 0xFF) << "RDID has only three bytes";

  // With 0xFE in register 1, a write to register 4 no longer sends a byte to the part; the value
  // 0x00 ends the transaction.
  io.Out8(0x3F1, 0xFE);
  io.Out8(0x3F4, 0x01);
  EXPECT_TRUE(part.Selected()) << "only 0x00 closes";
  EXPECT_EQ(io.In8(0x3F4), 0xFF) << "no answers in close selection";
  io.Out8(0x3F4, 0x00);
  EXPECT_FALSE(part.Selected());

  io.Out8(0x3F1, 0xFD);
  EXPECT_EQ(io.In8(0x3F4), 0xFF) << "no transaction is open after a close";
  EXPECT_FALSE(part.Selected());
  // The close makes the next byte written an opcode again, so the ID starts over from 0xBF.
  io.Out8(0x3F4, 0x9F);
  EXPECT_EQ(io.In8(0x3F4), 0xBF);
  EXPECT_EQ(io.In8(0x3F4), 0x25);
  EXPECT_EQ(io.In8(0x3F4), 0x48);

  // Any other latch value turns register 4 off again, mid-transaction.
  io.Out8(0x3F2, 0x00);
  EXPECT_EQ(io.In8(0x3F4), 0xFF);
  // Register 2 is still 0x00, so even the closing sequence is ignored and the part stays selected.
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
  // The saved state is the chip's alone, so this notebook has to open its own decode before the
  // port reads below can reach the bridge.
  kestravo::LpcDecodeOpen(b.Io());
  b.SuperIoChip().LoadState(saved);
  EXPECT_EQ(b.SuperIoChip().Ldn(), 0x0F);
  EXPECT_EQ(b.SuperIoChip().BridgeMappedAt(), 0x3F0);
  EXPECT_EQ(b.Io().In8(0x3F3), 0x0F);
  EXPECT_EQ(b.Io().In8(0x3F1), 0xFD);

  // Power-on discards the loaded state: device 0x0F is inactive again and a mapped address of 0
  // means no bridge.
  b.PowerOn();
  EXPECT_EQ(b.SuperIoChip().BridgeMappedAt(), 0);
  EXPECT_FALSE(b.SuperIoChip().Active(0x0F));
}

}  // namespace
