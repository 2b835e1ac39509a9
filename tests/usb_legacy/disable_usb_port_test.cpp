// The switch-off's sequence against a chipset stand-in that answers configuration mechanism
// #1 for the four registers it reads and records every other port cycle, so that the ports
// the PMBASE it gives leads to show exactly.
#include "usb_legacy/disable_usb_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace {

// Configuration registers by address, CONFIG_ADDRESS latched as the chipset does; any other
// port reads 0xA5 and keeps what is written to it.
class ChipsetPorts : public PortIo {
 public:
  explicit ChipsetPorts(std::map<uint32_t, uint32_t> config) : config_(std::move(config)) {}
  uint8_t In8(uint16_t port) override {
    reads_.push_back(port);
    const auto it = bytes_.find(port);
    return it == bytes_.end() ? 0xA5 : it->second;
  }
  uint16_t In16(uint16_t port) override { return static_cast<uint16_t>(In32(port)); }
  uint32_t In32(uint16_t port) override {
    if (port != 0xCFC) return 0xFFFFFFFFu;
    const auto it = config_.find(address_);
    return it == config_.end() ? 0xFFFFFFFFu : it->second;
  }
  void Out8(uint16_t port, uint8_t value) override { bytes_[port] = value; }
  void Out16(uint16_t port, uint16_t value) override { Out32(port, value); }
  void Out32(uint16_t port, uint32_t value) override {
    if (port == 0xCF8) address_ = value;
    if (port == 0xCFC) config_[address_] = value;
  }

  const std::vector<uint16_t>& ByteReads() const { return reads_; }
  const std::map<uint16_t, uint8_t>& ByteWrites() const { return bytes_; }

 private:
  std::map<uint32_t, uint32_t> config_;
  uint32_t address_ = 0;
  std::vector<uint16_t> reads_;
  std::map<uint16_t, uint8_t> bytes_;
};

class NoMemory : public PhysMem {
 public:
  uint8_t Read8(uint32_t) override { return 0xFF; }
  void Write8(uint32_t, uint8_t) override {}
};

// PMBASE loses bit 0 alone, the I/O space indicator: a base with bit 1 set keeps it, so
// SMI_EN is sought at that base + 0x30 and + 0x33, exactly.
TEST(DisableUsbPort, SmiEnIsAtPmbaseWithBitZeroAloneCleared) {
  struct Case {
    uint32_t pmbase;
    uint16_t smi_en;
  };
  const Case cases[] = {{0x00000401u, 0x430}, {0x00000403u, 0x432}, {0x0000F80Fu, 0xF83E},
                        {0x12340502u, 0x532}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pmbase);
    ChipsetPorts io(std::map<uint32_t, uint32_t>{{portmute::LPC_PMBASE, c.pmbase}});
    NoMemory mem;
    const portmute::SwitchOffPlan plan{false, false, false, true};
    const portmute::SwitchOffPlan made = portmute::DisableUsbPort(io, mem, plan);
    EXPECT_TRUE(made.smi);
    const auto byte3 = static_cast<uint16_t>(c.smi_en + 3);
    EXPECT_EQ(io.ByteReads(), (std::vector<uint16_t>{c.smi_en, byte3}));
    const std::map<uint16_t, uint8_t> written = {{c.smi_en, 0xA5 & 0xF7}, {byte3, 0xA5 & 0xF8}};
    EXPECT_EQ(io.ByteWrites(), written);
  }
}

}  // namespace
