// What a run changed on the machine is put back on every way out, a signal included.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/hardware.h"
#include "flash/driver.h"
#include "flash/run_guards.h"
#include "flash/screens.h"
#include "platform/host_dos.h"
#include "platform/signals.h"
#include "sim/ec_device.h"
#include "sim/kbc8042.h"
#include "sim/pic8259.h"
#include "tests/support/image_files.h"
#include "tests/support/run_recorder.h"
#include "tests/support/sim_machine.h"

namespace {

using test_support::Markers;
using test_support::MarkedImage;
using test_support::SimMachine;
using test_support::TempDirectory;

class NotingGuard : public RunGuard {
 public:
  NotingGuard(std::vector<std::string>& log, std::string name, std::function<void()> during = {})
      : log_(log), name_(std::move(name)), during_(std::move(during)) {}
  void Restore() override {
    log_.push_back(name_);
    if (during_) during_();
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  std::function<void()> during_;
};

TEST(SignalWatchGuards, ASignalPutsBackTheEnlistedGuardsLatestFirstThenEndsTheRun) {
  platform::SignalWatch watch;
  watch.Install();
  std::vector<std::string> log;
  watch.SetEndHandler([&](int signal) { log.push_back("end " + std::to_string(signal)); });
  // Putting back takes port accesses whose clock ticks check for signals again.
  NotingGuard first(log, "first", [&] { watch.Check(); });
  NotingGuard second(log, "second");
  NotingGuard dropped(log, "dropped");
  watch.Enlist(first);
  watch.Enlist(dropped);
  watch.Enlist(second);
  watch.Discharge(dropped);  // closed at its phase: nothing left to put back

  platform::SignalWatch::Record(SIGINT);
  watch.Check();
  watch.Check();
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first", "end 2"}));
  EXPECT_FALSE(watch.AnyEnlisted());
  watch.Uninstall();
}

// Thrown by the end handler, where the program would exit, to leave the run under test.
struct RunEnded {
  int signal;
};

// The point of a run at which a signal comes: a port access, or the end of the flash-update
// window (where a signal that came inside the window would be held).
struct SignalPoint {
  std::function<bool(uint16_t port, uint32_t value, bool write)> access;
  bool at_window_end = false;
};

// A run of kestravo on a fresh notebook whose signals go through a SignalWatch: a signal
// is recorded at a chosen point of the run and acted on at the next clock tick or key wait,
// as the session does.
class SignalledRun {
 public:
  explicit SignalledRun(SignalPoint when) : when_(std::move(when)) {
    watch_.Install();
    watch_.SetEndHandler([this](int signal) {
      ended_at_us_ = sim_.nb.Clock().NowUs();
      throw RunEnded{signal};
    });
    sim_.nb.Clock().AddListener([this](uint64_t) { watch_.Check(); });
  }
  ~SignalledRun() { watch_.Uninstall(); }

  // Runs the image; the signal that ended the run, or 0 when it ran to its end.
  int Run(const std::vector<uint8_t>& image) {
    const std::string path = dir_.WriteFile("image.bin", image);
    const char* argv[] = {"KESTRAVO", path.c_str(), nullptr};
    try {
      (void)kestravo::KestravoRun(machine_, 2, argv);
    } catch (const RunEnded& ended) {
      return ended.signal;
    }
    return 0;
  }

  void Signal() {
    if (signalled_at_us_ != 0) return;
    signalled_at_us_ = sim_.nb.Clock().NowUs();
    platform::SignalWatch::Record(SIGINT);
  }

  SimMachine& sim() { return sim_; }
  uint64_t SignalledAtUs() const { return signalled_at_us_; }
  uint64_t EndedAtUs() const { return ended_at_us_; }
  std::vector<uint8_t> EcCommands() const { return ec_commands_; }

 private:
  class Io : public PortIo {
   public:
    explicit Io(SignalledRun& run) : run_(run) {}
    uint8_t In8(uint16_t port) override {
      uint8_t value = run_.sim_.nb.Io().In8(port);
      if (run_.when_.access && run_.when_.access(port, value, false)) run_.Signal();
      return value;
    }
    uint16_t In16(uint16_t port) override { return run_.sim_.nb.Io().In16(port); }
    uint32_t In32(uint16_t port) override { return run_.sim_.nb.Io().In32(port); }
    void Out8(uint16_t port, uint8_t value) override {
      run_.sim_.nb.Io().Out8(port, value);
      if (port == 0x66) run_.ec_commands_.push_back(value);
      if (run_.when_.access && run_.when_.access(port, value, true)) run_.Signal();
    }
    void Out16(uint16_t port, uint16_t value) override { run_.sim_.nb.Io().Out16(port, value); }
    void Out32(uint16_t port, uint32_t value) override { run_.sim_.nb.Io().Out32(port, value); }

   private:
    SignalledRun& run_;
  };
  // A prompt's key wait, where the terminal reader looks at signals while it waits.
  class Keys : public KeyInput {
   public:
    explicit Keys(SignalledRun& run) : run_(run) {}
    uint16_t ReadKey() override {
      run_.Signal();
      run_.watch_.Check();
      return 0x011B;
    }

   private:
    SignalledRun& run_;
  };

  class Watch : public platform::SignalWatch {
   public:
    explicit Watch(SignalledRun& run) : run_(run) {}
    void Release() override {
      SignalWatch::Release();
      if (run_.when_.at_window_end) run_.Signal();
    }

   private:
    SignalledRun& run_;
  };

  SignalPoint when_;
  SimMachine sim_;
  Watch watch_{*this};
  Io io_{*this};
  Keys keys_{*this};
  kestravo::Machine machine_{Hardware{io_, sim_.delay}, keys_, sim_.video, sim_.screen,
                             sim_.dos, watch_};
  TempDirectory dir_;
  std::vector<uint8_t> ec_commands_;
  uint64_t signalled_at_us_ = 0;
  uint64_t ended_at_us_ = 0;
};

// A signal outside the flash-update window ends the run at once, and what the run had
// changed is put back first: both interrupt lines as they were, the keyboard scanning, the
// 8042's keyboard interface enabled, the cursor shown, the colours of DOS; without the
// ending's 5 s pause and without EC_CMD_FINAL, which would power the notebook off. The
// block buffers the flash run had obtained are released on the way out.
TEST(SignalOutsideTheWindow, PutsBackWhatTheRunChangedAndEndsAtOnce) {
  struct Case {
    const char* when;
    bool prompt;  // an image that asks about its chip id
    SignalPoint point;
  };
  int drain_reads = 0;
  const Case cases[] = {
      {"during the drain of the data ports", false,
       {[&](uint16_t port, uint32_t, bool write) { return !write && port == 0x62 && ++drain_reads == 3; }}},
      {"at the chip id prompt", true, {}},
      {"after the keyboard interface was disabled", false,
       {[](uint16_t port, uint32_t value, bool write) { return write && port == 0x64 && value == 0xAD; }}},
      {"after the EC left flash-update mode at the end", false, {{}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    drain_reads = 0;
    SignalledRun run(c.point);
    sim::Notebook& nb = run.sim().nb;
    // Lines the run does not touch stay as they are; IRQ1 and IRQ12 start open.
    nb.Io().Out8(0x21, 0xB8);
    nb.Io().Out8(0xA1, 0x8E);
    Markers markers;
    if (c.prompt) markers.chip = "QV6399";
    const int signal = run.Run(MarkedImage(65536, markers));

    EXPECT_EQ(signal, SIGINT);
    EXPECT_EQ(nb.Io().In8(0x21), 0xB8) << "IRQ1 as before the run";
    EXPECT_EQ(nb.Io().In8(0xA1), 0x8E) << "IRQ12 as before the run";
    EXPECT_TRUE(nb.Kbc().KeyboardScanning());
    EXPECT_TRUE(nb.Kbc().KeyboardInterfaceEnabled());
    EXPECT_FALSE(nb.Page().CursorHidden());
    EXPECT_EQ(run.sim().screen.Foreground(), 7);
    EXPECT_EQ(run.sim().screen.Background(), 0);
    EXPECT_FALSE(nb.Ec().InFlashUpdateMode());
    EXPECT_FALSE(nb.Ec().ShutDown()) << "no EC_CMD_FINAL";
    const std::vector<uint8_t> sent = run.EcCommands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x95), 0);
    EXPECT_LT(run.EndedAtUs() - run.SignalledAtUs(), 1'000'000u) << "no 5 s pause";
    EXPECT_EQ(run.sim().dos.BlocksHeld(), 0);
  }
}

// DOS that notes each block it hands out and each block it is given back.
class NotingDos : public platform::HostDos {
 public:
  uint8_t* AllocBlock(uint32_t bytes) override {
    uint8_t* block = HostDos::AllocBlock(bytes);
    if (block != nullptr) handed_out.push_back(block);
    return block;
  }
  void FreeBlock(uint8_t* block) override {
    freed.push_back(block);
    HostDos::FreeBlock(block);
  }
  std::vector<uint8_t*> handed_out;
  std::vector<uint8_t*> freed;
};

// The block buffers give DOS back each block they got exactly once, at phase 12 or, left
// open, at their destructor; when not all four could be had, the ones that were.
// A run a signal ends leaves the screen as a normal ending does: the cursor at column 1 of
// row 15 below the main screen, shown, and the colours 7 on 0, wherever it stood before.
TEST(ConsoleGuardRestore, LeavesTheCursorShownAtTheEndOfRunPosition) {
  SimMachine sm;
  kestravo::ConsoleGuard guard(sm.machine);
  EXPECT_EQ(sm.nb.Page().cursor_start, 0x2B) << "hidden while the run goes";
  sm.screen.SetForeground(kestravo::kYellow);
  sm.screen.SetBackground(kestravo::kBlue);
  sm.screen.MoveTo(40, 13);
  guard.Restore();
  sm.screen.Write("x");
  EXPECT_EQ(test_support::CellsText(sm.nb.Page(), 15, 1, 1), "x");
  EXPECT_EQ(test_support::RowAttributes(sm.nb.Page(), 15)[0], 0x07);
  EXPECT_EQ(sm.nb.Page().cursor_start, 0x0B);
}

TEST(BlockBuffers, GiveEachBlockBackExactlyOnce) {
  struct Case {
    const char* name;
    std::optional<int> block_limit;
    bool obtained;
    bool released_at_phase;
  };
  const Case cases[] = {
      {"released at phase 12", std::nullopt, true, true},
      {"left to the destructor", std::nullopt, true, false},
      {"only two to be had", 2, false, true},
      {"only two, left to the destructor", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotingDos dos;
    dos.SetBlockLimit(c.block_limit);
    kestravo::RunState run;
    {
      kestravo::BlockBuffers buffers(dos, run);
      EXPECT_EQ(buffers.Obtained(), c.obtained);
      if (c.released_at_phase) {
        buffers.Release();
        for (const uint8_t* buffer : {run.ImageLow, run.ImageHigh, run.ReadBackLow, run.ReadBackHigh})
          EXPECT_EQ(buffer, nullptr);
      }
    }
    EXPECT_EQ(dos.handed_out.size(), c.obtained ? 4u : 2u);
    EXPECT_EQ(dos.freed, dos.handed_out) << "each block once, in the order obtained";
    EXPECT_EQ(dos.BlocksHeld(), 0);
  }
}

}  // namespace
