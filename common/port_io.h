#pragma once
#include <cstdint>

// x86 I/O port access. Every hardware routine of both programs speaks through this
// interface; behind it stands the virtual notebook's bus or, later, the real machine.
class PortIo {
 public:
  virtual ~PortIo() = default;
  virtual uint8_t In8(uint16_t port) = 0;
  virtual uint16_t In16(uint16_t port) = 0;
  virtual uint32_t In32(uint16_t port) = 0;
  virtual void Out8(uint16_t port, uint8_t value) = 0;
  virtual void Out16(uint16_t port, uint16_t value) = 0;
  virtual void Out32(uint16_t port, uint32_t value) = 0;
};
