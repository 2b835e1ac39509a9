#include "platform/signals.h"

namespace platform {

namespace {

constexpr int kWatched[3] = {SIGINT, SIGTERM, SIGHUP};

// The first signal that arrived, written only by the handler (and by Install to forget).
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnSignal(int signal) {
  if (g_signal == 0) g_signal = signal;
}

}  // namespace

SignalWatch::~SignalWatch() { Uninstall(); }

void SignalWatch::Install() {
  if (installed_) return;
  g_signal = 0;
  held_depth_ = 0;
  deferred_ = false;
  ending_ = false;
  for (int i = 0; i < 3; ++i) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Restarting keeps the image file's reads and the wait for the child whole; the waits
    // that must notice a signal (the pacing sleep, the key wait) poll with a time-out.
    action.sa_flags = SA_RESTART;
    sigaction(kWatched[i], nullptr, &old_[i]);
    if (old_[i].sa_handler == SIG_IGN) continue;
    sigaction(kWatched[i], &action, nullptr);
  }
  installed_ = true;
}

void SignalWatch::Uninstall() {
  if (!installed_) return;
  for (int i = 0; i < 3; ++i) sigaction(kWatched[i], &old_[i], nullptr);
  installed_ = false;
}

void SignalWatch::Hold() {
  // A signal that came before the window ends the run before the window opens.
  Check();
  ++held_depth_;
}

void SignalWatch::Release() {
  if (held_depth_ > 0) --held_depth_;
  if (held_depth_ == 0 && g_signal != 0) deferred_ = true;
}

bool SignalWatch::Pending() const { return g_signal != 0; }

int SignalWatch::ShouldEnd() const {
  if (g_signal == 0 || held_depth_ > 0 || deferred_ || ending_) return 0;
  return g_signal;
}

void SignalWatch::Check() {
  const int signal = ShouldEnd();
  if (signal == 0 || !end_) return;
  // Putting the run's changes back takes port accesses and waits of its own, which come
  // back here at every tick: the run is already ending.
  ending_ = true;
  RestoreEnlisted();
  end_(signal);
}

void SignalWatch::Record(int signal) { OnSignal(signal); }

}  // namespace platform
