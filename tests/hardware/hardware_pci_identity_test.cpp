// What the backend reads of a PCI function before it writes to it or maps it: the header
// bytes of the function's sysfs config file, never a configuration cycle of its own.

#include "platform/hardware_pci_identity.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/hardware_fake_root.h"

namespace {

using test_support::FakeSystemRoot;

std::vector<uint8_t> Header(uint16_t vendor, uint16_t device, uint32_t class_code, uint32_t bar0) {
  std::vector<uint8_t> bytes(256, 0x00);
  // Stores the low byte first, as PCI configuration space has it.
  auto put = [&](size_t at, uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(0x00, vendor, 2);
  put(0x02, device, 2);
  // The revision shares its doubleword with the class code: 0x0C0320 is stored as 0x0C032002,
  // giving the bytes 02 20 03 0C from offset 8.
  put(0x08, class_code << 8 | 0x02, 4);  // revision 2
  put(0x10, bar0, 4);
  return bytes;
}

TEST(PciFunctionIdentity, ClassVendorAndBarKindFromTheConfigHeader) {
  struct Case {
    const char* name;
    uint32_t class_code;
    uint32_t bar0;
    platform::BarKind kind;
    uint32_t address;
  };
  // Bit 0 of the BAR marks an I/O range, and bits 1-2 give the type of a memory window: 0 for
  // 32-bit, 2 for 64-bit, 1 for below 1 MiB. The flag bits are not part of the address: 0xC0E1
  // gives 0xC0E0 and 0xFEBD0004 gives 0xFEBD0000.
  const Case cases[] = {
      {"an EHCI controller at a 32-bit window", 0x0C0320, 0xFEBD1000, platform::BarKind::kMemory32, 0xFEBD1000},
      {"an xHCI controller at a 64-bit window", 0x0C0330, 0xFEBD0004, platform::BarKind::kMemory64, 0xFEBD0000},
      {"a UHCI controller with an I/O BAR", 0x0C0300, 0x0000C0E1, platform::BarKind::kIo, 0xC0E0},
      {"an EHCI controller the firmware left unassigned", 0x0C0320, 0x00000000, platform::BarKind::kUnassigned, 0},
      {"a prefetchable window below 1 MiB", 0x0C0320, 0x000D0002, platform::BarKind::kOther, 0xD0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    root.WriteBytes("sys/bus/pci/devices/0000:00:1d.0/config", Header(0x8086, 0x293A, c.class_code, c.bar0));
    const auto id = platform::ReadPciFunctionIdentity(root.Root(), {0, 0x1D, 0});
    EXPECT_TRUE(id.present);
    EXPECT_EQ(id.vendor, 0x8086);
    EXPECT_EQ(id.device, 0x293A);
    EXPECT_EQ(id.class_code, c.class_code);
    EXPECT_EQ(id.bar0_kind, c.kind);
    EXPECT_EQ(id.bar0_address, c.address);
  }
}

TEST(PciFunctionIdentity, AbsentShortOrAllOnesHeadersAreNothing) {
  FakeSystemRoot root;
  root.WriteBytes("sys/bus/pci/devices/0000:00:1a.0/config", std::vector<uint8_t>(256, 0xFF));
  // Eight bytes end before the class code, so the header cannot be judged. The fill is not 0xFF,
  // so it is the length alone that makes the function absent.
  root.WriteBytes("sys/bus/pci/devices/0000:00:1b.0/config", std::vector<uint8_t>(8, 0x86));
  // 0x1C has no config file at all; the three causes must give the same answer.
  for (const uint8_t device : std::vector<uint8_t>{0x1A, 0x1B, 0x1C}) {
    const auto id = platform::ReadPciFunctionIdentity(root.Root(), {0, device, 0});
    EXPECT_FALSE(id.present) << int(device);
    EXPECT_EQ(platform::PciIdentityText(id), "nothing");
  }
}

TEST(PciFunctionIdentity, ExpectedClassUnderItsMask) {
  FakeSystemRoot root;
  root.WriteBytes("sys/bus/pci/devices/0000:00:1f.0/config", Header(0x8086, 0x2918, 0x060100, 0));
  root.WriteBytes("sys/bus/pci/devices/0000:06:00.0/config", Header(0x144D, 0xA808, 0x010802, 0xFE600004));
  const auto lpc = platform::ReadPciFunctionIdentity(root.Root(), {0, 0x1F, 0});
  const auto nvme = platform::ReadPciFunctionIdentity(root.Root(), {6, 0, 0});
  // The interface byte differs on purpose, 0x80 here against 0x00 in the header, so the match
  // depends on the mask being applied to both sides.
  const ExpectedFunction isa_bridge{{0, 0x1F, 0}, 0x060180, 0xFFFF00, "the LPC bridge", true};
  // The same place as the bridge but another class, so being at the expected address is not
  // enough.
  const ExpectedFunction ehci{{0, 0x1F, 0}, 0x0C0320, 0xFFFFFF, "an EHCI controller", false};
  EXPECT_TRUE(platform::IsExpected(lpc, isa_bridge));  // the interface byte does not count
  EXPECT_FALSE(platform::IsExpected(lpc, ehci));
  // The drive's class 0x010802 is 0x010800 under the mask, which is not the bridge's 0x060100.
  EXPECT_FALSE(platform::IsExpected(nvme, isa_bridge));
  EXPECT_EQ(platform::PciIdentityText(nvme), "144d:a808 (class 010802)");
}

}  // namespace
