#pragma once
#include <cstdint>

#include "common/delay.h"
#include "sim/notebook.h"

namespace platform {

// Busy waits on the notebook's virtual clock.
class SimDelay : public Delay {
 public:
  explicit SimDelay(sim::Notebook& notebook) : notebook_(notebook) {}
  void Wait(uint32_t delay_ms) override { notebook_.Clock().Advance(uint64_t{delay_ms} * 1000); }
  uint64_t NowUs() override { return notebook_.Clock().NowUs(); }

 private:
  sim::Notebook& notebook_;
};

}  // namespace platform
