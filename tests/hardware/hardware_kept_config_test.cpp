// The chipset's configuration registers a run changes are put back as found, in the
// widths the program wrote, from and to the function's sysfs config file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hardware_kept_config.h"
#include "platform/hardware_pci_config.h"
#include "tests/support/hardware_fake_root.h"

namespace {

using test_support::FakeSystemRoot;

constexpr PciFunction kLpc{0, 0x1F, 0};
constexpr const char* kLpcConfig = "sys/bus/pci/devices/0000:00:1f.0/config";
constexpr uint16_t kConfigAddress = 0xCF8;
constexpr uint16_t kConfigData = 0xCFC;

// The firmware's decode settings: COM1 and LPC enables at 0x80-0x83, a generic range at
// 0x84-0x87; and around them bytes the run must never write.
std::vector<uint8_t> FirmwareConfig() {
  std::vector<uint8_t> config(256, 0xA5);
  const uint8_t decode[8] = {0x10, 0x00, 0x0F, 0x3C, 0x01, 0x0C, 0x7C, 0x00};
  for (int i = 0; i < 8; ++i) config[0x80 + i] = decode[i];
  return config;
}

class NoPorts : public PortIo {
 public:
  uint8_t In8(uint16_t) override { return 0xFF; }
  uint16_t In16(uint16_t) override { return 0xFFFF; }
  uint32_t In32(uint16_t) override { return 0xFFFFFFFFu; }
  void Out8(uint16_t, uint8_t) override {}
  void Out16(uint16_t, uint16_t) override {}
  void Out32(uint16_t, uint32_t) override {}
};

// The program's configuration cycles through the kernel's config files, the kept state
// hooked before each write as the backend hooks it.
struct Chipset {
  explicit Chipset(const FakeSystemRoot& root)
      : kept(root.Root(), {{kLpc, 0x80, 8}}, [this](const std::string& line) { notes.push_back(line); }),
        config(ports, root.Root()) {
    config.SetBeforeWrite([this](const PciFunction& function, uint32_t offset, unsigned width) {
      kept.BeforeWrite(function, offset, width);
      return true;
    });
  }
  void Write32(uint8_t reg, uint32_t value) {
    config.Out32(kConfigAddress, 0x8000F800u | reg);
    config.Out32(kConfigData, value);
  }
  void Write16(uint8_t reg, uint16_t value) {
    config.Out32(kConfigAddress, 0x8000F800u | (reg & 0xFCu));
    config.Out16(static_cast<uint16_t>(kConfigData + (reg & 3u)), value);
  }
  void Write8(uint8_t reg, uint8_t value) {
    config.Out32(kConfigAddress, 0x8000F800u | (reg & 0xFCu));
    config.Out8(static_cast<uint16_t>(kConfigData + (reg & 3u)), value);
  }

  std::vector<std::string> notes;
  NoPorts ports;
  platform::KeptConfigState kept;
  platform::KernelPciConfigIo config;
};

// LpcDecodeOpen's writes (32 bits at 0x80, 16 at 0x84) go back as found; the bytes of
// 0x86-0x87 that the program never wrote are not written, nor anything outside.
TEST(KeptConfig, TheDecodeRegistersGoBackAsFoundInTheWidthsWritten) {
  FakeSystemRoot root;
  const std::vector<uint8_t> found = FirmwareConfig();
  root.WriteBytes(kLpcConfig, found);
  Chipset chipset(root);
  chipset.Write32(0x80, 0xFFFF0000u);
  chipset.Write16(0x84, 0x3321);
  std::vector<uint8_t> during = root.ReadBytes(kLpcConfig);
  EXPECT_EQ(during[0x82], 0xFF);
  EXPECT_EQ(during[0x84], 0x21);
  // Someone else changes a byte the program never wrote: it stays as that one left it.
  during[0x87] = 0x5A;
  root.WriteBytes(kLpcConfig, during);
  chipset.kept.PutBack();
  std::vector<uint8_t> expected = found;
  expected[0x87] = 0x5A;
  EXPECT_EQ(root.ReadBytes(kLpcConfig), expected);
  EXPECT_EQ(chipset.notes,
            (std::vector<std::string>{
                "put back the configuration of 00:1f.0 at 0x80 (32 bits) as the run found it: "
                "0xFFFF0000 -> 0x3C0F0010",
                "put back the configuration of 00:1f.0 at 0x84 (16 bits) as the run found it: "
                "0x3321 -> 0x0C01"}));
  // Once: a later put-back writes nothing more.
  root.WriteBytes(kLpcConfig, during);
  chipset.kept.PutBack();
  EXPECT_EQ(root.ReadBytes(kLpcConfig), during);
}

// Saved before the first write only: a second write does not take the program's own value
// for the firmware's. A register written back as it was found, and a narrower write inside a
// wider one, cost no write of their own.
TEST(KeptConfig, SavedBeforeTheFirstWriteAndWrittenOnlyWhereItDiffers) {
  FakeSystemRoot root;
  const std::vector<uint8_t> found = FirmwareConfig();
  root.WriteBytes(kLpcConfig, found);
  Chipset chipset(root);
  chipset.Write32(0x80, 0xFFFF0000u);
  chipset.Write8(0x81, 0x77);
  chipset.Write16(0x84, 0x1111);
  chipset.Write16(0x84, 0x0C01);  // the program itself puts it back
  chipset.kept.PutBack();
  EXPECT_EQ(root.ReadBytes(kLpcConfig), found);
  ASSERT_EQ(chipset.notes.size(), 1u) << "one write, of the 32-bit span holding 0x81";
  EXPECT_NE(chipset.notes[0].find("at 0x80 (32 bits)"), std::string::npos) << chipset.notes[0];
}

// A state that ends without its put-back (a run that ends another way) still puts back.
TEST(KeptConfig, AnEndWithoutThePutBackStillPutsBack) {
  FakeSystemRoot root;
  root.WriteBytes(kLpcConfig, FirmwareConfig());
  {
    Chipset chipset(root);
    chipset.Write16(0x82, 0x3F0F);
    EXPECT_NE(root.ReadBytes(kLpcConfig), FirmwareConfig());
  }
  EXPECT_EQ(root.ReadBytes(kLpcConfig), FirmwareConfig());
}

// Writes outside the kept bytes, or to another function, are not followed; a run that
// never wrote the kept bytes puts nothing back, even when they changed meanwhile.
TEST(KeptConfig, NothingIsPutBackThatTheRunDidNotWrite) {
  FakeSystemRoot root;
  root.WriteBytes(kLpcConfig, FirmwareConfig());
  root.WriteBytes("sys/bus/pci/devices/0000:00:1a.0/config", std::vector<uint8_t>(256, 0));
  Chipset chipset(root);
  chipset.Write32(0x40, 0x00000401u);
  chipset.config.Out32(kConfigAddress, 0x8000D080u);  // 00:1a.0's 0x80
  chipset.config.Out32(kConfigData, 0x12345678u);
  std::vector<uint8_t> changed = root.ReadBytes(kLpcConfig);
  changed[0x80] = 0x99;
  root.WriteBytes(kLpcConfig, changed);
  chipset.kept.PutBack();
  EXPECT_EQ(root.ReadBytes(kLpcConfig), changed);
  EXPECT_TRUE(chipset.notes.empty());
}

}  // namespace
