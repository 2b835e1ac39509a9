#pragma once
#include <cstdint>

namespace sim {

// A device on the I/O bus sees offsets inside its own range. It declares the access widths
// it decodes itself; the bus splits any other access into byte cycles.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual bool AcceptsWidth(unsigned width_bytes) const { return width_bytes == 1; }
  virtual uint32_t IoRead(uint16_t offset, unsigned width_bytes) = 0;
  virtual void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) = 0;
};

// A device in the physical memory space (memory-mapped registers), byte access.
class MemDevice {
 public:
  virtual ~MemDevice() = default;
  virtual uint8_t MemRead8(uint32_t offset) = 0;
  virtual void MemWrite8(uint32_t offset, uint8_t value) = 0;
};

// Decides whether a cycle to a port reaches a device behind it (the chipset's LPC decode
// ranges). A port it does not decode reads all ones and ignores writes.
class IoDecoder {
 public:
  virtual ~IoDecoder() = default;
  virtual bool Decodes(uint16_t port) const = 0;
};

}  // namespace sim
