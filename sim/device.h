#pragma once
#include <cstdint>
#include <vector>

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
// (a write or load of its decode registers); the decoder tells each of its watchers (every
// bus with a mapping behind it), and a bus asks again before its next cycle.
class IoDecoder {
 public:
  // Told of each change of a decoder's decode, and of the decoder's end.
  class Watcher {
   public:
    virtual void DecodeChanged() = 0;
    virtual void DecoderGone(const IoDecoder& decoder) = 0;

   protected:
    ~Watcher() = default;
  };

  IoDecoder() = default;
  IoDecoder(const IoDecoder&) = delete;
  IoDecoder& operator=(const IoDecoder&) = delete;
  virtual ~IoDecoder() {
    for (Watcher* watcher : watchers_) watcher->DecoderGone(*this);
  }
  virtual bool Decodes(uint16_t port) const = 0;

  // Watching is no part of the decode: a decoder passed as const takes watchers too.
  void AddWatcher(Watcher& watcher) const { watchers_.push_back(&watcher); }
  void RemoveWatcher(Watcher& watcher) const { std::erase(watchers_, &watcher); }

 protected:
  void DecodeChanged() {
    for (Watcher* watcher : watchers_) watcher->DecodeChanged();
  }

 private:
  mutable std::vector<Watcher*> watchers_;
};

// The notebook's main power, as the EC drives it: EC_CMD_FINAL switches it off, and it
// stays off until the next power-on.
class PowerLatch {
 public:
  virtual ~PowerLatch() = default;
  virtual void SwitchOff() = 0;
};

}  // namespace sim
