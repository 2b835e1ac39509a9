#pragma once
#include <cstdint>

// Byte access to 32-bit physical memory addresses (memory-mapped controller registers).
class PhysMem {
 public:
  virtual ~PhysMem() = default;
  virtual uint8_t Read8(uint32_t address) = 0;
  virtual void Write8(uint32_t address, uint8_t value) = 0;
};
