#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace sim {

// The notebook's time, in microseconds. Every bus access costs one microsecond (the order
// of an LPC I/O cycle) and a busy wait costs its length; nothing here sleeps.
//
// Devices that act on their own (the EC's firmware, the firmware's SMIs) are timers: each
// tells the clock the next moment it has something to do, and an advance runs it at that
// moment, so that a long busy wait of the host passes through every step a device takes in
// it, each at its own time. Listeners see the end of an advance: the platform, which paces
// a run watched on a terminal to real time and notices signals, every few milliseconds of
// virtual time, and tests that watch every advance.
//
// While firmware holds the host's processor (an SMI handler runs), the advance under way
// does not end before the handler is done: the host's next access comes after it.
//
// The clock keeps one time for all of these, the next event: the first timer due, the first
// listener due, or now while the host is held. An advance that ends before it, nearly every
// bus cycle, is one addition and one comparison.
class VirtualClock {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  using TimerId = uint32_t;

  uint64_t NowUs() const { return now_us_; }
  // The time itself, which a trace reads to date its lines.
  const uint64_t& NowRef() const { return now_us_; }

  void Advance(uint64_t us) {
    if (!AdvanceIfQuiet(us)) [[unlikely]]
      AdvanceThroughEvents(us);
  }
  // Advances only when nothing is due in the time: true when it did. A caller that gets
  // false advances with Advance, which runs what is due.
  [[nodiscard]] bool AdvanceIfQuiet(uint64_t us) {
    const uint64_t end_us = now_us_ + us;
    if (end_us >= next_event_us_) return false;
    now_us_ = end_us;
    return true;
  }

  // Moves the clock (a notebook restored from its state); a hold ends with it.
  void Set(uint64_t now_us) {
    now_us_ = now_us;
    held_until_us_ = 0;
    for (Listener& listener : listeners_) listener.due_us = 0;
    listen_due_us_ = listeners_.empty() ? kNever : 0;
    UpdateNextEvent();
  }

  // The listener sees the end of the first advance that reaches interval_us after the
  // moment it last saw (0: every advance), and the end of the next advance at all.
  void AddListener(std::function<void(uint64_t now_us)> listener, uint64_t interval_us = 0) {
    listeners_.push_back({0, interval_us, std::move(listener)});
    listen_due_us_ = 0;
    next_event_us_ = 0;
  }

  // A timer is run, with the clock at that moment, once the clock reaches the time last
  // given to Schedule for it; it then has nothing due until it is scheduled again. The
  // clock outlives the devices of its notebook and is not advanced once they are gone.
  TimerId AddTimer(std::function<void(uint64_t now_us)> run) {
    timers_.push_back({kNever, std::move(run)});
    return static_cast<TimerId>(timers_.size() - 1);
  }
  // due_us of kNever: nothing due. A time already past runs the timer at the next advance.
  void Schedule(TimerId id, uint64_t due_us) {
    // A timer due later than before may be one the pass of RunDueTimers has gone by, whose
    // earlier time that pass took.
    if (due_us > timers_[id].due_us) recount_ = true;
    timers_[id].due_us = due_us;
    next_due_us_ = std::min(next_due_us_, due_us);
    next_event_us_ = std::min(next_event_us_, due_us);
  }
  uint64_t DueUs(TimerId id) const { return timers_[id].due_us; }

  // The first moment at which anything but the host acts: a timer due, a listener due, or
  // now while firmware holds the host. Advances that end before it run nothing but the
  // clock.
  uint64_t QuietUntilUs() const {
    if (held_until_us_ > now_us_) return now_us_;
    return std::min(next_due_us_, listen_due_us_);
  }

  // The host's processor is held until until_us.
  void HoldHost(uint64_t until_us) {
    held_until_us_ = std::max(held_until_us_, until_us);
    UpdateNextEvent();
  }

 private:
  struct Timer {
    uint64_t due_us;
    std::function<void(uint64_t)> run;
  };
  struct Listener {
    uint64_t due_us;
    uint64_t interval_us;
    std::function<void(uint64_t)> see;
  };

  [[gnu::noinline]] void RunListeners() {
    listen_due_us_ = kNever;
    for (Listener& listener : listeners_) {
      if (listener.due_us <= now_us_) {
        listener.due_us = listener.interval_us == 0 ? now_us_ : now_us_ + listener.interval_us;
        listener.see(now_us_);
      }
      listen_due_us_ = std::min(listen_due_us_, listener.due_us);
    }
  }

  // Out of line: the advance with nothing due, on every bus cycle, stays a few instructions.
  [[gnu::noinline]] void AdvanceThroughEvents(uint64_t us) {
    const uint64_t end_us = now_us_ + us;
    if (next_due_us_ <= end_us || held_until_us_ > end_us) {
      AdvanceThroughTimers(end_us);
    } else {
      now_us_ = end_us;
    }
    if (now_us_ >= listen_due_us_) RunListeners();
    UpdateNextEvent();
  }

  void AdvanceThroughTimers(uint64_t end_us) {
    while (next_due_us_ <= std::max(end_us, held_until_us_)) {
      now_us_ = std::max(now_us_, next_due_us_);
      RunDueTimers();
    }
    now_us_ = std::max(end_us, held_until_us_);
  }

  // A hold still to come makes any advance an event: it must not end before the hold does.
  void UpdateNextEvent() {
    next_event_us_ = std::min(next_due_us_, listen_due_us_);
    if (held_until_us_ > now_us_) next_event_us_ = now_us_;
  }

  // One pass runs the timers due and takes the first time still to come. A run that
  // schedules a timer the pass has gone by is seen by Schedule: an earlier time lowers the
  // one taken there, a later one has the pass count all the timers' times again.
  void RunDueTimers() {
    next_due_us_ = kNever;
    recount_ = false;
    for (Timer& timer : timers_) {
      if (timer.due_us <= now_us_) {
        timer.due_us = kNever;
        timer.run(now_us_);
      }
      next_due_us_ = std::min(next_due_us_, timer.due_us);
    }
    if (recount_) [[unlikely]] {
      next_due_us_ = kNever;
      for (const Timer& timer : timers_) next_due_us_ = std::min(next_due_us_, timer.due_us);
    }
  }

  uint64_t now_us_ = 0;
  uint64_t next_due_us_ = kNever;
  uint64_t held_until_us_ = 0;
  uint64_t listen_due_us_ = kNever;
  uint64_t next_event_us_ = kNever;  // the first of the three above (now while held)
  bool recount_ = false;  // a timer was scheduled later than it was due (see RunDueTimers)
  std::vector<Listener> listeners_;
  std::vector<Timer> timers_;
};

}  // namespace sim
