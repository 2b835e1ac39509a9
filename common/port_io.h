#pragma once
#include <cstddef>
#include <cstdint>

#include "common/delay.h"
#include "common/status_poll.h"

// x86 I/O port access. Every hardware routine of both programs speaks through this
// interface; behind it stands the virtual notebook's bus or, later, the real machine.
class PortIo {
 public:
  virtual ~PortIo() = default;
  virtual uint8_t In8(uint16_t port) = 0;
  virtual uint16_t In16(uint16_t port) = 0;
  virtual uint32_t In32(uint16_t port) = 0;
  virtual void Out8(uint16_t port, uint8_t value) = 0;
  virtual void Out16(uint16_t port, uint16_t value) = 0;
  virtual void Out32(uint16_t port, uint32_t value) = 0;

  // count byte reads of one port, in order, each a cycle of its own, into out: the string
  // input of x86 (REP INSB). Here the loop of In8; a machine that can take the run of cycles
  // in one step (the virtual notebook's bus) overrides it, with the same cycles and answers.
  virtual void In8Repeated(uint16_t port, uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = In8(port);
  }

  // The poll as a loop of its accesses, each one through this interface, its time-out
  // measured on delay. A machine whose devices can say when their answers next change
  // (the virtual notebook's bus) overrides it to stand for the polls that cannot see one.
  // Never inlined as a guess at the callee: a caller's frame stays that of one call.
  [[gnu::noinline]] virtual PollOutcome PollStatus(const StatusPoll& poll, Delay& delay) {
    const uint64_t start_us = poll.timeout_us == StatusPoll::kNoTimeout ? 0 : delay.NowUs();
    for (uint64_t polls = 1;; ++polls) {
      for (size_t i = 0; i < poll.request_writes; ++i) {
        Out8(poll.request[i].port, poll.request[i].value);
        if (poll.watcher != nullptr) poll.watcher->Wrote(poll.request[i].port, poll.request[i].value);
      }
      const uint8_t status = In8(poll.status_port);
      if (poll.watcher != nullptr) poll.watcher->Read(poll.status_port, status);
      if ((status & poll.mask) == poll.wanted) return {true, status, polls};
      if (polls >= poll.max_polls) return {false, status, polls};
      if (poll.timeout_us != StatusPoll::kNoTimeout && delay.NowUs() - start_us >= poll.timeout_us)
        return {false, status, polls};
    }
  }
};
