#pragma once
#include <cstdint>

namespace platform {

// Real time as the pacer sees it.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual uint64_t NowUs() = 0;  // monotonic, from an arbitrary start
  virtual void SleepUs(uint64_t us) = 0;  // may return early when a signal arrives
};

// CLOCK_MONOTONIC, and sleeps that a signal ends: the sleep waits on the signal watch's
// wake descriptor when it has one, so that a signal that came just before the sleep began
// ends it as well as one that comes during it.
class SteadyWallClock : public WallClock {
 public:
  uint64_t NowUs() override;
  void SleepUs(uint64_t us) override;
  // The descriptor that becomes readable when a signal arrives; -1: none.
  void SetWakeFd(int wake_fd) { wake_fd_ = wake_fd; }

 private:
  int wake_fd_ = -1;
};

// Keeps a run watched on a terminal at the speed of the machine: the notebook's virtual
// time may not run ahead of real time. When the run falls behind instead (it waited for a
// key, or the host was busy), the pacer starts counting afresh rather than racing to catch
// up, so the screen never jumps ahead of what the machine would show.
class Pacer {
 public:
  // Virtual time may lead real time by this much before the run sleeps (sleeping for less
  // costs more than it is worth).
  static constexpr uint64_t kLeadUs = 2000;
  // Real time ahead of virtual time by more than this starts the count afresh.
  static constexpr uint64_t kLagUs = 100000;

  Pacer(WallClock& wall, uint64_t virtual_now_us);
  // How long to sleep now so that real time catches up with virtual_now_us; 0 for none.
  [[nodiscard]] uint64_t SleepNeeded(uint64_t virtual_now_us);

 private:
  void Rebase(uint64_t virtual_now_us, uint64_t wall_now_us);

  WallClock& wall_;
  uint64_t virtual_base_us_ = 0;
  uint64_t wall_base_us_ = 0;
};

}  // namespace platform
