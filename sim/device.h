#pragma once
#include <atomic>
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
  // The first moment of virtual time at which the device may change, or answer a byte
  // cycle at offset differently, other than by the host's cycles: the end of a busy time,
  // its firmware's next step. Before it, a status poll repeated on the device meets the
  // device as the poll before left it, so the bus may stand for such polls (Bus::PollStatus).
  // 0, the default: at any moment, and every poll is made.
  virtual uint64_t SteadyUntilUs(uint16_t offset) const {
    (void)offset;
    return 0;
  }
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
//
// The bus keeps the answers in its port table instead of asking on every cycle, so a
// decoder calls DecodeChanged whenever the set of ports it decodes may have changed
// (a write or load of its decode registers); the bus then asks again before the next cycle
// that reaches a device behind it. Every change also bumps one count shared by all
// decoders, so that the bus checks its table with a single comparison per cycle, however
// many decoders stand in front of its devices (a change to another notebook's decoder only
// costs a rebuild).
class IoDecoder {
 public:
  virtual ~IoDecoder() = default;
  virtual bool Decodes(uint16_t port) const = 0;
  uint64_t DecodeGeneration() const { return decode_generation_; }
  // Changes of any decoder so far.
  static uint64_t AnyDecodeGeneration() {
    return any_decode_generation_.load(std::memory_order_relaxed);
  }

 protected:
  void DecodeChanged() {
    ++decode_generation_;
    any_decode_generation_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  uint64_t decode_generation_ = 0;
  static inline std::atomic<uint64_t> any_decode_generation_{0};
};

// The notebook's main power, as the EC drives it: EC_CMD_FINAL switches it off, and it
// stays off until the next power-on.
class PowerLatch {
 public:
  virtual ~PowerLatch() = default;
  virtual void SwitchOff() = 0;
};

}  // namespace sim
