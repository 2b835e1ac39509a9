#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/port_forwarding.h"

namespace testsupport {

// One port cycle as a program made it.
struct PortAccess {
  bool write;
  unsigned width_bytes;
  uint16_t port;
  uint32_t value;

  bool operator==(const PortAccess&) const = default;
};

inline PortAccess Out8At(uint16_t port, uint8_t value) { return {true, 1, port, value}; }

// A PortIo decorator that passes every access on and keeps a log of it, so that a test
// can check what a routine did on the ports besides what the devices ended up in.
class RecordingPortIo : public PortForwarding<RecordingPortIo> {
 public:
  explicit RecordingPortIo(PortIo& inner) : inner_(inner) {}

  template <typename T>
  T Read(uint16_t port) {
    return Keep(false, sizeof(T), port, PortIn<T>(inner_, port));
  }
  template <typename T>
  void Write(uint16_t port, T value) {
    PortOut<T>(inner_, port, value);
    Keep(true, sizeof(T), port, value);
  }

  const std::vector<PortAccess>& Log() const { return log_; }
  void Clear() { log_.clear(); }

  std::vector<PortAccess> Writes() const {
    std::vector<PortAccess> writes;
    for (const PortAccess& access : log_)
      if (access.write) writes.push_back(access);
    return writes;
  }
  std::size_t Reads(uint16_t port) const { return Count(false, port); }
  std::size_t WritesTo(uint16_t port) const { return Count(true, port); }

 private:
  template <typename T>
  T Keep(bool write, unsigned width_bytes, uint16_t port, T value) {
    log_.push_back({write, width_bytes, port, value});
    return value;
  }
  std::size_t Count(bool write, uint16_t port) const {
    std::size_t count = 0;
    for (const PortAccess& access : log_) count += access.write == write && access.port == port;
    return count;
  }

  PortIo& inner_;
  std::vector<PortAccess> log_;
};

}  // namespace testsupport
