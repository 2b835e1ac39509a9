#include "sim/bus.h"

#include <algorithm>

#include "sim/trace.h"

namespace sim {

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    Reset();
    bus_ = other.bus_;
    id_ = other.id_;
    other.bus_ = nullptr;
  }
  return *this;
}

void Mapping::Reset() {
  if (bus_ != nullptr) bus_->Unmap(id_);
  bus_ = nullptr;
}

Mapping Bus::MapIo(uint16_t base, uint16_t length, IoDevice& device, const IoDecoder* decoder) {
  int id = next_id_++;
  io_.push_back({id, base, length, &device, decoder});
  return Mapping(this, id);
}

Mapping Bus::MapMem(uint32_t base, uint32_t length, MemDevice& device) {
  int id = next_id_++;
  mem_.push_back({id, base, length, &device});
  return Mapping(this, id);
}

void Bus::Unmap(int id) {
  std::erase_if(io_, [id](const IoRange& r) { return r.id == id; });
  std::erase_if(mem_, [id](const MemRange& r) { return r.id == id; });
}

const Bus::IoRange* Bus::FindIo(uint16_t port) const {
  for (const IoRange& r : io_) {
    if (port >= r.base && port - r.base < r.length) return &r;
  }
  return nullptr;
}

uint32_t Bus::Read(uint16_t port, unsigned width) {
  const IoRange* r = FindIo(port);
  if (r != nullptr && r->device->AcceptsWidth(width) && port - r->base + width <= r->length) {
    if (r->decoder != nullptr && !r->decoder->Decodes(port)) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    return r->device->IoRead(static_cast<uint16_t>(port - r->base), width);
  }
  if (width == 1) {
    if (r == nullptr || (r->decoder != nullptr && !r->decoder->Decodes(port))) return 0xFF;
    return r->device->IoRead(static_cast<uint16_t>(port - r->base), 1) & 0xFF;
  }
  // A wider cycle the device does not decode reaches it as consecutive byte cycles.
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= (Read(static_cast<uint16_t>(port + i), 1) & 0xFF) << (8 * i);
  return value;
}

void Bus::Write(uint16_t port, unsigned width, uint32_t value) {
  const IoRange* r = FindIo(port);
  if (r != nullptr && r->device->AcceptsWidth(width) && port - r->base + width <= r->length) {
    if (r->decoder != nullptr && !r->decoder->Decodes(port)) return;
    r->device->IoWrite(static_cast<uint16_t>(port - r->base), width, value);
    return;
  }
  if (width == 1) {
    if (r == nullptr || (r->decoder != nullptr && !r->decoder->Decodes(port))) return;
    r->device->IoWrite(static_cast<uint16_t>(port - r->base), 1, value & 0xFF);
    return;
  }
  for (unsigned i = 0; i < width; ++i)
    Write(static_cast<uint16_t>(port + i), 1, (value >> (8 * i)) & 0xFF);
}

// The clock advances before the device sees the cycle, so a device compares its busy
// times with the moment of the access.
uint8_t Bus::In8(uint16_t port) {
  Cycle();
  return static_cast<uint8_t>(Read(port, 1));
}
uint16_t Bus::In16(uint16_t port) {
  Cycle();
  return static_cast<uint16_t>(Read(port, 2));
}
uint32_t Bus::In32(uint16_t port) {
  Cycle();
  return Read(port, 4);
}
void Bus::Out8(uint16_t port, uint8_t value) {
  Cycle();
  Write(port, 1, value);
}
void Bus::Out16(uint16_t port, uint16_t value) {
  Cycle();
  Write(port, 2, value);
}
void Bus::Out32(uint16_t port, uint32_t value) {
  Cycle();
  Write(port, 4, value);
}

uint8_t Bus::Read8(uint32_t address) {
  Cycle();
  for (const MemRange& r : mem_) {
    if (address >= r.base && address - r.base < r.length) return r.device->MemRead8(address - r.base);
  }
  return 0xFF;
}

void Bus::Write8(uint32_t address, uint8_t value) {
  Cycle();
  for (const MemRange& r : mem_) {
    if (address >= r.base && address - r.base < r.length) {
      r.device->MemWrite8(address - r.base, value);
      return;
    }
  }
}

uint8_t TracedBus::In8(uint16_t port) {
  uint8_t v = bus_.In8(port);
  trace_.Io("in8", port, 1, v);
  return v;
}
uint16_t TracedBus::In16(uint16_t port) {
  uint16_t v = bus_.In16(port);
  trace_.Io("in16", port, 2, v);
  return v;
}
uint32_t TracedBus::In32(uint16_t port) {
  uint32_t v = bus_.In32(port);
  trace_.Io("in32", port, 4, v);
  return v;
}
void TracedBus::Out8(uint16_t port, uint8_t value) {
  bus_.Out8(port, value);
  trace_.Io("out8", port, 1, value);
}
void TracedBus::Out16(uint16_t port, uint16_t value) {
  bus_.Out16(port, value);
  trace_.Io("out16", port, 2, value);
}
void TracedBus::Out32(uint16_t port, uint32_t value) {
  bus_.Out32(port, value);
  trace_.Io("out32", port, 4, value);
}
uint8_t TracedBus::Read8(uint32_t address) {
  uint8_t v = mem_.Read8(address);
  trace_.Mem("mr8", address, v);
  return v;
}
void TracedBus::Write8(uint32_t address, uint8_t value) {
  mem_.Write8(address, value);
  trace_.Mem("mw8", address, value);
}

}  // namespace sim
