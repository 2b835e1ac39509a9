#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/phys_mem.h"
#include "common/port_forwarding.h"

namespace test_support {

// One port cycle, or one byte of memory (memory), as a program made it.
struct PortAccess {
  bool write;
  unsigned width_bytes;
  uint32_t port;  // the memory address, for memory
  uint32_t value;
  bool memory = false;

  bool operator==(const PortAccess&) const = default;
  // As the trace writes it: "out8 0064 20", "in32 0cfc", "mr8 febfd064" (value: with it).
  std::string Text(bool value_too = true) const {
    char text[48];
    const char* op = memory ? (write ? "mw" : "mr") : (write ? "out" : "in");
    if (value_too)
      std::snprintf(text, sizeof text, memory ? "%s%u %08x %0*x" : "%s%u %04x %0*x", op,
                    width_bytes * 8, port, static_cast<int>(width_bytes * 2), value);
    else
      std::snprintf(text, sizeof text, memory ? "%s%u %08x" : "%s%u %04x", op, width_bytes * 8, port);
    return text;
  }
};

inline PortAccess Out8At(uint16_t port, uint8_t value) { return {true, 1, port, value}; }

// The recorder of the tests: a PortIo decorator (with memory, also a PhysMem one) that
// passes every access on and keeps a log of it, so that a test can check what a routine
// did on the ports besides what the devices ended up in. A watch set with Watch sees each
// access as it is made, to interleave it with what else the test logs.
class RecordingPortIo : public PortForwarding<RecordingPortIo>, public PhysMem {
 public:
  explicit RecordingPortIo(PortIo& inner) : inner_(inner) {}
  RecordingPortIo(PortIo& inner, PhysMem& memory) : inner_(inner), memory_(&memory) {}

  template <typename T>
  T Read(uint16_t port) {
    return Keep<T>({false, sizeof(T), port, PortIn<T>(inner_, port)});
  }
  template <typename T>
  void Write(uint16_t port, T value) {
    PortOut<T>(inner_, port, value);
    (void)Keep<T>({true, sizeof(T), port, value});
  }
  // Memory, when given one; without, reads all ones and writes nothing.
  uint8_t Read8(uint32_t address) override {
    const uint8_t value = memory_ != nullptr ? memory_->Read8(address) : 0xFF;
    return Keep<uint8_t>({false, 1, address, value, true});
  }
  void Write8(uint32_t address, uint8_t value) override {
    if (memory_ != nullptr) memory_->Write8(address, value);
    (void)Keep<uint8_t>({true, 1, address, value, true});
  }

  void Watch(std::function<void(const PortAccess&)> watch) { watch_ = std::move(watch); }
  const std::vector<PortAccess>& Log() const { return log_; }
  void Clear() { log_.clear(); }

  std::vector<PortAccess> Writes() const {
    std::vector<PortAccess> writes;
    for (const PortAccess& access : log_)
      if (access.write && !access.memory) writes.push_back(access);
    return writes;
  }
  // The ports written, in order.
  std::vector<uint16_t> PortsWritten() const {
    std::vector<uint16_t> ports;
    for (const PortAccess& access : Writes()) ports.push_back(static_cast<uint16_t>(access.port));
    return ports;
  }
  // The values written to port, in order.
  std::vector<uint32_t> ValuesWritten(uint16_t port) const {
    std::vector<uint32_t> values;
    for (const PortAccess& access : Writes())
      if (access.port == port) values.push_back(access.value);
    return values;
  }
  std::size_t Reads(uint16_t port) const { return Count(false, port); }
  std::size_t WritesTo(uint16_t port) const { return Count(true, port); }

 private:
  template <typename T>
  T Keep(PortAccess access) {
    log_.push_back(access);
    if (watch_) watch_(access);
    return static_cast<T>(access.value);
  }
  std::size_t Count(bool write, uint16_t port) const {
    std::size_t count = 0;
    for (const PortAccess& access : log_)
      count += !access.memory && access.write == write && access.port == port;
    return count;
  }

  PortIo& inner_;
  PhysMem* memory_ = nullptr;
  std::vector<PortAccess> log_;
  std::function<void(const PortAccess&)> watch_;
};

}  // namespace test_support
