#pragma once
#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/signal_gate.h"

struct termios;

namespace platform {

// The first thing a program's main does, before anything else can be interrupted: SIGPIPE
// is ignored (a closed output fails its write, with EPIPE), and SIGINT, SIGTERM, SIGHUP and
// SIGQUIT are recorded as a SignalWatch records them (unless the process was started with
// one ignored) and unblocked, so that one that comes before the session's watch is
// installed ends the run at the watch's first Check, never by its default action.
void CatchSignalsEarly();

// SIGINT, SIGTERM, SIGHUP and SIGQUIT for a program run. The handler records the signal
// and wakes the wait the run may be in (WakeFd); no system call is restarted after it, so
// that whatever call the signal arrives in returns to the run. The run acts on it at its
// next safe point (a clock tick, a key wait, the start of a held window) by calling Check,
// which puts back what the run's enlisted guards hold and then ends the program through
// the end handler, unless the signal is being held.
//
// Inside a held window (the EC in flash-update mode) every signal is held, the second and
// later ones too: the window's own work and its exit command are bounded, and a stop
// inside it would leave the notebook without keyboard or power control. What happens once
// the window closes with a signal pending depends on the machine:
// - on the virtual notebook the run ends itself through its own common ending, which is
//   not cut short on the way; but a signal that arrives after the window closed ends the
//   run, so that a second Ctrl-C is never lost;
// - on the real machine (SetEndAfterHeldWindow) the run ends at the next Check after the
//   window closed: a power-off would end the user's system, not only the run.
//
// The run may also be ended without a signal (RequestEnd, a wait on ports that never
// answer): such an ending is held and deferred exactly like a signal.
//
// Signal dispositions belong to the process, so there is one watch at a time.
class SignalWatch : public SignalGate {
 public:
  SignalWatch() = default;
  ~SignalWatch() override;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Takes over SIGINT, SIGTERM, SIGHUP and SIGQUIT (a signal the process was started with
  // ignored, as nohup does for SIGHUP, stays ignored) and forgets any signal recorded
  // before.
  void Install();
  // Puts back the dispositions found by Install.
  void Uninstall();

  // Called with the signal number (0 for an ending asked by RequestEnd) when the run is to
  // end now, once the enlisted guards are put back; it is not expected to return (the
  // session saves the notebook, restores the terminal and exits).
  void SetEndHandler(std::function<void(int signal)> end) { end_ = std::move(end); }
  // Called as an ending begins, before the enlisted guards are put back (the real machine
  // bounds the time they may take from here).
  // Given what SetEndHandler will be given.
  void SetEndBeginsHandler(std::function<void(int signal)> begins) { begins_ = std::move(begins); }
  // The real machine: a window that closes with a signal (or a requested ending) pending
  // ends the run at the next Check, instead of letting it run its own ending.
  void SetEndAfterHeldWindow(bool end) { end_after_window_ = end; }
  // Ends the run with exit_status as a signal would end it: at the next Check outside a
  // held window. The first request is kept; later ones change nothing.
  void RequestEnd(int exit_status);
  // The exit status RequestEnd was given; 0 when none.
  int RequestedStatus() const { return requested_status_; }
  // Called once in a run, at the first Check after a signal came inside a held window, so
  // that the person who pressed Ctrl-C learns why the run goes on.
  void SetHeldHandler(std::function<void(int signal)> held) { held_ = std::move(held); }

  void Hold(HeldWork work) override;
  // What the outermost held window was held for.
  HeldWork Work() const { return work_; }
  void Release() override;
  bool Pending() const override;

  // What should end the run now: the signal's number, kRequestedEnd for a RequestEnd, or 0.
  int ShouldEnd() const;
  static constexpr int kRequestedEnd = -1;
  // A signal is ending the run: its guards are being put back.
  bool Ending() const { return ending_; }
  // Ends the run through the end handler when ShouldEnd says so.
  void Check();

  // Readable from the moment a signal arrives until ClearSignalWake empties it, so that a
  // wait that polls it with its own descriptors wakes for a signal that came at any moment,
  // also just before the wait began. -1 before the first Install.
  static int WakeFd();

  // What the signal handler does, for tests that cannot send real signals.
  static void Record(int signal);

  // SIGINT, SIGTERM, SIGHUP and SIGQUIT, the signals a watch takes.
  static constexpr int kWatched[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

 private:
  // Whether a signal or a request is pending.
  bool AnyCause() const;

  int held_depth_ = 0;
  HeldWork work_ = HeldWork::kWriting;
  // A window closed with a cause pending; the signals counted by then.
  bool deferred_ = false;
  long signals_at_defer_ = 0;
  bool end_after_window_ = false;
  int requested_status_ = 0;
  // The request came before any signal: it is the cause the run ends with.
  bool request_first_ = false;
  bool ending_ = false;
  bool installed_ = false;
  bool held_told_ = false;
  struct sigaction old_[4] = {};
  std::function<void(int)> end_;
  std::function<void(int)> held_;
  std::function<void(int)> begins_;
};

// Empties the wake descriptor after a wait saw it readable; the signal itself stays
// recorded for Check.
void ClearSignalWake(int wake_fd);

// The line a held signal is answered with (without the program's name): the only window
// a run holds is the EC's flash-update mode, which a stop would leave the notebook in, while
// the flash is written or read.
std::string HeldSignalText(int signal, SignalGate::HeldWork work);

// The terminal as it was before a program took it, put back when the program dies of a
// crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): the bytes that leave the
// program's screen are written, the saved mode is set again, and the signal then takes
// its previous action (the default one, or a sanitizer's report). Everything the handler
// needs is prepared here, since a handler may only write and set the mode. The crash
// handlers are in place while any rescue is armed.
class TerminalRescue {
 public:
  // Bytes of the sequence that leaves a screen (alternate screen off, cursor shown,
  // attributes and keypad mode reset); a longer one is not armed.
  static constexpr size_t kLeaveBytes = 160;

  TerminalRescue() = default;
  ~TerminalRescue() { Disarm(); }
  TerminalRescue(const TerminalRescue&) = delete;
  TerminalRescue& operator=(const TerminalRescue&) = delete;

  // From now on a crash sets mode on mode_fd again, after writing leave to out_fd (none
  // when out_fd is -1). False when no more terminals can be held (the rescue is then
  // not armed).
  [[nodiscard]] bool Arm(int mode_fd, const ::termios& mode, int out_fd, std::string_view leave);
  void Disarm();

 private:
  int slot_ = -1;
};

}  // namespace platform
