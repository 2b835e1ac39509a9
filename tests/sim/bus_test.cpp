#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <set>
#include <vector>

#include "common/delay.h"
#include "common/port_forwarding.h"
#include "common/status_poll.h"
#include "sim/bus.h"
#include "sim/notebook.h"
#include "tests/support/image_files.h"
#include "tracing/trace.h"
#include "tracing/traced_io.h"

namespace {

TEST(Bus, UnclaimedPortsReadAllOnesAndEveryAccessCostsAMicrosecond) {
  sim::Notebook notebook{sim::Profile{}};
  uint64_t start = notebook.Clock().NowUs();
  EXPECT_EQ(notebook.Io().In8(0x0300), 0xFF);
  EXPECT_EQ(notebook.Io().In16(0x0300), 0xFFFF);
  EXPECT_EQ(notebook.Io().In32(0x0300), 0xFFFFFFFFu);
  EXPECT_EQ(notebook.Mem().Read8(0xFEB00000u), 0xFF);
  EXPECT_EQ(notebook.Clock().NowUs() - start, 4u);
}

TEST(PciHost, AbsentFunctionReadsAllOnesAndAddressLatchesOnlyDwords) {
  sim::Notebook notebook{sim::Profile{}};
  PortIo& io = notebook.Io();
  io.Out32(0xCF8, 0x80070000u);  // bus 7: nothing there
  EXPECT_EQ(io.In32(0xCF8), 0x80070000u);
  EXPECT_EQ(io.In32(0xCFC), 0xFFFFFFFFu);
  io.Out8(0xCF8, 0x00);
  EXPECT_EQ(io.In32(0xCF8), 0x80070000u);
}

}  // namespace

// ---- the bus on its own: mappings, widths and decoders ----

namespace {

struct Cycle {
  bool write;
  unsigned width_bytes;
  uint16_t offset;
  uint32_t value;

  bool operator==(const Cycle&) const = default;
};

// Answers a byte cycle with tag + offset and a wider one with 0xA0A0, tag, offset (never
// what byte cycles put together would give), and keeps every cycle it sees.
class ProbeDevice : public sim::IoDevice {
 public:
  ProbeDevice(uint8_t tag, bool takes_wide_cycles) : tag_(tag), wide_(takes_wide_cycles) {}
  bool AcceptsWidth(unsigned width_bytes) const override { return width_bytes == 1 || wide_; }
  uint32_t IoRead(uint16_t offset, unsigned width_bytes) override {
    cycles.push_back({false, width_bytes, offset, 0});
    if (width_bytes == 1) return static_cast<uint8_t>(tag_ + offset);
    return 0xA0A00000u | uint32_t{tag_} << 8 | offset;
  }
  void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override {
    cycles.push_back({true, width_bytes, offset, value});
  }

  std::vector<Cycle> cycles;

 private:
  uint8_t tag_;
  bool wide_;
};

// A decoder whose ports a test chooses, reporting each change as the LPC bridge does.
class ChosenPorts : public sim::IoDecoder {
 public:
  bool Decodes(uint16_t port) const override { return ports_.contains(port); }
  void Choose(std::set<uint16_t> ports) {
    ports_ = std::move(ports);
    DecodeChanged();
  }

 private:
  std::set<uint16_t> ports_;
};

class BareBus : public testing::Test {
 protected:
  sim::VirtualClock clock;
  sim::Bus bus{clock};
};

TEST_F(BareBus, MappingsMadeOrDroppedBetweenCyclesAnswerTheNextOne) {
  ProbeDevice first(0x10, false), second(0x20, false);
  EXPECT_EQ(bus.In8(0x0302), 0xFF);
  {
    sim::Mapping a = bus.MapIo(0x0300, 4, first);
    EXPECT_EQ(bus.In8(0x0302), 0x12);
    // Overlapping: the mapping made first keeps 0x302-0x303.
    sim::Mapping b = bus.MapIo(0x0302, 4, second);
    EXPECT_EQ(bus.In8(0x0303), 0x13);
    EXPECT_EQ(bus.In8(0x0304), 0x22);
    a.Reset();
    EXPECT_EQ(bus.In8(0x0303), 0x21) << "the overlapped mapping answers once the first is gone";
    EXPECT_EQ(bus.In8(0x0300), 0xFF);
    EXPECT_EQ(bus.In8(0x0306), 0xFF) << "one past the end";
  }
  EXPECT_EQ(bus.In8(0x0304), 0xFF) << "a destroyed mapping answers nothing";

  // A range running past the last port ends there; it does not wrap to port 0.
  sim::Mapping top = bus.MapIo(0xFFFE, 8, first);
  EXPECT_EQ(bus.In8(0xFFFF), 0x11);
  EXPECT_EQ(bus.In8(0x0000), 0xFF);
  EXPECT_EQ(bus.In8(0x0001), 0xFF);
}

// A cycle as wide as the device takes, inside its range, reaches it whole; any other goes
// out as byte cycles, each to whatever answers its port. Every one costs one microsecond.
TEST_F(BareBus, WideCyclesReachADeviceWholeOnlyWhenItTakesThemAndTheyFit) {
  ProbeDevice wide(0x40, true), bytes(0x50, false);
  sim::Mapping wide_mapping = bus.MapIo(0x0400, 8, wide);
  sim::Mapping bytes_mapping = bus.MapIo(0x0500, 4, bytes);
  sim::Mapping low_mapping = bus.MapIo(0x0000, 1, bytes);

  struct Case {
    const char* what;
    unsigned width_bytes;
    uint16_t port;
    uint32_t read;
    std::vector<Cycle> wide_cycles;
    std::vector<Cycle> byte_cycles;
  };
  const Case cases[] = {
      {"word, whole", 2, 0x0400, 0x4000, {{false, 2, 0, 0}}, {}},
      {"dword, whole", 4, 0x0404, 0xA0A04004u, {{false, 4, 4, 0}}, {}},
      {"dword past the end", 4, 0x0406, 0xFFFF4746u, {{false, 1, 6, 0}, {false, 1, 7, 0}}, {}},
      {"word to a byte device", 2, 0x0501, 0x5251, {}, {{false, 1, 1, 0}, {false, 1, 2, 0}}},
      {"dword across two devices", 4, 0x04FF, 0x525150FFu, {},
       {{false, 1, 0, 0}, {false, 1, 1, 0}, {false, 1, 2, 0}}},
      {"word at the last port", 2, 0xFFFF, 0x50FF, {}, {{false, 1, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wide.cycles.clear();
    bytes.cycles.clear();
    const uint64_t start_us = clock.NowUs();
    const uint64_t start_accesses = bus.Accesses();
    const uint32_t value = c.width_bytes == 2 ? bus.In16(c.port) : bus.In32(c.port);
    EXPECT_EQ(value, c.read) << std::hex << value;
    EXPECT_EQ(wide.cycles, c.wide_cycles);
    EXPECT_EQ(bytes.cycles, c.byte_cycles);
    EXPECT_EQ(clock.NowUs() - start_us, 1u);
    EXPECT_EQ(bus.Accesses() - start_accesses, 1u);
  }

  wide.cycles.clear();
  bytes.cycles.clear();
  bus.Out32(0x0400, 0x11223344u);
  bus.Out16(0x0502, 0xBEEF);
  bus.Out16(0x0407, 0xCAFE);
  EXPECT_EQ(wide.cycles, (std::vector<Cycle>{{true, 4, 0, 0x11223344u}, {true, 1, 7, 0xFE}}));
  EXPECT_EQ(bytes.cycles, (std::vector<Cycle>{{true, 1, 2, 0xEF}, {true, 1, 3, 0xBE}}));
}

TEST_F(BareBus, TheDecoderGatesEveryCycleAndItsChangesCountFromTheNextOne) {
  ChosenPorts lpc;
  ProbeDevice wide(0x60, true), bytes(0x70, false);
  sim::Mapping wide_mapping = bus.MapIo(0x0700, 4, wide, &lpc);
  sim::Mapping bytes_mapping = bus.MapIo(0x0710, 4, bytes, &lpc);

  EXPECT_EQ(bus.In8(0x0700), 0xFF);
  EXPECT_EQ(bus.In16(0x0700), 0xFFFF);
  EXPECT_EQ(bus.In32(0x0710), 0xFFFFFFFFu);
  bus.Out8(0x0711, 0x99);
  EXPECT_TRUE(wide.cycles.empty());
  EXPECT_TRUE(bytes.cycles.empty()) << "an undecoded write is dropped";

  lpc.Choose({0x0701, 0x0711});
  EXPECT_EQ(bus.In8(0x0701), 0x61);
  // A cycle the device takes whole is decoded at its first port only.
  EXPECT_EQ(bus.In16(0x0700), 0xFFFF);
  EXPECT_EQ(wide.cycles, (std::vector<Cycle>{{false, 1, 1, 0}}));
  // Byte cycles are decoded one by one.
  EXPECT_EQ(bus.In16(0x0710), 0x71FF);
  bus.Out16(0x0710, 0x1234);
  EXPECT_EQ(bytes.cycles, (std::vector<Cycle>{{false, 1, 1, 0}, {true, 1, 1, 0x12}}));

  lpc.Choose({});
  EXPECT_EQ(bus.In8(0x0701), 0xFF);
  EXPECT_EQ(bus.In8(0x0711), 0xFF);
  lpc.Choose({0x0700});
  EXPECT_EQ(bus.In32(0x0700), 0xA0A06000u);
}

// A decoder tells the buses behind it of each change, and the table is rebuilt at the next
// advance of the clock: the next cycle sees the change however the clock moved meanwhile
// (a wait, a clock set back to an earlier time), on every bus behind the decoder.
TEST(Bus, ADecodeChangeReachesTheNextCycleHoweverTheClockMovesBetween) {
  struct Case {
    const char* name;
    void (*between)(sim::VirtualClock& clock);
  };
  const Case cases[] = {
      {"nothing between", [](sim::VirtualClock&) {}},
      {"a wait", [](sim::VirtualClock& clock) { clock.Advance(1000); }},
      {"the clock set back", [](sim::VirtualClock& clock) { clock.Set(0); }},
      {"a wait, then the clock set back",
       [](sim::VirtualClock& clock) {
         clock.Advance(1000);
         clock.Set(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChosenPorts lpc;
    sim::VirtualClock clock_a, clock_b;
    sim::Bus bus_a{clock_a}, bus_b{clock_b};
    ProbeDevice device_a(0x60, false), device_b(0x70, false);
    sim::Mapping a = bus_a.MapIo(0x0700, 2, device_a, &lpc);
    sim::Mapping b = bus_b.MapIo(0x0700, 2, device_b, &lpc);
    EXPECT_EQ(bus_a.In8(0x0701), 0xFF);
    EXPECT_EQ(bus_b.In8(0x0701), 0xFF);
    clock_a.Advance(500);
    lpc.Choose({0x0701});
    c.between(clock_a);
    c.between(clock_b);
    EXPECT_EQ(bus_a.In8(0x0701), 0x61);
    EXPECT_EQ(bus_b.In8(0x0701), 0x71);
    lpc.Choose({});
    c.between(clock_a);
    EXPECT_EQ(bus_a.In8(0x0701), 0xFF);
    EXPECT_EQ(bus_b.In8(0x0701), 0xFF);
  }
}

// A bus and a decoder it watches end in either order; the one left works on.
TEST(Bus, ABusAndADecoderItWatchesMayEndInEitherOrder) {
  ProbeDevice device(0x60, false);
  {
    sim::VirtualClock clock;
    ChosenPorts lpc;
    {
      sim::Bus bus{clock};
      sim::Mapping m = bus.MapIo(0x0700, 1, device, &lpc);
      lpc.Choose({0x0700});
      EXPECT_EQ(bus.In8(0x0700), 0x60);
    }
    lpc.Choose({});  // no bus to tell any more
    clock.Advance(10);
  }
  {
    sim::VirtualClock clock;
    sim::Bus bus{clock};
    {
      ChosenPorts lpc;
      sim::Mapping m = bus.MapIo(0x0700, 1, device, &lpc);
      lpc.Choose({0x0700});
      EXPECT_EQ(bus.In8(0x0700), 0x60);
    }
    ChosenPorts other;
    sim::Mapping m = bus.MapIo(0x0700, 1, device, &other);
    EXPECT_EQ(bus.In8(0x0700), 0xFF);
    other.Choose({0x0700});
    EXPECT_EQ(bus.In8(0x0700), 0x60);
  }
}

// A byte cycle takes the short way when nothing is due on the clock (the table's rebuild
// included), the whole cycle otherwise. Both ways reach the same device with the same cycles
// and read the same, on a decoded, an undecoded and an unmapped port, and across a change
// of the decode.
TEST(Bus, ByteCyclesAnswerAlikeWhetherOrNotTheClockHasSomethingDue) {
  struct Machine {
    explicit Machine(bool busy_clock) {
      wide_mapping = bus.MapIo(0x0700, 4, wide, &lpc);
      bytes_mapping = bus.MapIo(0x0710, 4, bytes);
      // A timer due at every cycle keeps every cycle off the short way.
      if (busy_clock) {
        tick = clock.AddTimer([this](uint64_t now_us) {
          ++ticks;
          clock.Schedule(tick, now_us + 1);
        });
        clock.Schedule(tick, 1);
      }
    }
    std::vector<uint32_t> Run() {
      std::vector<uint32_t> reads;
      lpc.Choose({0x0701});
      for (const uint16_t port : std::array<uint16_t, 4>{0x0700, 0x0701, 0x0712, 0x0900}) {
        bus.Out8(port, static_cast<uint8_t>(port));
        reads.push_back(bus.In8(port));
      }
      lpc.Choose({0x0700});
      reads.push_back(bus.In8(0x0700));
      reads.push_back(bus.In8(0x0701));
      bus.Out8(0x0701, 0x55);
      return reads;
    }
    sim::VirtualClock clock;
    sim::Bus bus{clock};
    ChosenPorts lpc;
    ProbeDevice wide{0x60, true}, bytes{0x70, false};
    sim::Mapping wide_mapping, bytes_mapping;
    sim::VirtualClock::TimerId tick = 0;
    uint64_t ticks = 0;
  };
  Machine quiet(false), busy(true);
  const std::vector<uint32_t> reads = quiet.Run();
  EXPECT_EQ(reads, (std::vector<uint32_t>{0xFF, 0x61, 0x72, 0xFF, 0x60, 0xFF}));
  EXPECT_EQ(busy.Run(), reads);
  EXPECT_EQ(busy.ticks, busy.bus.Accesses()) << "every cycle of the busy machine ran its timer";
  for (const Machine* m : {&quiet, &busy}) {
    EXPECT_EQ(m->wide.cycles, (std::vector<Cycle>{{true, 1, 1, 0x01}, {false, 1, 1, 0},
                                                  {false, 1, 0, 0}}));
    EXPECT_EQ(m->bytes.cycles, (std::vector<Cycle>{{true, 1, 2, 0x12}, {false, 1, 2, 0}}));
    EXPECT_EQ(m->clock.NowUs(), 11u);
    EXPECT_EQ(m->bus.Accesses(), 11u);
  }
}

// A register whose every read answers the number of reads before it, and which reads a
// run of them in one call when it takes runs. It keeps each call it gets: the moment of
// its first read and how many reads it stood for.
class CountingRegister final : public sim::IoDevice {
 public:
  struct Call {
    uint64_t first_us;
    size_t reads;
    bool operator==(const Call&) const = default;
  };
  CountingRegister(const sim::VirtualClock& clock, bool takes_runs)
      : clock_(clock), takes_runs_(takes_runs) {}
  uint32_t IoRead(uint16_t, unsigned) override {
    calls.push_back({clock_.NowUs(), 1});
    return reads_++;
  }
  void IoWrite(uint16_t, unsigned, uint32_t) override {}
  bool IoReadRepeated(uint16_t, uint8_t* out, size_t count) {
    if (!takes_runs_) return false;
    calls.push_back({clock_.NowUs() + 1, count});  // the clock stands before the first read
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(reads_++);
    return true;
  }
  std::vector<Call> calls;

 private:
  const sim::VirtualClock& clock_;
  bool takes_runs_;
  uint32_t reads_ = 0;
};

// A run of reads gives the bytes, the cycles and the moments its loop of In8 gives. A
// device that takes runs is given the reads before a timer due in the run in one call; the
// read at the timer's moment is a cycle of its own, made after the timer ran; the rest is
// one call again. A device that refuses runs, and every read in the loop, is read by read.
TEST(Bus, ARunOfReadsIsTheLoopOfItsReads) {
  struct Machine {
    explicit Machine(bool takes_runs) : device(clock, takes_runs) {
      mapping = bus.MapIo(0x0300, 1, device);
      timer = clock.AddTimer([this](uint64_t now_us) { timer_ran_us.push_back(now_us); });
      clock.Advance(1);  // the port table's rebuild, due at once
      clock.Schedule(timer, 11);
    }
    std::vector<uint8_t> Read(bool as_run) {
      std::vector<uint8_t> bytes(25);
      if (as_run) {
        bus.In8Repeated(0x0300, bytes.data(), bytes.size());
      } else {
        bus.PortIo::In8Repeated(0x0300, bytes.data(), bytes.size());
      }
      return bytes;
    }
    sim::VirtualClock clock;
    sim::Bus bus{clock};
    CountingRegister device;
    sim::Mapping mapping;
    sim::VirtualClock::TimerId timer = 0;
    std::vector<uint64_t> timer_ran_us;
  };
  Machine loop(true);
  const std::vector<uint8_t> bytes = loop.Read(false);
  ASSERT_EQ(loop.device.calls.size(), 25u);
  EXPECT_EQ(loop.device.calls[9], (CountingRegister::Call{11, 1}));
  EXPECT_EQ(loop.timer_ran_us, std::vector<uint64_t>{11});

  using Calls = std::vector<CountingRegister::Call>;
  struct Case {
    bool takes_runs;
    Calls calls;
  };
  for (const Case& c : {Case{true, Calls{{2, 9}, {11, 1}, {12, 15}}},
                        Case{false, loop.device.calls}}) {
    SCOPED_TRACE(c.takes_runs ? "takes runs" : "refuses runs");
    Machine run(c.takes_runs);
    EXPECT_EQ(run.Read(true), bytes);
    EXPECT_EQ(run.device.calls, c.calls);
    EXPECT_EQ(run.timer_ran_us, loop.timer_ran_us);
    EXPECT_EQ(run.clock.NowUs(), loop.clock.NowUs());
    EXPECT_EQ(run.bus.Accesses(), loop.bus.Accesses());
  }
}

}  // namespace

// ---- status polls the bus stands for ----

namespace {

// A status register at offset 0 that reads busy (0x01) until ready_us, then ready (0x00),
// or ready from the moment a timer of the clock says so; offset 1 takes request bytes.
// Steady, it tells the bus when its busy time ends; opaque, it says nothing, and every poll
// is made.
class TimedStatus : public sim::IoDevice {
 public:
  TimedStatus(const sim::VirtualClock& clock, uint64_t ready_us, bool steady)
      : clock_(clock), ready_us_(ready_us), steady_(steady) {}
  uint32_t IoRead(uint16_t, unsigned) override {
    ++reads;
    return (clock_.NowUs() < ready_us_ && !released) ? 0x01 : 0x00;
  }
  void IoWrite(uint16_t, unsigned, uint32_t) override { ++writes; }
  uint64_t SteadyUntilUs(uint16_t) const override {
    if (!steady_) return 0;
    return clock_.NowUs() < ready_us_ ? ready_us_ : sim::VirtualClock::kNever;
  }
  uint64_t reads = 0;
  uint64_t writes = 0;
  bool released = false;  // set by a timer

 private:
  const sim::VirtualClock& clock_;
  const uint64_t ready_us_;
  const bool steady_;
};

class ClockDelay : public Delay {
 public:
  explicit ClockDelay(sim::VirtualClock& clock) : clock_(clock) {}
  void Wait(uint32_t delay_ms) override { clock_.Advance(uint64_t{delay_ms} * 1000); }
  uint64_t NowUs() override { return clock_.NowUs(); }

 private:
  sim::VirtualClock& clock_;
};

// The bus seen through a decorator that has the interface's own poll: every poll made.
class EveryPoll final : public PortForwarding<EveryPoll> {
 public:
  explicit EveryPoll(sim::Bus& bus) : bus_(bus) {}
  template <typename T>
  T Read(uint16_t port) {
    return PortIn<T>(bus_, port);
  }
  template <typename T>
  void Write(uint16_t port, T value) {
    PortOut<T>(bus_, port, value);
  }

 private:
  sim::Bus& bus_;
};

struct PollCase {
  const char* name;
  uint64_t ready_us;   // the device's busy time ends
  uint64_t timer_us;   // a timer makes it ready (0: none)
  uint64_t listen_us;  // a listener's interval (0: none)
  size_t request_writes;
  uint64_t timeout_us;
  uint64_t max_polls;
  bool steady;
};

// One notebook-like machine: a clock, a bus, the device at 0x100 and what watches it.
struct PollMachine {
  explicit PollMachine(const PollCase& c) : device(clock, c.ready_us, c.steady) {
    mapping = bus.MapIo(0x100, 2, device);
    clock.Advance(3);  // not at time 0
    if (c.timer_us != 0) {
      const auto timer = clock.AddTimer([this](uint64_t) { device.released = true; });
      clock.Schedule(timer, c.timer_us);
    }
    if (c.listen_us != 0)
      clock.AddListener([this](uint64_t now_us) { seen_us.push_back(now_us); }, c.listen_us);
  }
  StatusPoll Poll(const PollCase& c) const {
    StatusPoll poll;
    poll.request = request.data();
    poll.request_writes = c.request_writes;
    poll.status_port = 0x100;
    poll.mask = 0x01;
    poll.wanted = 0x00;
    poll.timeout_us = c.timeout_us;
    poll.max_polls = c.max_polls;
    return poll;
  }
  sim::VirtualClock clock;
  sim::Bus bus{clock};
  TimedStatus device;
  sim::Mapping mapping;
  ClockDelay delay{clock};
  std::vector<uint64_t> seen_us;
  const std::array<PortWrite, 3> request = {{{0x101, 0x0F}, {0x101, 0xFE}, {0x101, 0x05}}};
};

TEST(BusPoll, PollsStoodForEndAsTheLoopOfTheirAccessesEnds) {
  constexpr uint64_t kNo = StatusPoll::kNoTimeout;
  const PollCase cases[] = {
      {"busy time ends", 50'000, 0, 0, 0, kNo, StatusPoll::kNoLimit, true},
      {"with request writes", 50'000, 0, 0, 3, kNo, StatusPoll::kNoLimit, true},
      {"request writes, odd end", 50'003, 0, 0, 2, kNo, StatusPoll::kNoLimit, true},
      {"the time-out comes first", 50'000, 0, 0, 0, 20'000, StatusPoll::kNoLimit, true},
      {"the time-out, request writes", 50'000, 0, 0, 3, 20'001, StatusPoll::kNoLimit, true},
      {"the polls' bound comes first", 50'000, 0, 0, 0, kNo, 30'000, true},
      {"the polls' bound, request writes", 50'000, 0, 0, 3, kNo, 3'001, true},
      {"a timer ends it first", 50'000, 12'345, 0, 0, kNo, StatusPoll::kNoLimit, true},
      {"a timer, request writes", 50'000, 12'345, 0, 3, kNo, StatusPoll::kNoLimit, true},
      {"a timer due on the next cycle", 50'000, 5, 0, 0, kNo, StatusPoll::kNoLimit, true},
      {"a timer two polls on", 50'000, 6, 0, 0, kNo, StatusPoll::kNoLimit, true},
      {"a timer three polls on", 50'000, 7, 0, 0, kNo, StatusPoll::kNoLimit, true},
      {"a timer next cycle, request writes", 50'000, 8, 0, 3, kNo, StatusPoll::kNoLimit, true},
      {"a listener watches", 50'000, 0, 1'000, 3, kNo, StatusPoll::kNoLimit, true},
      {"ready at once", 0, 0, 0, 3, kNo, StatusPoll::kNoLimit, true},
      {"ready on the first poll's heels", 5, 0, 0, 0, kNo, StatusPoll::kNoLimit, true},
      {"an opaque device", 5'000, 0, 0, 3, kNo, StatusPoll::kNoLimit, false},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    PollMachine stood(c), made(c);
    EveryPoll every(made.bus);
    const PollOutcome a = stood.bus.PollStatus(stood.Poll(c), stood.delay);
    const PollOutcome b = every.PollStatus(made.Poll(c), made.delay);
    EXPECT_EQ(a.met, b.met);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.polls, b.polls);
    EXPECT_EQ(stood.clock.NowUs(), made.clock.NowUs());
    EXPECT_EQ(stood.bus.Accesses(), made.bus.Accesses());
    EXPECT_EQ(stood.seen_us, made.seen_us);
    EXPECT_EQ(made.device.reads, b.polls);  // the loop makes every poll
    if (c.steady && b.polls > 100) {
      EXPECT_LT(stood.device.reads * 10, made.device.reads) << "the bus made the polls it could stand for";
    } else if (!c.steady) {
      EXPECT_EQ(stood.device.reads, made.device.reads);
      EXPECT_EQ(stood.device.writes, made.device.writes);
    }
  }
}

// Where the poll's time is not the bus's clock (a Delay of another clock), the bus cannot
// know when the poll's bound falls, and makes every poll.
TEST(BusPoll, APollTimedOnAnotherClockIsMadeInFull) {
  const PollCase c{"another clock", 5'000, 0, 0, 0, StatusPoll::kNoTimeout, StatusPoll::kNoLimit,
                   true};
  PollMachine machine(c);
  sim::VirtualClock other;
  other.Advance(1'000'000);
  ClockDelay other_delay(other);
  const PollOutcome outcome = machine.bus.PollStatus(machine.Poll(c), other_delay);
  EXPECT_TRUE(outcome.met);
  EXPECT_EQ(machine.device.reads, outcome.polls);
}

// A traced poll still writes the line of every access: the polls the bus stood for are
// written as the ones it made would have been, byte for byte, whatever the time's digits
// do meanwhile (a carry through 99999 -> 100000 falls inside the busy time here).
TEST(BusPoll, ATracedPollWritesEveryLineOfThePollsStoodFor) {
  const test_support::TempDirectory temp;
  auto traced_poll = [&](const PollCase& c, bool every_poll, bool fold, const std::string& name) {
    PollMachine machine(c);
    machine.clock.Set(99'000);
    tracing::Trace trace(machine.clock.NowRef());
    const std::string path = temp.Path() + "/" + name;
    std::remove(path.c_str());  // the trace appends
    EXPECT_TRUE(trace.Open(path));
    trace.SetFoldReads(fold);
    EveryPoll every(machine.bus);
    PollOutcome outcome{};
    if (every_poll) {
      tracing::TracedIo<EveryPoll, sim::Bus> io(every, machine.bus, trace);
      outcome = io.PollStatus(machine.Poll(c), machine.delay);
    } else {
      tracing::TracedIo<sim::Bus, sim::Bus> io(machine.bus, machine.bus, trace);
      outcome = io.PollStatus(machine.Poll(c), machine.delay);
    }
    trace.Close();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::tuple{outcome.polls, machine.device.reads, text.str()};
  };
  const PollCase cases[] = {
      {"request writes", 150'000, 0, 0, 3, StatusPoll::kNoTimeout, StatusPoll::kNoLimit, true},
      {"a plain read, a listener", 150'000, 0, 700, 0, 30'000, StatusPoll::kNoLimit, true},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [polls, stood_reads, stood_text] = traced_poll(c, false, false, "stood.log");
    const auto [every_polls, every_reads, every_text] = traced_poll(c, true, false, "every.log");
    EXPECT_EQ(polls, every_polls);
    EXPECT_EQ(stood_text, every_text);
    EXPECT_EQ(static_cast<uint64_t>(std::count(stood_text.begin(), stood_text.end(), '\n')),
              polls * (c.request_writes + 1));
    EXPECT_LT(stood_reads * 10, every_reads);
    // A trace that folds its reads takes each read in turn: every poll is made.
    const auto [folded_polls, folded_reads, folded_text] = traced_poll(c, false, true, "folded.log");
    EXPECT_EQ(folded_polls, polls);
    EXPECT_EQ(folded_reads, every_reads);
  }
}

// A run of reads through the trace decorator: with the trace on, each read is made and
// written as the loop of its reads writes it; with the trace off, the run reaches the bus,
// which hands it to the device in one call.
TEST(Bus, ATracedRunOfReadsWritesTheLineOfEveryRead) {
  const test_support::TempDirectory temp;
  auto traced_run = [&](bool open, bool as_run, const std::string& name) {
    sim::VirtualClock clock;
    sim::Bus bus{clock};
    CountingRegister device(clock, true);
    sim::Mapping mapping = bus.MapIo(0x0300, 1, device);
    tracing::Trace trace(clock.NowRef());
    const std::string path = temp.Path() + "/" + name;
    if (open) {
      EXPECT_TRUE(trace.Open(path));
    }
    tracing::TracedIo<sim::Bus, sim::Bus> io(bus, bus, trace);
    std::vector<uint8_t> bytes(40);
    if (as_run) {
      io.In8Repeated(0x0300, bytes.data(), bytes.size());
    } else {
      io.PortIo::In8Repeated(0x0300, bytes.data(), bytes.size());
    }
    trace.Close();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::tuple{bytes, device.calls.size(), text.str()};
  };
  const auto [loop_bytes, loop_calls, loop_text] = traced_run(true, false, "loop.log");
  const auto [run_bytes, run_calls, run_text] = traced_run(true, true, "run.log");
  EXPECT_EQ(run_bytes, loop_bytes);
  EXPECT_EQ(run_text, loop_text);
  EXPECT_EQ(std::count(run_text.begin(), run_text.end(), '\n'), 40);
  EXPECT_EQ(run_calls, 40u) << "each read made on its own";
  const auto [off_bytes, off_calls, off_text] = traced_run(false, true, "off.log");
  EXPECT_EQ(off_bytes, loop_bytes);
  EXPECT_EQ(off_calls, 2u) << "the table's rebuild at the first read, then one run";
  EXPECT_EQ(off_text, "");
}

}  // namespace
