/*
 * Detects a poll that would never end, from the port accesses passed to Saw in turn. Saw keeps a
 * streak of unchanged reads for each port, and the first to outlast bound_us_ is frozen in fired_,
 * from which Line words the closing message.
 */
#include "platform/hardware_wait_bound.h"

#include <cstdio>

namespace platform {

namespace {

// The ports a run polls, and what a poll that never ends there says of the device.
constexpr uint16_t kKbcData = 0x60;
constexpr uint16_t kKbcStatus = 0x64;
constexpr uint16_t kEcData = 0x62;
constexpr uint16_t kEcStatus = 0x66;
constexpr uint8_t kInputFull = 0x02;  // IBF of both the 8042 and the EC
constexpr uint16_t kBridgeFirst = 0x3F0;
constexpr uint16_t kBridgeLast = 0x3F4;

std::string Hex(uint32_t value, unsigned digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", static_cast<int>(digits), static_cast<unsigned>(value));
  return text;
}

std::string WhatItMeans(uint16_t port, uint32_t value) {
  switch (port) {
    case kKbcStatus:
      return (value & kInputFull) != 0 ? "the keyboard controller does not take its input"
                                       : "the keyboard controller does not answer";
    case kEcStatus:
      return (value & kInputFull) != 0 ? "the EC does not take its input" : "the EC does not answer";
    case kKbcData: return "the keyboard controller does not answer";
    case kEcData: return "the EC does not answer";
    default: break;
  }
  if (port >= kBridgeFirst && port <= kBridgeLast) return "the flash bridge does not answer";
  return "nothing at that port answers";
}

}  // namespace

bool HardwareWaitBound::Saw(const PortAccess& access) {
  if (fired_) return false;
  if (access.write) {
    // A write to any port may change what the others answer, so every streak starts over.
    streaks_.clear();
    return false;
  }
  auto [it, fresh] = streaks_.try_emplace(
      access.port, Streak{access.width_bytes, access.value, access.now_us, access.now_us});
  Streak& streak = it->second;
  if (!fresh) {
    // A different width or value, or a pause longer than kGapUs, ends the streak, and this read
    // becomes the first of a new one.
    const bool same = streak.width_bytes == access.width_bytes && streak.value == access.value &&
                      access.now_us - streak.last_us <= kGapUs;
    if (!same) streak = Streak{access.width_bytes, access.value, access.now_us, access.now_us};
    streak.last_us = access.now_us;
  }
  const uint64_t lasted_us = streak.last_us - streak.first_us;
  // The bound itself is still allowed: with bound_us_ at 5000000, a streak of exactly that length
  // passes and one of 5000001 fires. True is returned once, since later calls stop at fired_.
  if (lasted_us <= bound_us_) return false;
  fired_ = Stuck{access.port, streak.width_bytes, streak.value, lasted_us};
  return true;
}

std::string HardwareWaitBound::Line() const {
  if (!fired_) return {};
  // Two hex digits a byte show the width read, so a one-byte 2 prints as 0x02; the seconds are
  // cut, not rounded, so 5900000 us prints as 5 s.
  const Stuck& stuck = *fired_;
  return "port " + Hex(stuck.port, 2) + " answered " + Hex(stuck.value, 2u * stuck.width_bytes) +
         " for " + std::to_string(stuck.lasted_us / 1'000'000) + " s: " +
         WhatItMeans(stuck.port, stuck.value) + "; the run ends";
}

}  // namespace platform
