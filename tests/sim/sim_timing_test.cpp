// The notebook's clock as devices use it: timers run at the moments they asked for, also
// inside one long advance, and firmware that holds the host's processor makes the advance
// under way end after it.
#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using sim::VirtualClock;

TEST(VirtualClock, ALongAdvanceRunsEachTimerAtTheMomentItAskedFor) {
  VirtualClock clock;
  std::vector<uint64_t> runs;
  std::vector<uint64_t> ends;
  const VirtualClock::TimerId every_250 = clock.AddTimer([&](uint64_t now_us) {
    runs.push_back(now_us);
    if (now_us < 1000) clock.Schedule(every_250, now_us + 250);
  });
  const VirtualClock::TimerId idle = clock.AddTimer([&](uint64_t) { ADD_FAILURE(); });
  clock.AddListener([&](uint64_t now_us) { ends.push_back(now_us); });
  clock.Schedule(every_250, 250);
  clock.Schedule(idle, VirtualClock::kNever);

  clock.Advance(249);
  EXPECT_TRUE(runs.empty());
  clock.Advance(1001);
  EXPECT_EQ(runs, (std::vector<uint64_t>{250, 500, 750, 1000}));
  EXPECT_EQ(ends, (std::vector<uint64_t>{249, 1250})) << "listeners see the end of an advance";
  EXPECT_EQ(clock.DueUs(every_250), VirtualClock::kNever);
}

TEST(VirtualClock, AHostHeldByFirmwareResumesOnlyAfterIt) {
  struct Case {
    const char* name;
    uint64_t due_us, held_us;  // the timer holds the host for held_us from due_us
    uint64_t advance_us;
    uint64_t end_us;
  };
  const Case cases[] = {
      {"the hold ends inside the advance", 10, 20, 100, 100},
      {"the hold outlasts the advance", 100, 30, 100, 130},
      {"a one-microsecond access meets the timer", 1, 10, 1, 11},
      {"nothing due yet", 102, 30, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    std::vector<uint64_t> steps;
    VirtualClock::TimerId step = 0;
    const VirtualClock::TimerId hold = clock.AddTimer([&](uint64_t now_us) {
      clock.HoldHost(now_us + c.held_us);
      clock.Schedule(step, now_us + c.held_us / 2);
    });
    step = clock.AddTimer([&](uint64_t now_us) { steps.push_back(now_us); });
    clock.Schedule(hold, c.due_us);
    clock.Advance(c.advance_us);
    EXPECT_EQ(clock.NowUs(), c.end_us);
    // A device due while the host is held still runs at its own time.
    if (c.due_us <= c.advance_us) {
      EXPECT_EQ(steps, std::vector<uint64_t>{c.due_us + c.held_us / 2});
    }
    clock.Advance(1);
    EXPECT_EQ(clock.NowUs(), c.end_us + 1) << "the hold is over";
  }
}

// An advance that ends before everything due is one step of the clock; the quiet step is
// refused whenever a timer, a listener or a hold would have to act in it, and then the
// clock has not moved.
TEST(VirtualClock, TheQuietStepIsRefusedWheneverSomethingIsDueInIt) {
  struct Case {
    const char* name;
    void (*set_up)(VirtualClock& clock, VirtualClock::TimerId timer);
    uint64_t step_us;
    bool quiet;
  };
  const Case cases[] = {
      {"nothing at all", [](VirtualClock&, VirtualClock::TimerId) {}, 1000, true},
      {"a timer after the step",
       [](VirtualClock& clock, VirtualClock::TimerId timer) { clock.Schedule(timer, 112); }, 1,
       true},
      {"a timer at the step's end",
       [](VirtualClock& clock, VirtualClock::TimerId timer) { clock.Schedule(timer, 111); }, 1,
       false},
      {"a timer already past",
       [](VirtualClock& clock, VirtualClock::TimerId timer) { clock.Schedule(timer, 50); }, 1,
       false},
      {"a timer called off",
       [](VirtualClock& clock, VirtualClock::TimerId timer) {
         clock.Schedule(timer, VirtualClock::kNever);
       },
       1000, true},
      {"a listener just added",
       [](VirtualClock& clock, VirtualClock::TimerId) { clock.AddListener([](uint64_t) {}, 500); },
       1, false},
      {"the host held from outside a timer",
       [](VirtualClock& clock, VirtualClock::TimerId) { clock.HoldHost(120); }, 1, false},
      {"a hold already over",
       [](VirtualClock& clock, VirtualClock::TimerId) { clock.HoldHost(100); }, 1, true},
      {"the clock moved back",
       [](VirtualClock& clock, VirtualClock::TimerId timer) {
         clock.Schedule(timer, 105);
         clock.Set(100);
       },
       4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    std::vector<uint64_t> runs;
    const VirtualClock::TimerId timer =
        clock.AddTimer([&](uint64_t now_us) { runs.push_back(now_us); });
    clock.Advance(110);
    c.set_up(clock, timer);
    const uint64_t before_us = clock.NowUs();
    EXPECT_EQ(clock.AdvanceIfQuiet(c.step_us), c.quiet);
    EXPECT_EQ(clock.NowUs(), c.quiet ? before_us + c.step_us : before_us);
    EXPECT_TRUE(runs.empty()) << "the quiet step runs nothing";
    // The full advance does what is due; the step after it, due nothing, is quiet again.
    if (!c.quiet) {
      clock.Advance(c.step_us);
      EXPECT_TRUE(clock.AdvanceIfQuiet(1));
    }
  }
}

// One pass over the timers runs those due and finds the next time: a run that moves a timer
// the pass has already gone by, later, earlier, off or to now, leaves the clock quiet
// exactly until that timer's new time, which is when it runs.
TEST(VirtualClock, ATimerMovedByAnotherTimersRunKeepsTheNextEventExact) {
  struct Case {
    const char* name;
    uint64_t moved_to_us;   // where the second timer's run moves the first (due at 50)
    uint64_t quiet_until_us;  // after the advance to 10
    std::vector<uint64_t> first_runs;
  };
  const Case cases[] = {
      {"later", 80, 80, {80}},
      {"earlier", 30, 30, {30}},
      {"off", VirtualClock::kNever, VirtualClock::kNever, {}},
      {"now", 10, VirtualClock::kNever, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    std::vector<uint64_t> first_runs;
    const VirtualClock::TimerId first =
        clock.AddTimer([&](uint64_t now_us) { first_runs.push_back(now_us); });
    const VirtualClock::TimerId second =
        clock.AddTimer([&](uint64_t) { clock.Schedule(first, c.moved_to_us); });
    clock.Schedule(first, 50);
    clock.Schedule(second, 10);
    clock.Advance(10);
    EXPECT_EQ(clock.QuietUntilUs(), c.quiet_until_us);
    EXPECT_EQ(clock.AdvanceIfQuiet(39), c.quiet_until_us > 49) << "quiet past the old time";
    clock.Advance(200);
    EXPECT_EQ(first_runs, c.first_runs);
  }
}

}  // namespace
