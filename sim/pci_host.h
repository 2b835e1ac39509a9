#pragma once
#include <cstdint>
#include <map>

#include "sim/device.h"

namespace sim {

// One PCI function's configuration space as the host bridge reaches it. reg is
// dword-aligned; byte_enables has bit n set for each byte n of the dword the cycle writes.
class PciFunction {
 public:
  virtual ~PciFunction() = default;
  virtual uint32_t ConfigRead(uint8_t reg) = 0;
  virtual void ConfigWrite(uint8_t reg, uint32_t value, uint8_t byte_enables) = 0;
};

// The bits of a configuration dword that a write with these byte enables reaches.
constexpr uint32_t ByteLaneMask(uint8_t byte_enables) {
  uint32_t mask = 0;
  for (unsigned i = 0; i < 4; ++i)
    if (byte_enables & (1u << i)) mask |= 0xFFu << (8 * i);
  return mask;
}

constexpr uint32_t PciBdf(uint32_t bus, uint32_t device, uint32_t function) {
  return bus << 8 | device << 3 | function;
}

// Configuration mechanism #1 at ports 0xCF8-0xCFF. CONFIG_ADDRESS latches only a
// doubleword write (byte writes to 0xCF8 go elsewhere on a PC); CONFIG_DATA takes
// byte, word and doubleword cycles and passes them on with their byte enables. A function
// nobody answers for reads all ones.
class PciHost final : public IoDevice {
 public:
  void Attach(uint32_t bdf, PciFunction& function) { functions_[bdf] = &function; }
  void Detach(uint32_t bdf) { functions_.erase(bdf); }
  uint32_t ConfigAddress() const { return address_; }
  void SetConfigAddress(uint32_t address) { address_ = address; }
  // A configuration doubleword of function bdf read or written without a bus cycle, the
  // CONFIG_ADDRESS latch left as it was: work no host cycle makes (what firmware set up,
  // what a kernel keeps), out of every trace.
  uint32_t QuietConfigRead(uint32_t bdf, uint8_t reg) {
    const uint32_t saved = address_;
    address_ = kConfigEnable | bdf << 8 | (reg & 0xFCu);
    const uint32_t value = IoRead(4, 4);
    address_ = saved;
    return value;
  }
  void QuietConfigWrite(uint32_t bdf, uint8_t reg, uint32_t value) {
    const uint32_t saved = address_;
    address_ = kConfigEnable | bdf << 8 | (reg & 0xFCu);
    IoWrite(4, 4, value);
    address_ = saved;
  }

  bool AcceptsWidth(unsigned) const override { return true; }
  uint32_t IoRead(uint16_t offset, unsigned width_bytes) override;
  void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override;

 private:
  static constexpr uint32_t kConfigEnable = 0x80000000u;
  PciFunction* Selected() const;

  std::map<uint32_t, PciFunction*> functions_;
  uint32_t address_ = 0;
};

}  // namespace sim
