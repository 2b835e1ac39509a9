#pragma once
#include <cstdint>

// Busy waits and the time they are measured against. On the virtual notebook both are
// the notebook's virtual clock; on a machine, the monotonic clock.
class Delay {
 public:
  virtual ~Delay() = default;
  // Busy wait for delay_ms milliseconds.
  virtual void Wait(uint32_t delay_ms) = 0;
  // Microseconds since an arbitrary start; used to bound polls by time rather than count.
  virtual uint64_t NowUs() = 0;
};
