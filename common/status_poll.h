#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

// One bounded status poll, as data: the byte writes that ask a device for its status (none
// for a plain status register; an SPI part's RDSR transaction on a bridge), then one byte
// read of the status, repeated until (status & mask) == wanted, or until timeout_us of the
// clock has passed since the first poll (the time taken after each read, so that the last
// read falls on the bound), or until max_polls reads have not matched.
//
// The request asks for the status and nothing more: repeating the writes and the read
// leaves every device as the repetition before left it. A machine that knows when its
// devices' answers can next change may then stand for the polls before that moment without
// making their accesses (PortIo::PollStatus); the outcome, the time and the count are those
// of the loop.
struct PortWrite {
  uint16_t port;
  uint8_t value;
};

struct StatusPoll;

// Sees a poll's accesses as they are made (the trace writes their lines), and the polls a
// machine stood for: polls of them, each the request's writes and then a read that gave
// status, one cycle a microsecond from first_us on, all alike the last poll made.
class PollWatcher {
 public:
  virtual void Wrote(uint16_t port, uint8_t value) = 0;
  virtual void Read(uint16_t port, uint8_t value) = 0;
  virtual void StoodFor(const StatusPoll& poll, uint8_t status, uint64_t polls,
                        uint64_t first_us) = 0;

 protected:
  ~PollWatcher() = default;
};

struct StatusPoll {
  static constexpr uint64_t kNoTimeout = std::numeric_limits<uint64_t>::max();
  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

  const PortWrite* request = nullptr;
  size_t request_writes = 0;
  uint16_t status_port = 0;
  uint8_t mask = 0;
  uint8_t wanted = 0;
  uint64_t timeout_us = kNoTimeout;
  uint64_t max_polls = kNoLimit;
  PollWatcher* watcher = nullptr;

  // Byte cycles one poll makes.
  uint64_t CyclesPerPoll() const { return request_writes + 1; }
};

struct [[nodiscard]] PollOutcome {
  bool met;        // the last status read matched
  uint8_t status;  // the last status read
  uint64_t polls;  // status reads made or stood for
};
