#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "common/phys_mem.h"
#include "common/port_io.h"
#include "sim/device.h"
#include "sim/virtual_clock.h"

namespace sim {

class Bus;

// A registration on the bus; it unregisters itself when destroyed.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Bus* bus, int id) : bus_(bus), id_(id) {}
  Mapping(Mapping&& other) noexcept : bus_(other.bus_), id_(other.id_) { other.bus_ = nullptr; }
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { Reset(); }
  void Reset();

 private:
  Bus* bus_ = nullptr;
  int id_ = 0;
};

// The notebook's I/O and memory buses. Every access costs one microsecond of virtual time.
// An access no device claims reads all ones and is dropped, as on a PC.
class Bus : public PortIo, public PhysMem {
 public:
  explicit Bus(VirtualClock& clock) : clock_(clock) {}

  // Maps ports [base, base + length) to device, behind decoder when one is given.
  [[nodiscard]] Mapping MapIo(uint16_t base, uint16_t length, IoDevice& device,
                              const IoDecoder* decoder = nullptr);
  [[nodiscard]] Mapping MapMem(uint32_t base, uint32_t length, MemDevice& device);

  uint8_t In8(uint16_t port) override;
  uint16_t In16(uint16_t port) override;
  uint32_t In32(uint16_t port) override;
  void Out8(uint16_t port, uint8_t value) override;
  void Out16(uint16_t port, uint16_t value) override;
  void Out32(uint16_t port, uint32_t value) override;
  uint8_t Read8(uint32_t address) override;
  void Write8(uint32_t address, uint8_t value) override;

  VirtualClock& Clock() { return clock_; }
  // Port and memory cycles since the bus was made.
  uint64_t Accesses() const { return accesses_; }

 private:
  friend class Mapping;
  struct IoRange {
    int id;
    uint16_t base;
    uint16_t length;
    IoDevice* device;
    const IoDecoder* decoder;
  };
  struct MemRange {
    int id;
    uint32_t base;
    uint32_t length;
    MemDevice* device;
  };

  const IoRange* FindIo(uint16_t port) const;
  uint32_t Read(uint16_t port, unsigned width);
  void Write(uint16_t port, unsigned width, uint32_t value);
  void Unmap(int id);

  void Cycle() {
    ++accesses_;
    clock_.Advance(1);
  }

  VirtualClock& clock_;
  uint64_t accesses_ = 0;
  std::vector<IoRange> io_;
  std::vector<MemRange> mem_;
  int next_id_ = 1;
};

// The trace decorator: forwards every access to the buses (the notebook's, or the real
// machine's) and writes its trace line.
class Trace;
class TracedBus : public PortIo, public PhysMem {
 public:
  TracedBus(PortIo& io, PhysMem& mem, Trace& trace) : bus_(io), mem_(mem), trace_(trace) {}
  uint8_t In8(uint16_t port) override;
  uint16_t In16(uint16_t port) override;
  uint32_t In32(uint16_t port) override;
  void Out8(uint16_t port, uint8_t value) override;
  void Out16(uint16_t port, uint16_t value) override;
  void Out32(uint16_t port, uint32_t value) override;
  uint8_t Read8(uint32_t address) override;
  void Write8(uint32_t address, uint8_t value) override;

 private:
  PortIo& bus_;
  PhysMem& mem_;
  Trace& trace_;
};

}  // namespace sim
