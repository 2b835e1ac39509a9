/*
 * Turns port cycles into configuration accesses: a latched address picks a function and a
 * doubleword, and later data cycles reach that function as whole-doubleword calls shifted to the
 * addressed byte lanes.
 */
#include "sim/pci_host.h"

namespace sim {

PciFunction* PciHost::Selected() const {
  if ((address_ & 0x80000000u) == 0) return nullptr;
  auto it = functions_.find((address_ >> 8) & 0xFFFF);
  return it == functions_.end() ? nullptr : it->second;
}

uint32_t PciHost::IoRead(uint16_t offset, unsigned width_bytes) {
  uint32_t mask = width_bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * width_bytes)) - 1;
  if (offset < 4) {
    if (offset == 0 && width_bytes == 4) return address_;
    return mask;
  }
  unsigned shift = 8 * (offset - 4);
  PciFunction* f = Selected();
  uint32_t dword = f == nullptr ? 0xFFFFFFFFu : f->ConfigRead(static_cast<uint8_t>(address_ & 0xFC));
  return (dword >> shift) & mask;
}

void PciHost::IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) {
  if (offset < 4) {
    if (offset == 0 && width_bytes == 4) address_ = value;
    return;
  }
  unsigned byte = offset - 4u;
  PciFunction* f = Selected();
  if (f == nullptr) return;
  // A word write at offset 6 gives byte 2, so enables is 0x3 << 2 = 0xC and value moves up 16
  // bits.
  uint8_t enables = static_cast<uint8_t>(((1u << width_bytes) - 1) << byte);
  f->ConfigWrite(static_cast<uint8_t>(address_ & 0xFC), value << (8 * byte), enables);
}

}  // namespace sim
