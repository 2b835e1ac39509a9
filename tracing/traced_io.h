#pragma once
#include <cstdint>

#include "common/phys_mem.h"
#include "common/port_io.h"
#include "tracing/trace.h"

namespace tracing {

// The trace decorator: forwards every access to the machine's ports and memory (the
// notebook's bus, or the real machine's backend) and writes its trace line. Io and Mem
// name the classes behind it, so that around a final class (the notebook's bus) the
// accesses are direct calls and, with the trace off, cost what the bus alone costs.
template <typename Io = PortIo, typename Mem = PhysMem>
class TracedIo final : public PortIo, public PhysMem {
 public:
  TracedIo(Io& io, Mem& mem, Trace& trace) : io_(io), mem_(mem), trace_(trace) {}

  uint8_t In8(uint16_t port) override {
    const uint8_t v = io_.In8(port);
    if (trace_.Enabled()) trace_.In8(port, v);
    return v;
  }
  uint16_t In16(uint16_t port) override {
    const uint16_t v = io_.In16(port);
    if (trace_.Enabled()) trace_.Io("in16", port, 2, v);
    return v;
  }
  uint32_t In32(uint16_t port) override {
    const uint32_t v = io_.In32(port);
    if (trace_.Enabled()) trace_.Io("in32", port, 4, v);
    return v;
  }
  void Out8(uint16_t port, uint8_t value) override {
    io_.Out8(port, value);
    if (trace_.Enabled()) trace_.Out8(port, value);
  }
  void Out16(uint16_t port, uint16_t value) override {
    io_.Out16(port, value);
    if (trace_.Enabled()) trace_.Io("out16", port, 2, value);
  }
  void Out32(uint16_t port, uint32_t value) override {
    io_.Out32(port, value);
    if (trace_.Enabled()) trace_.Io("out32", port, 4, value);
  }
  uint8_t Read8(uint32_t address) override {
    const uint8_t v = mem_.Read8(address);
    if (trace_.Enabled()) trace_.Mem("mr8", address, v);
    return v;
  }
  void Write8(uint32_t address, uint8_t value) override {
    mem_.Write8(address, value);
    if (trace_.Enabled()) trace_.Mem("mw8", address, value);
  }

 private:
  Io& io_;
  Mem& mem_;
  Trace& trace_;
};

}  // namespace tracing
