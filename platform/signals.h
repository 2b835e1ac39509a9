#pragma once
#include <csignal>
#include <functional>

#include "common/signal_gate.h"

namespace platform {

// SIGINT, SIGTERM and SIGHUP for a program run. The handler only records the signal; the
// run acts on it at its next safe point (a clock tick, a key wait, the start of a held
// window) by calling Check, which puts back what the run's enlisted guards hold and then
// ends the program through the end handler, unless the signal is being held or was held
// once already. A signal that arrived inside a held
// window stays Pending after Release: the run is then ending itself through its own
// common ending and must not be cut short on the way.
//
// Signal dispositions belong to the process, so there is one watch at a time.
class SignalWatch : public SignalGate {
 public:
  SignalWatch() = default;
  ~SignalWatch() override;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Takes over SIGINT, SIGTERM and SIGHUP (a signal the process was started with ignored,
  // as nohup does for SIGHUP, stays ignored) and forgets any signal recorded before.
  void Install();
  // Puts back the dispositions found by Install.
  void Uninstall();

  // Called with the signal number when the run is to end now; it is not expected to
  // return (the session saves the notebook, restores the terminal and exits).
  void SetEndHandler(std::function<void(int signal)> end) { end_ = std::move(end); }

  void Hold() override;
  void Release() override;
  bool Pending() const override;

  // The signal that should end the run now, or 0.
  int ShouldEnd() const;
  // A signal is ending the run: its guards are being put back.
  bool Ending() const { return ending_; }
  // Ends the run through the end handler when ShouldEnd says so.
  void Check();

  // What the signal handler does, for tests that cannot send real signals.
  static void Record(int signal);

 private:
  int held_depth_ = 0;
  bool deferred_ = false;
  bool ending_ = false;
  bool installed_ = false;
  struct sigaction old_[3] = {};
  std::function<void(int)> end_;
};

}  // namespace platform
