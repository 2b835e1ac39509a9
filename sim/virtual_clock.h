#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// The notebook's time, in microseconds. Every bus access costs one microsecond (the order
// of an LPC I/O cycle) and a busy wait costs its length; nothing here sleeps. Listeners see
// every advance: devices that act on their own (firmware SMIs) and the platform, which
// paces a run watched on a terminal to real time and notices signals.
class VirtualClock {
 public:
  uint64_t NowUs() const { return now_us_; }
  void Advance(uint64_t us) {
    now_us_ += us;
    for (auto& listener : listeners_) listener(now_us_);
  }
  void Set(uint64_t now_us) { now_us_ = now_us; }
  void AddListener(std::function<void(uint64_t now_us)> listener) {
    listeners_.push_back(std::move(listener));
  }

 private:
  uint64_t now_us_ = 0;
  std::vector<std::function<void(uint64_t)>> listeners_;
};

}  // namespace sim
