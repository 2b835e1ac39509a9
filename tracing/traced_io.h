#pragma once
#include <cstdint>

#include "common/phys_mem.h"
#include "common/port_forwarding.h"
#include "tracing/trace.h"

namespace tracing {

// The trace decorator: forwards every access to the machine's ports and memory (the
// notebook's bus, or the real machine's backend) and writes its trace line. Io and Mem
// name the classes behind it, so that around a final class (the notebook's bus) the
// accesses are direct calls and, with the trace off, cost what the bus alone costs.
template <typename Io = PortIo, typename Mem = PhysMem>
class TracedIo final : public PortForwarding<TracedIo<Io, Mem>>, public PhysMem {
 public:
  TracedIo(Io& io, Mem& mem, Trace& trace) : io_(io), mem_(mem), trace_(trace) {}

  // Every width of port access: forwarded, then traced (a byte through the trace's own
  // byte lines, which fold status polls).
  template <typename T>
  T Read(uint16_t port) {
    const T v = PortIn<T>(io_, port);
    if (trace_.Enabled()) {
      if constexpr (sizeof(T) == 1) {
        trace_.In8(port, v);
      } else {
        trace_.Io(sizeof(T) == 2 ? "in16" : "in32", port, sizeof(T), v);
      }
    }
    return v;
  }
  template <typename T>
  void Write(uint16_t port, T value) {
    PortOut<T>(io_, port, value);
    if (trace_.Enabled()) {
      if constexpr (sizeof(T) == 1) {
        trace_.Out8(port, value);
      } else {
        trace_.Io(sizeof(T) == 2 ? "out16" : "out32", port, sizeof(T), value);
      }
    }
  }

  // A run of byte reads of one port: with the trace on, each read is made and traced in
  // turn, so that the trace has every line (folded as the trace folds them); with it off,
  // the machine takes the run its own way.
  void In8Repeated(uint16_t port, uint8_t* out, size_t count) override {
    if (!trace_.Enabled()) return io_.In8Repeated(port, out, count);
    for (size_t i = 0; i < count; ++i) out[i] = Read<uint8_t>(port);
  }

  // A poll goes to the machine with the trace watching it: each access the machine makes
  // is traced as it is made, and the polls it stands for are written as the lines they
  // would have made, byte for byte. Folded reads take each read in turn, so a poll of a
  // trace that folds, or one another decorator watches, is made here access by access.
  PollOutcome PollStatus(const StatusPoll& poll, Delay& delay) override {
    if (!trace_.Enabled()) return io_.PollStatus(poll, delay);
    if (trace_.FoldsReads() || poll.watcher != nullptr) return PortIo::PollStatus(poll, delay);
    Lines lines(trace_);
    StatusPoll watched = poll;
    watched.watcher = &lines;
    return io_.PollStatus(watched, delay);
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
  class Lines final : public PollWatcher {
   public:
    explicit Lines(Trace& trace) : trace_(trace) {}
    void Wrote(uint16_t port, uint8_t value) override { trace_.Out8(port, value); }
    void Read(uint16_t port, uint8_t value) override { trace_.In8(port, value); }
    void StoodFor(const StatusPoll& poll, uint8_t status, uint64_t polls,
                  uint64_t first_us) override {
      trace_.PollLines(poll, status, polls, first_us);
    }

   private:
    Trace& trace_;
  };

  Io& io_;
  Mem& mem_;
  Trace& trace_;
};

}  // namespace tracing
