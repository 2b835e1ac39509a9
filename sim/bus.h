#pragma once
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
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
//
// Where each port leads is kept in a port table, so that a cycle costs one look-up instead
// of a walk of the mappings and a question to the LPC decoder. The table is built again
// before the first cycle after a mapping comes or goes, or after a decoder the bus watches
// reports that its decode changed (IoDecoder::DecodeChanged). That rebuild is a timer of
// the clock, due at once: a cycle finds the table up to date whenever nothing is due on
// the clock, and its short way needs no test of its own.
class Bus final : public PortIo, public PhysMem, private IoDecoder::Watcher {
 public:
  explicit Bus(VirtualClock& clock);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Maps ports [base, base + length) to device, behind decoder when one is given. Where
  // mappings overlap, the one made first answers. Byte cycles reach the device through
  // functions made for its own class, which a final class's compiler calls directly.
  // A class that reads runs of byte cycles in one call (IoReadRepeated, see ReadBytesOf)
  // is given them through In8Repeated.
  template <typename Device>
    requires std::derived_from<Device, IoDevice>
  [[nodiscard]] Mapping MapIo(uint16_t base, uint16_t length, Device& device,
                              const IoDecoder* decoder = nullptr) {
    return MapIoRange(base, length, device, decoder,
                      {&ReadByteOf<Device>, &WriteByteOf<Device>, &ReadBytesOf<Device>});
  }
  [[nodiscard]] Mapping MapMem(uint32_t base, uint32_t length, MemDevice& device);

  // The clock advances before the device sees the cycle, so a device compares its busy
  // times with the moment of the access. Byte cycles, nearly all of a run, take the short
  // way: no device of a byte-wide register can refuse the width, and a cycle with the port
  // table up to date and nothing due on the clock is a count, a step of the clock and a
  // call through the port's route. Anything else takes the whole cycle, out of line.
  uint8_t In8(uint16_t port) override {
    if (!QuietCycle()) [[unlikely]]
      return CycleIn8(port);
    const Route& r = RouteOf(port);
    return r.read_byte(r.device, r.offset);
  }
  uint16_t In16(uint16_t port) override;
  uint32_t In32(uint16_t port) override;
  void Out8(uint16_t port, uint8_t value) override {
    if (!QuietCycle()) [[unlikely]]
      return CycleOut8(port, value);
    const Route& r = RouteOf(port);
    r.write_byte(r.device, r.offset, value);
  }
  void Out16(uint16_t port, uint16_t value) override;
  void Out32(uint16_t port, uint32_t value) override;
  // The loop of In8, except that the reads before the first moment anything on the clock is
  // due (a timer, a listener, the table's rebuild) are given to the port's device in one
  // call where it can read them so; the count of cycles and the clock then advance as those
  // reads would have advanced them. A read with something due is made as In8 makes it, and
  // a device that cannot read the run has the rest of it made read by read.
  void In8Repeated(uint16_t port, uint8_t* out, size_t count) override;
  // The poll's loop, except that once two polls have met the devices alike, the polls that
  // could only meet them alike again (all of their cycles before the first moment a device
  // on the way, a timer or a listener can act, and before the poll's bounds) are stood for
  // in one step: the clock and the count of cycles advance as those polls would have
  // advanced them. Delay must be this bus's clock, as the notebook's is; when its time is
  // not the clock's every poll is made. The poll's watcher, if any, sees every access made
  // and the polls stood for.
  PollOutcome PollStatus(const StatusPoll& poll, Delay& delay) override;
  uint8_t Read8(uint32_t address) override;
  void Write8(uint32_t address, uint8_t value) override;

  VirtualClock& Clock() { return clock_; }
  // Port and memory cycles since the bus was made.
  uint64_t Accesses() const { return accesses_; }

 private:
  friend class Mapping;
  // A route's byte cycles. The device is null only for the open bus's, which need none.
  using ReadByte = uint8_t (*)(IoDevice* device, uint16_t offset);
  using WriteByte = void (*)(IoDevice* device, uint16_t offset, uint8_t value);
  // count byte reads of offset, the k-th at the clock's now + k, with nothing due on the
  // clock until after the last; false when the device cannot read them so (nothing is read).
  using ReadBytes = bool (*)(IoDevice* device, uint16_t offset, uint8_t* out, size_t count);
  // The byte cycles of a mapping's device, made for its class.
  struct ByteCycles {
    ReadByte read_byte;
    WriteByte write_byte;
    ReadBytes read_bytes;
  };
  template <typename Device>
  static uint8_t ReadByteOf(IoDevice* device, uint16_t offset) {
    return static_cast<uint8_t>(static_cast<Device*>(device)->IoRead(offset, 1));
  }
  template <typename Device>
  static void WriteByteOf(IoDevice* device, uint16_t offset, uint8_t value) {
    static_cast<Device*>(device)->IoWrite(offset, 1, value);
  }
  // A class's own IoReadRepeated(offset, out, count), called with the clock at the moment
  // before the first read, gives the bytes count reads of offset give, each at its own
  // moment, and leaves the device as they leave it; or, where it cannot, reads nothing and
  // says false. Its reads schedule nothing on the clock and change no decode. A class
  // without one has each read made on its own.
  template <typename Device>
  static bool ReadBytesOf(IoDevice* device, uint16_t offset, uint8_t* out, size_t count) {
    if constexpr (requires(Device& d) {
                    { d.IoReadRepeated(offset, out, count) } -> std::same_as<bool>;
                  }) {
      return static_cast<Device*>(device)->IoReadRepeated(offset, out, count);
    } else {
      return false;
    }
  }
  // A port no device answers, or whose decoder keeps the cycle from its device: all ones,
  // and writes go nowhere. Its runs of reads are made read by read, as any other port's
  // without a device of its own to read them.
  static uint8_t ReadOpenBus(IoDevice*, uint16_t) { return 0xFF; }
  static void WriteOpenBus(IoDevice*, uint16_t, uint8_t) {}
  static bool ReadNoBytes(IoDevice*, uint16_t, uint8_t*, size_t) { return false; }
  Mapping MapIoRange(uint16_t base, uint16_t length, IoDevice& device, const IoDecoder* decoder,
                     ByteCycles cycles);

  struct IoRange {
    int id;
    uint16_t base;
    uint16_t length;
    IoDevice* device;
    const IoDecoder* decoder;
    ByteCycles cycles;
  };
  struct MemRange {
    int id;
    uint32_t base;
    uint32_t length;
    MemDevice* device;
  };
  // Where a port leads: the device of the first mapping that covers it (null: none), the
  // port's offset in that mapping, the ports from it to the mapping's end (a wider cycle
  // must fit), and whether the mapping's decoder lets the port through. Its byte cycles
  // are the device's where it is decoded, the open bus's everywhere else, so that a byte
  // cycle needs no test of its own.
  struct Route {
    ReadByte read_byte = &ReadOpenBus;
    WriteByte write_byte = &WriteOpenBus;
    ReadBytes read_bytes = &ReadNoBytes;
    IoDevice* device = nullptr;
    uint16_t offset = 0;
    uint16_t room = 0;
    bool decoded = false;
  };
  // The ports a notebook maps lie in a few 64-port pages; the others share page 0, on
  // which nothing is mapped.
  static constexpr unsigned kRoutePageShift = 6;
  static constexpr uint32_t kRoutePagePorts = 1u << kRoutePageShift;
  using RoutePage = std::array<Route, kRoutePagePorts>;
  static uint16_t PageIndex(uint32_t port) {
    return static_cast<uint16_t>(port >> kRoutePageShift);
  }
  static uint32_t InPage(uint32_t port) { return port & (kRoutePagePorts - 1); }
  const Route& RouteOf(uint16_t port) const {
    return (*route_page_at_[PageIndex(port)])[InPage(port)];
  }
  // The full cycle's look-up, which may come before the clock has run the rebuild (a wide
  // cycle split into bytes, the first of which changes the decode).
  const Route& FindIo(uint16_t port) {
    if (!routes_current_) [[unlikely]]
      BuildRoutes();
    return RouteOf(port);
  }
  [[gnu::noinline]] void BuildRoutes();
  // The table is out of date: it is rebuilt at the next advance of the clock, at the latest
  // before the next cycle.
  void RoutesChanged();
  void DecodeChanged() override { RoutesChanged(); }
  void DecoderGone(const IoDecoder& decoder) override;
  // The whole byte cycle: the clock's advance runs whatever is due, the table is rebuilt
  // if it is out of date.
  [[gnu::noinline]] uint8_t CycleIn8(uint16_t port);
  [[gnu::noinline]] void CycleOut8(uint16_t port, uint8_t value);
  // PollStatus's other loops: every poll made (the poll's time is not the clock's), and a
  // poll with a request.
  [[gnu::noinline]] PollOutcome PollInFull(const StatusPoll& poll, Delay& delay,
                                           uint64_t start_us);
  [[gnu::noinline]] PollOutcome PollWithRequest(const StatusPoll& poll, uint64_t start_us);
  // One poll of those loops, the polls-th: the request's writes, then the read of status,
  // each shown to the poll's watcher. Its outcome is in outcome; true when it ends the
  // loop: the status matched, the count allows no more, or elapsed_us() (the time since the
  // first poll, taken after the read) reached the time-out.
  template <typename ElapsedUs>
  bool PollOnce(const StatusPoll& poll, uint64_t polls, ElapsedUs elapsed_us,
                PollOutcome& outcome);
  // Stands for the polls after polls made that can only meet the devices as the last one
  // did (it read status): those before the first moment a device on the way, a timer or a
  // listener can act, and before the poll's bounds. The number stood for.
  uint64_t StandFor(const StatusPoll& poll, uint8_t status, uint64_t polls, uint64_t start_us);
  uint64_t SteadyUntilUs(uint16_t port);
  uint32_t Read(uint16_t port, unsigned width);
  void Write(uint16_t port, unsigned width, uint32_t value);
  void Unmap(int id);

  void Cycle() {
    ++accesses_;
    clock_.Advance(1);
  }
  // How many of the next count cycles can be made with nothing run on the clock: the k-th
  // is at now + k, before the first moment anything is due.
  size_t QuietCycles(size_t count) const {
    const uint64_t now_us = clock_.NowUs();
    const uint64_t quiet_us = clock_.QuietUntilUs();
    if (quiet_us <= now_us) return 0;
    return static_cast<size_t>(std::min<uint64_t>(count, quiet_us - now_us - 1));
  }
  // A cycle with nothing run on the clock, the table's rebuild included, made (true) or
  // left to Cycle (false).
  bool QuietCycle() {
    if (!clock_.AdvanceIfQuiet(1)) return false;
    ++accesses_;
    return true;
  }

  VirtualClock& clock_;
  uint64_t accesses_ = 0;
  std::vector<IoRange> io_;
  std::vector<MemRange> mem_;
  int next_id_ = 1;
  // The decoders the bus's mappings have stood behind, each watched until it or the bus
  // goes.
  std::vector<const IoDecoder*> watched_;
  bool routes_current_ = false;
  VirtualClock::TimerId rebuild_timer_;
  static constexpr size_t kRoutePages = 0x10000 / kRoutePagePorts;
  std::vector<RoutePage> route_pages_;
  // Each page's routes, in route_pages_ (set by BuildRoutes).
  std::array<const RoutePage*, kRoutePages> route_page_at_{};
};

}  // namespace sim
