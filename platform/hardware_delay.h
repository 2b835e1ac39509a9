#pragma once
#include <cstdint>

#include "common/delay.h"

namespace platform {

// Waits and time on the machine's monotonic clock, which no clock setting moves. A wait
// sleeps rather than spins: the devices' waits are lower bounds, and a wait that the
// scheduler makes a little longer only slows the run. A signal does not cut a wait short.
class MonotonicDelay : public Delay {
 public:
  void Wait(uint32_t delay_ms) override;
  uint64_t NowUs() override;
};

}  // namespace platform
