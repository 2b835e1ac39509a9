#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform {

// One port access of a program on the real machine, as the backend made it.
struct PortAccess {
  uint16_t port = 0;
  uint8_t width_bytes = 1;  // 1, 2 or 4
  bool write = false;
  uint32_t value = 0;       // what was written, or what the read gave
  uint64_t now_us = 0;      // the run's time just before the access
};

// The wall-clock bound on every wait of a run on the real machine. The programs' waits are
// bounded by counts of polls or by times long enough for the slowest part, and a run on
// ports that are dead or stuck goes from one such wait to the next for hours. A poll is
// seen here as what it is on the ports: reads of one port that keep giving the same value,
// with no write of the program in between. Once such a poll has lasted longer than the
// bound, the run is told to end (Fired), with a line that names the port and what it kept
// answering.
//
// Each port has its own streak, so that a poll of a status port interleaved with reads of
// a data port (an EC that never answers) is still one poll; a write to any port is
// progress and ends every streak, and so does a pause of more than kGapUs between two
// reads of a port (a run that read a port, waited and read it again is not polling it).
class HardwareWaitBound {
 public:
  static constexpr uint64_t kDefaultBoundUs = 60'000'000;
  // Reads of a port further apart than this are not one poll.
  static constexpr uint64_t kGapUs = 1'000'000;

  explicit HardwareWaitBound(uint64_t bound_us = kDefaultBoundUs) : bound_us_(bound_us) {}

  // Takes one access; true at the one access at which a poll first passes the bound.
  [[nodiscard]] bool Saw(const PortAccess& access);
  bool Fired() const { return fired_.has_value(); }
  // "port 0x64 answered 0x02 for 60 s: the keyboard controller does not take its input;
  // the run ends"; empty before the bound was passed.
  std::string Line() const;

 private:
  struct Streak {
    uint8_t width_bytes;
    uint32_t value;
    uint64_t first_us;
    uint64_t last_us;
  };
  struct Stuck {
    uint16_t port;
    uint8_t width_bytes;
    uint32_t value;
    uint64_t lasted_us;
  };

  uint64_t bound_us_;
  std::map<uint16_t, Streak> streaks_;
  std::optional<Stuck> fired_;
};

}  // namespace platform
