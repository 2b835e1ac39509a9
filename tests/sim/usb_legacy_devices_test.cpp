#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/pci_config.h"
#include "flash/ec_host.h"
#include "platform/sim_services.h"
#include "sim/bus6_function.h"
#include "sim/ehci.h"
#include "sim/legacy_usb.h"
#include "sim/notebook.h"
#include "sim/pm_io_block.h"
#include "tests/support/image_files.h"

namespace {

using sim::EhciController;

constexpr uint32_t kEhci1Bar = 0x8000D010u;
constexpr uint32_t kEhci1Command = 0x8000D004u;
constexpr uint32_t kEhci2Bar = 0x8000E810u;
constexpr uint32_t kPmBase = 0x8000F840u;

sim::Profile WithAbsent(std::set<std::string> absent) {
  sim::Profile profile;
  profile.absent = std::move(absent);
  return profile;
}

uint32_t MemRead32(PhysMem& mem, uint32_t address) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) value |= uint32_t{mem.Read8(address + i)} << (8 * i);
  return value;
}

TEST(Ehci, ConfigurationHeaderAndCapabilityRegisters) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  for (uint32_t bar : {kEhci1Bar, kEhci2Bar}) {
    SCOPED_TRACE(bar);
    EXPECT_EQ(PciRead32(io, bar - 0x10) & 0xFFFF, 0x8086u);
    EXPECT_EQ(PciRead32(io, bar - 0x08) >> 8, 0x0C0320u);  // USB EHCI
    const uint32_t base = PciRead32(io, bar);
    EXPECT_EQ(base & 0x3FFu, 0u);  // 32-bit memory BAR, 1 KiB aligned
    EXPECT_NE(base, 0u);
    EXPECT_EQ(nb.Mem().Read8(base), 0x20);                 // CAPLENGTH
    EXPECT_EQ(MemRead32(nb.Mem(), base) >> 16, 0x0100u);   // HCIVERSION
    EXPECT_EQ(MemRead32(nb.Mem(), base + 0x64), 0x00001007u);
  }
  EXPECT_NE(PciRead32(io, kEhci1Bar), PciRead32(io, kEhci2Bar));
}

TEST(Ehci, BarSizesAtOneKibAndMovesTheRegisters) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  const uint32_t old_base = PciRead32(io, kEhci1Bar);
  PciWrite32(io, kEhci1Bar, 0xFFFFFFFFu);
  EXPECT_EQ(PciRead32(io, kEhci1Bar), 0xFFFFFC00u);

  PciWrite32(io, kEhci1Bar, 0xE0001234u);
  EXPECT_EQ(PciRead32(io, kEhci1Bar), 0xE0001000u);
  EXPECT_EQ(nb.Mem().Read8(0xE0001000u), 0x20);
  EXPECT_EQ(nb.Mem().Read8(old_base), 0xFF);  // nothing left at the old place

  // Memory Space Enable off: the registers are not decoded at all.
  PciWrite32(io, kEhci1Command, 0x00000004u);
  EXPECT_EQ(nb.Mem().Read8(0xE0001000u), 0xFF);
  PciWrite32(io, kEhci1Command, 0x00000006u);
  EXPECT_EQ(nb.Mem().Read8(0xE0001064u), 0x07);
}

// Byte writes to PORTSC of root port 1, each on a fresh controller (power-on 0x00001007:
// powered, connected, enabled, connect change pending).
TEST(Ehci, PortScBitsBehaveAsPublished) {
  struct Write {
    const char* name;
    uint32_t offset;  // from the memory base
    uint8_t value;
    uint32_t portsc;  // afterwards
  };
  const std::vector<Write> writes = {
      {"writing back what was read clears the change bit only", 0x64, 0x07, 0x00001005u},
      {"Port Enabled written as 0 disables; change bit kept", 0x64, 0x00, 0x00001003u},
      {"read-only and write-clear bits under all ones", 0x64, 0xFF, 0x000010C5u},
      {"a byte write leaves the other bytes", 0x65, 0x20, 0x00003007u},
      {"Port Power is read-only without port power control", 0x65, 0x00, 0x00001007u},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    sim::Notebook nb{sim::Profile{}};
    const uint32_t base = nb.Ehci(0).MemBase();
    nb.Mem().Write8(base + w.offset, w.value);
    EXPECT_EQ(nb.Ehci(0).PortSc(1), w.portsc);
    EXPECT_EQ(nb.Ehci(0).PortSc(2), 0x00001000u);
  }
}

TEST(Ehci, OnlyAPortResetEnablesAPortAgain) {
  sim::Notebook nb{sim::Profile{}};
  const uint32_t portsc = nb.Ehci(1).MemBase() + 0x64;
  nb.Mem().Write8(portsc, 0x00);
  EXPECT_FALSE(nb.Ehci(1).PortSc(1) & EhciController::PORTSC_PED);
  nb.Mem().Write8(portsc, 0x04);  // software cannot set Port Enabled
  EXPECT_FALSE(nb.Ehci(1).PortSc(1) & EhciController::PORTSC_PED);
  nb.Mem().Write8(portsc + 1, 0x01);  // Port Reset on
  nb.Mem().Write8(portsc + 1, 0x00);  // and off: the high-speed hub is enabled
  EXPECT_TRUE(nb.Ehci(1).PortSc(1) & EhciController::PORTSC_PED);
  // Nothing is attached to port 2, so its reset enables nothing.
  nb.Mem().Write8(portsc + 5, 0x01);
  nb.Mem().Write8(portsc + 5, 0x00);
  EXPECT_EQ(nb.Ehci(1).PortSc(2), 0x00001000u);
}

TEST(AbsentFunctions, ReadAllOnesAndDecodeNothing) {
  sim::Notebook nb{WithAbsent({"ehci1", "ehci2", "bus6", "lpc"})};
  PortIo& io = nb.Io();
  for (uint32_t address : {kEhci1Bar, kEhci2Bar, 0x800600E0u, kPmBase})
    EXPECT_EQ(PciRead32(io, address), 0xFFFFFFFFu) << std::hex << address;
  sim::Notebook present{sim::Profile{}};
  EXPECT_EQ(nb.Mem().Read8(present.Ehci(0).MemBase()), 0xFF);
  EXPECT_EQ(nb.Mem().Read8(present.Ehci(1).MemBase()), 0xFF);
  EXPECT_EQ(io.In32(0x430), 0xFFFFFFFFu);
  EXPECT_FALSE(nb.LegacyUsb().Active());
}

TEST(Bus6Function, RegisterE0ReadsBackWhatIsWritten) {
  sim::Notebook nb{sim::Profile{}};
  EXPECT_EQ(PciRead32(nb.Io(), 0x80060008u) >> 8, 0x0C0330u);
  EXPECT_EQ(PciRead32(nb.Io(), 0x800600E0u), nb.Bus6().RegE0());
  PciWrite32(nb.Io(), 0x800600E0u, 0x5A5A0F0Fu);
  EXPECT_EQ(PciRead32(nb.Io(), 0x800600E0u), 0x5A5A0F0Fu);
  PciWrite16(nb.Io(), 0x800600E2u, 0x1234);
  EXPECT_EQ(nb.Bus6().RegE0(), 0x12340F0Fu);
}

TEST(PmIoBlock, SmiEnTakesEveryWidthAndFollowsPmBase) {
  sim::Notebook nb{sim::Profile{}};
  PortIo& io = nb.Io();
  EXPECT_EQ(PciRead32(io, kPmBase), 0x00000401u);
  const uint32_t smi_en = io.In32(0x430);
  EXPECT_EQ(smi_en, nb.Pm().SmiEn());
  EXPECT_EQ(smi_en & 0x09u, 0x09u);  // GBL_SMI_EN, LEGACY_USB_EN
  EXPECT_EQ(io.In8(0x433), smi_en >> 24);
  io.Out8(0x431, 0xA5);
  EXPECT_EQ(io.In32(0x430), (smi_en & 0xFFFF00FFu) | 0x0000A500u);
  io.Out16(0x432, 0x0000);
  EXPECT_EQ(io.In32(0x430), (smi_en & 0x000000FFu) | 0x0000A500u);

  PciWrite32(io, kPmBase, 0x00000801u);
  EXPECT_EQ(nb.Pm().Base(), 0x0800);
  EXPECT_EQ(io.In8(0x430), 0xFF);
  EXPECT_EQ(io.In16(0x831), 0x00A5);

  // The ACPI timer counts at 3.579545 MHz of virtual time (the read itself takes 1 us).
  const uint32_t before = io.In32(0x808);
  nb.Clock().Advance(999);
  EXPECT_NEAR(static_cast<double>(io.In32(0x808) - before), 3579.5, 1.0);
}

TEST(LegacyUsbEmulation, ActiveWhileSmisAreEnabledAndARootPortIsEnabled) {
  struct Case {
    const char* name;
    std::set<std::string> absent;
    std::function<void(sim::Notebook&)> change;
    bool active;
  };
  auto disable_port1 = [](int i) {
    return [i](sim::Notebook& nb) { nb.Mem().Write8(nb.Ehci(i).MemBase() + 0x64, 0x03); };
  };
  const std::vector<Case> cases = {
      {"as the firmware left it", {}, [](sim::Notebook&) {}, true},
      {"LEGACY_USB_EN cleared", {}, [](sim::Notebook& nb) { nb.Io().Out8(0x430, 0x33); }, false},
      {"GBL_SMI_EN cleared", {}, [](sim::Notebook& nb) { nb.Io().Out8(0x430, 0x3A); }, false},
      {"bits 24-26 cleared only", {}, [](sim::Notebook& nb) { nb.Io().Out8(0x433, 0x08); }, true},
      {"one controller's port disabled", {}, disable_port1(0), true},
      {"both controllers' ports disabled",
       {},
       [&](sim::Notebook& nb) {
         disable_port1(0)(nb);
         disable_port1(1)(nb);
       },
       false},
      {"second controller absent, first port disabled", {"ehci2"}, disable_port1(0), false},
      {"no power-management block", {"lpc"}, [](sim::Notebook&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Notebook nb{WithAbsent(c.absent)};
    c.change(nb);
    EXPECT_EQ(nb.LegacyUsb().Active(), c.active);
    const uint64_t smis = nb.LegacyUsb().SmiCount();
    nb.Clock().Advance(5000);  // five frames in one busy wait, then five in single steps
    for (int i = 0; i < 5000; ++i) nb.Clock().Advance(1);
    EXPECT_EQ(nb.LegacyUsb().SmiCount() - smis, c.active ? 10u : 0u);
  }
}

// Whatever the phase of the host's EcReadData loop (status reads, then the data read) when
// the frame comes, the byte the SMI handler took is lost to the host: the host reads the
// EC's answers with exactly the stolen bytes missing, and never reads one of them.
TEST(LegacyUsbEmulation, AByteTheSmiTookIsNeverReadByTheHost) {
  constexpr uint32_t kReads = 3000;  // about a dozen frames
  for (uint64_t phase_us = 0; phase_us < 10; ++phase_us) {
    SCOPED_TRACE(phase_us);
    sim::Notebook nb{sim::Profile{}};
    // Neighbouring cells differ, so a missing byte shows as a skip of exactly one.
    for (uint32_t a = 0; a < sim::FlashStorage::kSize; ++a)
      nb.Flash().Write(a, static_cast<uint8_t>(0x01 + a % 0xFD));
    platform::SimDelay delay(nb);
    Hardware hw{nb.Io(), delay};
    nb.Clock().Advance(phase_us);
    const uint64_t stolen_before = nb.LegacyUsb().BytesStolen();
    for (uint8_t byte : {uint8_t{0xDC}, uint8_t{0x03}, uint8_t{0x00}})
      ASSERT_TRUE(kestravo::EcWriteCommand(hw, byte));
    uint32_t next = 0;  // the cell the host's next read should give
    uint64_t missing = 0;
    for (uint32_t i = 0; i < kReads; ++i) {
      const uint8_t byte = kestravo::EcReadData(hw);
      if (byte != nb.Flash().Read(next)) {
        ++missing;
        ++next;
        ASSERT_EQ(byte, nb.Flash().Read(next)) << "read " << i << " is no cell of the stream";
      }
      ++next;
    }
    const uint64_t stolen = nb.LegacyUsb().BytesStolen() - stolen_before;
    EXPECT_GE(stolen, 10u);
    EXPECT_EQ(missing, stolen);
  }
}

TEST(NotebookState, UsbRegistersSurviveSaveAndOpen) {
  const test_support::TempDirectory temp;
  const std::string dir = temp.Path() + "/usb_legacy_devices_state";
  std::string error;
  {
    auto nb = sim::Notebook::Create(dir, sim::Profile{}, /*force=*/true, &error);
    ASSERT_NE(nb, nullptr) << error;
    PciWrite32(nb->Io(), kEhci2Bar, 0xE0002000u);
    nb->Mem().Write8(0xE0002064u, 0x03);
    nb->Io().Out8(0x433, 0x08);
    PciWrite32(nb->Io(), 0x800600E0u, 0x11223344u);
    ASSERT_TRUE(nb->Save(&error)) << error;
  }
  auto nb = sim::Notebook::Open(dir, /*power_on=*/true, &error);
  ASSERT_NE(nb, nullptr) << error;
  EXPECT_EQ(nb->Ehci(1).MemBase(), 0xE0002000u);
  EXPECT_EQ(nb->Mem().Read8(0xE0002064u), 0x01);  // mapped again at the saved base
  EXPECT_EQ(nb->Io().In8(0x433), 0x08);
  EXPECT_EQ(nb->Bus6().RegE0(), 0x11223344u);
  const nlohmann::json state = nb->StateJson();
  EXPECT_EQ(state["ehci2"]["portsc"][0], "0x00001001");
  EXPECT_EQ(state["pm"]["smi_en"], "0x0802203b");
  std::filesystem::remove_all(dir);
}

}  // namespace
