// The chipset's LPC bridge at 00:1F.0 as software reaches it through configuration
// mechanism #1: its decode registers, what they let through to the LPC bus, and PMBASE.
#include "sim/lpc_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/pci_config.h"
#include "flash/spi_bridge.h"
#include "sim/notebook.h"
#include "sim/pm_io_block.h"
#include "tests/support/recording_port_io.h"

namespace {

using test_support::PortAccess;

uint32_t LpcConfig(PortIo& io, uint8_t reg) {
  return PciRead32(io, PciConfigAddress(0, 0x1F, 0, reg));
}

TEST(LpcBridge, PowerOnLeavesOnlyTheEcAndKeyboardControllerDecoded) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  EXPECT_EQ(LpcConfig(io, 0x00), 0x28158086u);
  EXPECT_EQ(LpcConfig(io, 0x08) >> 8, 0x060100u);  // ISA bridge
  EXPECT_EQ(LpcConfig(io, 0x40), 0x00000401u);
  EXPECT_EQ(LpcConfig(io, 0x80), 0x0C000000u);
  EXPECT_EQ(LpcConfig(io, 0x84), 0x000C0000u);

  const sim::LpcBridge& lpc = nb.Lpc();
  for (int port : {0x60, 0x62, 0x64, 0x66}) EXPECT_TRUE(lpc.Decodes(static_cast<uint16_t>(port))) << port;
  for (int port : {0x2E, 0x2F, 0x4E, 0x3F0, 0x3F4, 0x3F8, 0x378, 0x3322, 0x0000})
    EXPECT_FALSE(lpc.Decodes(static_cast<uint16_t>(port))) << port;
}

TEST(LpcBridge, LpcDecodeOpenEnablesEveryRangeAndKeepsTheGenericMask) {
  sim::Notebook nb{sim::Profile{}};
  test_support::RecordingPortIo io(nb.Io());
  // Firmware could have left another mask: the word write must not touch it.
  PciWrite32(io, PciConfigAddress(0, 0x1F, 0, 0x84), 0x00340000u);
  io.Clear();

  kestravo::LpcDecodeOpen(io);
  EXPECT_EQ(io.Log(), (std::vector<PortAccess>{{true, 4, 0xCF8, 0x8000F880u},
                                               {true, 4, 0xCFC, 0xFFFF0000u},
                                               {true, 4, 0xCF8, 0x8000F884u},
                                               {true, 2, 0xCFC, 0x3321u}}));
  const sim::LpcBridge& lpc = nb.Lpc();
  EXPECT_EQ(lpc.IoDec(), 0x0000);
  EXPECT_EQ(lpc.LpcEn(), 0x3F0F) << "reserved enable bits read 0";
  EXPECT_EQ(lpc.Gen1Dec(), 0x00343321u & 0x00FCFFFDu);

  struct Case {
    uint16_t port;
    bool decoded;
  };
  // Selectors 0 put COMA and COMB both at 0x3F8. Mask 0x34 ignores address bits 2, 4 and 5 within the window at 0x3320.
  const Case cases[] = {
      {0x2E, true},    {0x2F, true},    {0x4E, true},    {0x4F, true},    {0x60, true},
      {0x62, true},    {0x3F0, true},   {0x3F4, true},   {0x3F5, true},   {0x3F6, false},
      {0x3F7, true},   {0x3F8, true},   {0x3FF, true},   {0x2F8, false},  {0x378, true},
      {0x77A, true},   {0x200, true},   {0x20F, true},   {0x210, false},  {0x3320, true},
      {0x3322, true},  {0x3323, true},  {0x3324, true},  {0x3338, false}, {0x3334, true},
      {0x3328, false}, {0x3360, false}, {0x1320, false}, {0x0080, false},
  };
  for (const Case& c : cases) EXPECT_EQ(lpc.Decodes(c.port), c.decoded) << std::hex << c.port;
}

TEST(LpcBridge, RangeSelectorsAndGenericMaskChooseTheDecodedPorts) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  const sim::LpcBridge& lpc = nb.Lpc();
  // COMA at 0x2E8 (5), COMB at 0x220 (2), LPT at 0x3BC (2), floppy at 0x370; all enabled.
  PciWrite32(io, PciConfigAddress(0, 0x1F, 0, 0x80), 0x000F1225u);
  EXPECT_EQ(LpcConfig(io, 0x80), 0x000F1225u);
  EXPECT_TRUE(lpc.Decodes(0x2EF));
  EXPECT_FALSE(lpc.Decodes(0x3F8));
  EXPECT_TRUE(lpc.Decodes(0x227));
  EXPECT_TRUE(lpc.Decodes(0x3BE));
  EXPECT_FALSE(lpc.Decodes(0x378));
  EXPECT_TRUE(lpc.Decodes(0x375));
  EXPECT_TRUE(lpc.Decodes(0x377));
  EXPECT_FALSE(lpc.Decodes(0x3F0));
  EXPECT_FALSE(lpc.Decodes(0x60)) << "KBC was switched off";

  // Byte writes reach one lane each: enable generic range 1 at 0x4F0, mask 0 (4 ports).
  PciWrite16(io, PciConfigAddress(0, 0x1F, 0, 0x86), 0x0000);
  PciWrite16(io, PciConfigAddress(0, 0x1F, 0, 0x84), 0x04F1);
  EXPECT_EQ(LpcConfig(io, 0x84), 0x000004F1u);
  EXPECT_TRUE(lpc.Decodes(0x4F3));
  EXPECT_FALSE(lpc.Decodes(0x4F4));
}

TEST(LpcBridge, PmbaseWriteMovesThePowerManagementBlock) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  EXPECT_EQ(nb.Pm().Base(), 0x0400);
  PciWrite32(io, PciConfigAddress(0, 0x1F, 0, 0x40), 0xFFFF0500u);
  EXPECT_EQ(LpcConfig(io, 0x40), 0x00000501u) << "bits 15:7 only; bit 0 reads 1";
  EXPECT_EQ(nb.Lpc().PmBase(), 0x0500);
  EXPECT_EQ(nb.Pm().Base(), 0x0500);
}

TEST(LpcBridge, AbsentBridgeReadsAllOnesAndKeepsItsPowerOnDecode) {
  sim::Profile profile;
  profile.absent.insert("lpc");
  sim::Notebook nb{profile};
  PortIo& io = nb.Io();
  EXPECT_EQ(LpcConfig(io, 0x00), 0xFFFFFFFFu);
  kestravo::LpcDecodeOpen(io);
  EXPECT_EQ(LpcConfig(io, 0x80), 0xFFFFFFFFu);
  EXPECT_FALSE(nb.Lpc().Decodes(0x2E));
  EXPECT_TRUE(nb.Lpc().Decodes(0x62));
  EXPECT_EQ(io.In8(0x2E), 0xFF);
}

TEST(LpcBridge, StateRoundTripsAndPowerOnRestoresTheFirmwareValues) {
  sim::Notebook a{sim::Profile{}};
  kestravo::LpcDecodeOpen(a.Io());
  const nlohmann::json saved = a.Lpc().SaveState();
  EXPECT_EQ(saved["lpc_en"], "0x3f0f");
  EXPECT_EQ(saved["gen1_dec"], "0x000c3321");
  EXPECT_EQ(saved["pmbase"], "0x00000401");

  sim::Notebook b{sim::Profile{}};
  b.Lpc().LoadState(saved);
  EXPECT_EQ(LpcConfig(b.Io(), 0x80), 0x3F0F0000u);
  EXPECT_EQ(LpcConfig(b.Io(), 0x84), 0x000C3321u);
  b.Lpc().LoadState({{"lpc_en", 0x1000}});  // plain numbers are taken too
  EXPECT_EQ(b.Lpc().LpcEn(), 0x1000);

  b.PowerOn();
  EXPECT_EQ(LpcConfig(b.Io(), 0x80), 0x0C000000u);
  EXPECT_EQ(LpcConfig(b.Io(), 0x84), 0x000C0000u);
}

// The bus keeps the bridge's answers in its port table: whichever way the decode
// registers change, the next cycle must see the new decode. Seen here through the EC's
// command port 0x66 (MC_LPC_EN), which reads the EC's status when decoded and all ones
// when not.
TEST(LpcBridge, EveryChangeOfTheDecodeCountsFromTheNextCycle) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  sim::LpcBridge& lpc = nb.Lpc();
  struct Step {
    const char* what;
    std::function<void()> change;
    bool decoded;
  };
  const uint16_t kbc_only = sim::LpcBridge::KBC_LPC_EN;
  const uint16_t kbc_and_mc = sim::LpcBridge::KBC_LPC_EN | sim::LpcBridge::MC_LPC_EN;
  const Step steps[] = {
      {"power-on", [] {}, true},
      {"LPC_EN word written", [&] { PciWrite16(io, PciConfigAddress(0, 0x1F, 0, 0x82), kbc_only); },
       false},
      {"LPC_IO_DEC dword written",
       [&] { PciWrite32(io, PciConfigAddress(0, 0x1F, 0, 0x80), uint32_t{kbc_and_mc} << 16); },
       true},
      {"state loaded", [&] { lpc.LoadState({{"lpc_en", kbc_only}}); }, false},
      {"power-on again", [&] { nb.PowerOn(); }, true},
      {"state loaded again", [&] { lpc.LoadState({{"lpc_en", kbc_only}}); }, false},
      {"state loaded with MC", [&] { lpc.LoadState({{"lpc_en", kbc_and_mc}}); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    (void)io.In8(0x66);  // the table stands as it was before the change
    step.change();
    EXPECT_EQ(lpc.Decodes(0x66), step.decoded);
    EXPECT_EQ(io.In8(0x66) != 0xFF, step.decoded);
  }
}

// Generic range 1 opened and closed by word writes: a device behind the bridge in its
// window is reached from the next cycle and lost again.
TEST(LpcBridge, GenericRangeWritesOpenAndCloseItsWindowOnTheBus) {
  struct Register : sim::IoDevice {
    uint32_t IoRead(uint16_t offset, unsigned) override { return 0x40u + offset; }
    void IoWrite(uint16_t, unsigned, uint32_t) override {}
  } device;
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  sim::Mapping mapping = nb.RawBus().MapIo(0x04F0, 8, device, &nb.Lpc());
  EXPECT_EQ(io.In8(0x04F2), 0xFF);

  PciWrite16(io, PciConfigAddress(0, 0x1F, 0, 0x86), 0x0000);  // mask 0: four ports
  PciWrite16(io, PciConfigAddress(0, 0x1F, 0, 0x84), 0x04F1);
  EXPECT_EQ(io.In8(0x04F2), 0x42);
  EXPECT_EQ(io.In8(0x04F3), 0x43);
  EXPECT_EQ(io.In8(0x04F4), 0xFF) << "outside the window";

  PciWrite16(io, PciConfigAddress(0, 0x1F, 0, 0x84), 0x04F0);  // enable bit off
  EXPECT_EQ(io.In8(0x04F2), 0xFF);
}

// The PMBASE write moves the block's mapping in the middle of a configuration cycle; the
// next cycle finds SMI_EN at the new base and nothing at the old one.
TEST(LpcBridge, ThePowerManagementBlockAnswersAtItsNewBaseFromTheNextCycle) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  const uint8_t smi_en_low = io.In8(0x0400 + sim::PmIoBlock::SMI_EN);
  EXPECT_NE(smi_en_low, 0xFF);
  PciWrite32(io, PciConfigAddress(0, 0x1F, 0, 0x40), 0x00000501u);
  EXPECT_EQ(io.In8(0x0500 + sim::PmIoBlock::SMI_EN), smi_en_low);
  EXPECT_EQ(io.In8(0x0400 + sim::PmIoBlock::SMI_EN), 0xFF);
}

}  // namespace
