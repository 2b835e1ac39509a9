// Configuration mechanism #1 carried out through the kernel's config files: the function
// and register the address selects, every width and byte lane of the data ports, the
// enable bit, an absent function, and that no access to 0xCF8-0xCFF ever reaches the port
// device.
#include "platform/hardware_pci_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/pci_config.h"
#include "platform/hardware_port_device.h"
#include "tests/support/hardware_fake_root.h"
#include "tests/support/recording_port_io.h"

namespace {

using platform::KernelPciConfigIo;
using platform::PortDeviceIo;
using test_support::FakeSystemRoot;

constexpr const char* kLpcConfig = "sys/bus/pci/devices/0000:00:1f.0/config";
constexpr const char* kEhci1Config = "sys/bus/pci/devices/0000:00:1a.0/config";
constexpr const char* kEhci2Config = "sys/bus/pci/devices/0000:00:1d.0/config";
constexpr const char* kBus6Config = "sys/bus/pci/devices/0000:06:00.0/config";

// Each function's bytes differ from the others' and from their neighbours, and none is
// 0x00 or 0xFF.
std::vector<uint8_t> ConfigSpace(uint8_t first) {
  // The pattern repeats every 95 bytes, so neighbours differ and a wrong lane shows. Starting at
  // 0x20 the values run from 0x20 to 0x7E; starting at 0x40, from 0x40 to 0x9E.
  std::vector<uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(first + i % 0x5F);
  return bytes;
}

class PciConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One byte for each of the 65536 ports, all 0x5A, so a write that strays to a port changes a
    // known value.
    root_.WriteBytes("dev/port", std::vector<uint8_t>(0x10000, 0x5A));
    root_.WriteBytes(kLpcConfig, ConfigSpace(0x20));
    root_.WriteBytes(kEhci1Config, ConfigSpace(0x30));
    root_.WriteBytes(kEhci2Config, ConfigSpace(0x40));
    std::string error;
    device_ = PortDeviceIo::Open(root_.Root(), PortDeviceIo::Locking::kTake, {}, &error);
    ASSERT_NE(device_, nullptr) << error;
    // The claimed ranges stop at 0xCF7 and resume at 0xD00, leaving out the eight ports of the
    // configuration mechanism, which must be served without the port device.
    ASSERT_TRUE(device_->Claim({{0x60, 0x66}, {0xCF0, 0xCF7}, {0xD00, 0xD03}}, &error)) << error;
    // The recorder sits between the object under test and the port device, so its log holds just
    // what was passed on. An access answered from a config file leaves no entry.
    recorded_ = std::make_unique<test_support::RecordingPortIo>(*device_);
    io_ = std::make_unique<KernelPciConfigIo>(*recorded_, root_.Root());
  }

  uint8_t ConfigByte(const char* file, size_t offset) const {
    // The file is read anew at each call, so a write made just before is seen; an offset past the
    // end throws instead of giving a stray value.
    return root_.ReadBytes(file).at(offset);
  }
  // The register value a width-byte access at offset should see: the file's bytes there,
  // little-endian.
  uint32_t ConfigValue(const char* file, size_t offset, unsigned width_bytes) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < width_bytes; ++i)
      value |= uint32_t{ConfigByte(file, offset + i)} << (8 * i);
    return value;
  }
  // The result is widened to 32 bits, so one expectation serves all three widths. A width other
  // than 1 or 2 is taken as 4.
  uint32_t In(unsigned width_bytes, uint16_t port) {
    if (width_bytes == 1) return io_->In8(port);
    if (width_bytes == 2) return io_->In16(port);
    return io_->In32(port);
  }
  // Only the low bytes of the value are used for the narrower widths.
  void Out(unsigned width_bytes, uint16_t port, uint32_t value) {
    if (width_bytes == 1) io_->Out8(port, static_cast<uint8_t>(value));
    if (width_bytes == 2) io_->Out16(port, static_cast<uint16_t>(value));
    if (width_bytes == 4) io_->Out32(port, value);
  }

  // The order of these members matters: destruction runs in reverse, so each layer goes before the
  // one it was built on.
  FakeSystemRoot root_;
  std::unique_ptr<PortDeviceIo> device_;
  std::unique_ptr<test_support::RecordingPortIo> recorded_;
  std::unique_ptr<KernelPciConfigIo> io_;
};

TEST_F(PciConfigTest, TheAddressSelectsFunctionAndRegister) {
  struct Case {
    uint32_t address;
    const char* file;
    size_t reg;
  };
  const Case cases[] = {
      {PciConfigAddress(0, 0x1F, 0, 0x40), kLpcConfig, 0x40},
      {PciConfigAddress(0, 0x1A, 0, 0x10), kEhci1Config, 0x10},
      {PciConfigAddress(0, 0x1D, 0, 0x10), kEhci2Config, 0x10},
      // The low two bits are not part of the register number: the data ports pick the lane.
      {PciConfigAddress(0, 0x1D, 0, 0x12), kEhci2Config, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The address has to be written first; the data port then stands for the register it selects.
    io_->Out32(CONFIG_ADDRESS, c.address);
    EXPECT_EQ(io_->In32(CONFIG_ADDRESS), c.address) << "the latched address reads back";
    EXPECT_EQ(io_->In32(CONFIG_DATA), ConfigValue(c.file, c.reg, 4));
  }
  EXPECT_TRUE(recorded_->Log().empty()) << "nothing reached the port device";
}

TEST_F(PciConfigTest, EachWidthAndLaneReachesItsBytesOnly) {
  struct Case {
    unsigned width_bytes;
    uint16_t port;
  };
  const Case cases[] = {{4, 0xCFC}, {2, 0xCFC}, {2, 0xCFD}, {2, 0xCFE},
                        {1, 0xCFC}, {1, 0xCFD}, {1, 0xCFE}, {1, 0xCFF}};
  // Register 0x40 is a doubleword, and the data port used picks the bytes in it: 0xCFE stands for
  // config offset 0x42.
  const uint32_t reg = 0x40;
  uint32_t value = 0x9C6B3A17u;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width_bytes) + " bytes at " + platform::PortText(c.port));
    // Selected again for each case, so that no case depends on the latch left by the one before.
    io_->Out32(CONFIG_ADDRESS, PciConfigAddress(0, 0x1F, 0, reg));
    const size_t offset = reg + (c.port - CONFIG_DATA);
    EXPECT_EQ(In(c.width_bytes, c.port), ConfigValue(kLpcConfig, offset, c.width_bytes));

    // Taken after the read and before the write, so the comparison below covers the write alone.
    const std::vector<uint8_t> before = root_.ReadBytes(kLpcConfig);
    // Moves the value on between cases, so a write that did nothing does not pass on bytes left by
    // an earlier one. The unsigned arithmetic wraps around by definition.
    value = value * 0x01000193u + 0x11u;
    Out(c.width_bytes, c.port, value);
    const std::vector<uint8_t> after = root_.ReadBytes(kLpcConfig);
    // The whole file is compared, not just the lane, so bytes spilled beside the access are
    // caught.
    for (size_t i = 0; i < after.size(); ++i) {
      const bool written = i >= offset && i < offset + c.width_bytes;
      // The lowest byte of the value goes to the lowest offset: for a word at 0xCFE, bits 0-7 land
      // at 0x42 and bits 8-15 at 0x43.
      EXPECT_EQ(after[i], written ? static_cast<uint8_t>(value >> (8 * (i - offset))) : before[i])
          << "config byte " << i;
    }
  }
  EXPECT_TRUE(recorded_->Log().empty()) << "nothing reached the port device";
}

TEST_F(PciConfigTest, WithoutTheEnableBitOrOffTheDataPortsNothingIsReached) {
  struct Case {
    const char* name;
    uint32_t address;
    unsigned width_bytes;
    uint16_t port;
  };
  // An address that does reach a register of an existing function, so each case fails for its own
  // reason alone.
  const uint32_t enabled = PciConfigAddress(0, 0x1F, 0, 0x40);
  // Bit 31 is the enable bit. The other cases keep it set and go wrong by place: a word at 0xCFF
  // and a doubleword at 0xCFD both run on to 0xD00, and a doubleword at 0xCF6 covers 0xCF6 to
  // 0xCF9, half of it inside the window.
  const Case cases[] = {
      {"enable bit clear", enabled & ~0x80000000u, 4, 0xCFC},
      {"enable bit clear, a byte", enabled & ~0x80000000u, 1, 0xCFE},
      {"a word running past 0xCFF", enabled, 2, 0xCFF},
      {"a doubleword off its lane", enabled, 4, 0xCFD},
      {"a byte of CONFIG_ADDRESS", enabled, 1, 0xCF8},
      {"the reset control register", enabled, 1, 0xCF9},
      {"a word of CONFIG_ADDRESS", enabled, 2, 0xCFA},
      {"a doubleword from below the window", enabled, 4, 0xCF6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_->Out32(CONFIG_ADDRESS, c.address);
    const std::vector<uint8_t> config_before = root_.ReadBytes(kLpcConfig);
    const std::vector<uint8_t> ports_before = root_.ReadBytes("dev/port");
    // Shifting a 32-bit value by 32 is undefined, so the doubleword has its own branch; for a word
    // the shift gives 0x10000 - 1 = 0xFFFF.
    const uint32_t all_ones = c.width_bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width_bytes)) - 1;
    EXPECT_EQ(In(c.width_bytes, c.port), all_ones);
    // The byte 0x0E occurs neither in the LPC bridge's pattern nor among the ports, so a write
    // that got through on any lane would show in the comparisons below.
    Out(c.width_bytes, c.port, 0x0E0E0E0Eu);
    EXPECT_EQ(root_.ReadBytes(kLpcConfig), config_before);
    EXPECT_EQ(root_.ReadBytes("dev/port"), ports_before);
    EXPECT_EQ(io_->In32(CONFIG_ADDRESS), c.address) << "only a doubleword write latches";
  }
  EXPECT_TRUE(recorded_->Log().empty()) << "nothing reached the port device";
}

TEST_F(PciConfigTest, AnAbsentFunctionReadsAllOnesAndTakesNoWrites) {
  // The fixture makes no config file for bus 6, so the address is well formed and enabled but
  // selects nothing.
  io_->Out32(CONFIG_ADDRESS, PciConfigAddress(6, 0, 0, 0xE0));
  EXPECT_EQ(io_->In32(CONFIG_DATA), 0xFFFFFFFFu);
  EXPECT_EQ(io_->In8(0xCFD), 0xFF);
  io_->Out32(CONFIG_DATA, 0x00000F00u);
  // Opening a file for writing can create it; a file left here would make the absent function seem
  // present.
  EXPECT_FALSE(root_.Root().Exists(kBus6Config)) << "no config file is made for it";
  // The functions that are there are still reached afterwards.
  io_->Out32(CONFIG_ADDRESS, PciConfigAddress(0, 0x1F, 0, 0x40));
  EXPECT_EQ(io_->In32(CONFIG_DATA), ConfigValue(kLpcConfig, 0x40, 4));
}

TEST_F(PciConfigTest, OtherPortsPassToThePortDevice) {
  // Ports outside the window go through at their own width, and the reads below get the written
  // values back from the port file.
  io_->Out8(0x62, 0xA5);
  io_->Out16(0xCF7, 0x1234);  // its upper byte would be 0xCF8: the whole access stays out
  io_->Out32(0xD00, 0xC3B2A190u);
  EXPECT_EQ(io_->In8(0x62), 0xA5);
  EXPECT_EQ(io_->In16(0xCF4), 0x5A5A);
  EXPECT_EQ(io_->In32(0xD00), 0xC3B2A190u);
  // Direction, width, port and value of each access passed on, in order. The word written to 0xCF7
  // is not among them, since it is dropped whole rather than split.
  const std::vector<test_support::PortAccess> passed = {{true, 1, 0x62, 0xA5},
                                                       {true, 4, 0xD00, 0xC3B2A190u},
                                                       {false, 1, 0x62, 0xA5},
                                                       {false, 2, 0xCF4, 0x5A5A},
                                                       {false, 4, 0xD00, 0xC3B2A190u}};
  EXPECT_EQ(recorded_->Log(), passed);
  const std::vector<uint8_t> ports = root_.ReadBytes("dev/port");
  // Both bytes of the dropped word still hold the fill: its lower half was not written either,
  // although 0xCF7 is a claimed port.
  EXPECT_EQ(ports.at(0xCF7), 0x5A);
  EXPECT_EQ(ports.at(0xCF8), 0x5A);
}

}  // namespace
