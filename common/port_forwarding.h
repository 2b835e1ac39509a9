#pragma once
#include <cstdint>
#include <type_traits>

#include "common/port_io.h"

// A port cycle of the width of T (uint8_t, uint16_t or uint32_t) on io. Io may be a final
// class (the notebook's bus), so that the call is direct.
template <typename T, typename Io>
T PortIn(Io& io, uint16_t port) {
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                std::is_same_v<T, uint32_t>);
  if constexpr (sizeof(T) == 1) {
    return io.In8(port);
  } else if constexpr (sizeof(T) == 2) {
    return io.In16(port);
  } else {
    return io.In32(port);
  }
}
template <typename T, typename Io>
void PortOut(Io& io, uint16_t port, T value) {
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                std::is_same_v<T, uint32_t>);
  if constexpr (sizeof(T) == 1) {
    io.Out8(port, value);
  } else if constexpr (sizeof(T) == 2) {
    io.Out16(port, value);
  } else {
    io.Out32(port, value);
  }
}

// A PortIo whose six widths all go to one place: the derived class (a decorator, a device
// file, a recorder) writes one pair of member templates,
//   template <typename T> T Read(uint16_t port);
//   template <typename T> void Write(uint16_t port, T value);
// with the width as sizeof(T), and this base gives the overrides. The calls into Derived
// are direct, so that a final decorator around a final class costs what the class costs.
// Base is PortIo, or a class derived from it.
template <typename Derived, typename Base = PortIo>
class PortForwarding : public Base {
 public:
  using Base::Base;

  uint8_t In8(uint16_t port) final { return Self().template Read<uint8_t>(port); }
  uint16_t In16(uint16_t port) final { return Self().template Read<uint16_t>(port); }
  uint32_t In32(uint16_t port) final { return Self().template Read<uint32_t>(port); }
  void Out8(uint16_t port, uint8_t value) final { Self().Write(port, value); }
  void Out16(uint16_t port, uint16_t value) final { Self().Write(port, value); }
  void Out32(uint16_t port, uint32_t value) final { Self().Write(port, value); }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};
