#include "platform/pacer.h"

#include <poll.h>

#include <ctime>

#include "platform/signals.h"

namespace platform {

uint64_t SteadyWallClock::NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void SteadyWallClock::SleepUs(uint64_t us) {
  timespec span{};
  span.tv_sec = static_cast<time_t>(us / 1000000u);
  span.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
  // One try: an interrupted sleep returns so that the caller can look at the signal.
  if (wake_fd_ < 0) {
    nanosleep(&span, nullptr);
    return;
  }
  pollfd wake{wake_fd_, POLLIN, 0};
  if (ppoll(&wake, 1, &span, nullptr) > 0) ClearSignalWake(wake_fd_);
}

Pacer::Pacer(WallClock& wall, uint64_t virtual_now_us) : wall_(wall) {
  Rebase(virtual_now_us, wall_.NowUs());
}

void Pacer::Rebase(uint64_t virtual_now_us, uint64_t wall_now_us) {
  virtual_base_us_ = virtual_now_us;
  wall_base_us_ = wall_now_us;
}

uint64_t Pacer::SleepNeeded(uint64_t virtual_now_us) {
  uint64_t wall_now_us = wall_.NowUs();
  if (virtual_now_us < virtual_base_us_) {
    // The clock went back (a notebook reloaded from an older state): count from here.
    Rebase(virtual_now_us, wall_now_us);
    return 0;
  }
  uint64_t virtual_elapsed_us = virtual_now_us - virtual_base_us_;
  uint64_t wall_elapsed_us = wall_now_us - wall_base_us_;
  if (virtual_elapsed_us > wall_elapsed_us) {
    uint64_t lead_us = virtual_elapsed_us - wall_elapsed_us;
    return lead_us > kLeadUs ? lead_us : 0;
  }
  if (wall_elapsed_us - virtual_elapsed_us > kLagUs) Rebase(virtual_now_us, wall_now_us);
  return 0;
}

}  // namespace platform
