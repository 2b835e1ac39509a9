#include "platform/signals.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr int kWatchedCount = 4;

// The first signal that arrived, the latest one and how many came, written only by the
// handler (and by Install to forget). The handler blocks every watched signal while it
// runs, so that no two handlers count at once.
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_last_signal = 0;
volatile std::sig_atomic_t g_signal_count = 0;

// The self-pipe: the handler writes a byte to the write end, a wait polls the read end.
// Both ends do not block, so a handler never waits on a pipe nobody empties. Made once,
// at the first Install, and kept for the process: descriptors handed to waits stay valid.
int g_wake_read = -1;
int g_wake_write = -1;

extern "C" void OnSignal(int signal) {
  const int saved_errno = errno;
  if (g_signal == 0) g_signal = signal;
  g_last_signal = signal;
  g_signal_count = g_signal_count + 1;
  if (g_wake_write >= 0) {
    const char byte = 0;
    // A full pipe already wakes every wait: a byte more or less changes nothing.
    (void)!::write(g_wake_write, &byte, 1);
  }
  errno = saved_errno;
}

bool MakeWakePipe() {
  if (g_wake_read >= 0) return true;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  g_wake_read = ends[0];
  g_wake_write = ends[1];
  return true;
}

// ---- terminals put back on a crash ----

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kCrashCount = 5;
// A live screen and a key terminal: two are ever held at once; room for a few more.
constexpr int kRescueSlots = 4;

struct RescueSlot {
  // Set last when a slot is filled and first when it is emptied, so that the handler reads
  // a slot only whole.
  volatile std::sig_atomic_t armed = 0;
  int mode_fd = -1;
  termios mode{};
  int out_fd = -1;
  char leave[TerminalRescue::kLeaveBytes] = {};
  size_t leave_length = 0;
};

RescueSlot g_rescues[kRescueSlots];
int g_rescues_armed = 0;  // touched outside handlers only
struct sigaction g_crash_old[kCrashCount] = {};

void WriteWhole(int fd, const char* bytes, size_t length) {
  // A terminal may take a sequence in parts; a write that fails gives up, since a crashing
  // process cannot wait for a terminal that takes nothing.
  while (length > 0) {
    const ssize_t got = ::write(fd, bytes, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
}

extern "C" void OnCrash(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // The latest terminal taken first, as the program would have given them back.
  for (int i = kRescueSlots - 1; i >= 0; --i) {
    RescueSlot& slot = g_rescues[i];
    if (slot.armed == 0) continue;
    if (slot.out_fd >= 0 && slot.leave_length > 0)
      WriteWhole(slot.out_fd, slot.leave, slot.leave_length);
    // SIGTTOU is blocked while the handler runs: a program put into the background meanwhile
    // still gets its mode set rather than being stopped for it.
    (void)::tcsetattr(slot.mode_fd, TCSANOW, &slot.mode);
    slot.armed = 0;
  }
  for (int i = 0; i < kCrashCount; ++i)
    if (kCrashSignals[i] == signal) (void)::sigaction(signal, &g_crash_old[i], nullptr);
  // A signal that was sent (kill, raise, abort) is sent again, and acts once this handler
  // returns, as it is blocked until then. A fault of an instruction needs nothing more:
  // the instruction runs again on return and faults under the action put back.
  if (info == nullptr || info->si_code <= 0) (void)::raise(signal);
  errno = saved_errno;
}

void InstallCrashHandlers() {
  struct sigaction action = {};
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTTOU);
  for (int i = 0; i < kCrashCount; ++i) sigaction(kCrashSignals[i], &action, &g_crash_old[i]);
}

void UninstallCrashHandlers() {
  for (int i = 0; i < kCrashCount; ++i) sigaction(kCrashSignals[i], &g_crash_old[i], nullptr);
}

}  // namespace

SignalWatch::~SignalWatch() { Uninstall(); }

// Set once CatchSignalsEarly has run: a signal recorded since belongs to this run.
bool g_caught_early = false;

void CatchSignalsEarly() {
  // A closed output (a pipe whose reader went) is that output's error, not the program's
  // end: its write fails with EPIPE and is said as such.
  ::signal(SIGPIPE, SIG_IGN);
  (void)MakeWakePipe();
  g_caught_early = true;
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal : SignalWatch::kWatched) {
    struct sigaction old = {};
    sigaction(signal, nullptr, &old);
    // One the process was started with ignored (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int other : SignalWatch::kWatched) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
    sigaddset(&watched, signal);
  }
  // One sent before the program started, while its starter had it blocked, arrives now.
  sigprocmask(SIG_UNBLOCK, &watched, nullptr);
}

void SignalWatch::Install() {
  if (installed_) return;
  (void)MakeWakePipe();
  // A signal that came since the program began is this run's to act on; one recorded
  // before a watch of a test is forgotten.
  if (!g_caught_early) {
    g_signal = 0;
    g_last_signal = 0;
    g_signal_count = 0;
    ClearSignalWake(g_wake_read);
  }
  held_depth_ = 0;
  deferred_ = false;
  signals_at_defer_ = 0;
  requested_status_ = 0;
  request_first_ = false;
  ending_ = false;
  held_told_ = false;
  for (int i = 0; i < kWatchedCount; ++i) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int watched : kWatched) sigaddset(&action.sa_mask, watched);
    // No SA_RESTART: a signal ends whatever call it arrives in (a sleep, a read, a wait),
    // and the caller comes back to a point that looks at it. A wait that must stay whole
    // (the child program's) loops on EINTR itself.
    action.sa_flags = 0;
    sigaction(kWatched[i], nullptr, &old_[i]);
    if (old_[i].sa_handler == SIG_IGN) continue;
    sigaction(kWatched[i], &action, nullptr);
  }
  installed_ = true;
}

void SignalWatch::Uninstall() {
  if (!installed_) return;
  for (int i = 0; i < kWatchedCount; ++i) sigaction(kWatched[i], &old_[i], nullptr);
  installed_ = false;
}

void SignalWatch::Hold(HeldWork work) {
  // A signal that came before the window ends the run before the window opens.
  Check();
  if (held_depth_++ == 0) work_ = work;
}

void SignalWatch::Release() {
  if (held_depth_ > 0) --held_depth_;
  if (held_depth_ != 0 || !AnyCause()) return;
  // What was pending when the window closed was held; only what comes after it is new.
  deferred_ = true;
  signals_at_defer_ = g_signal_count;
}

bool SignalWatch::AnyCause() const { return g_signal != 0 || requested_status_ != 0; }

bool SignalWatch::Pending() const { return AnyCause(); }

void SignalWatch::RequestEnd(int exit_status) {
  if (requested_status_ != 0 || exit_status == 0) return;
  requested_status_ = exit_status;
  request_first_ = g_signal == 0;
}

int SignalWatch::ShouldEnd() const {
  if (ending_ || held_depth_ > 0 || !AnyCause()) return 0;
  if (deferred_ && !end_after_window_) {
    // The run is ending itself through its own ending; a signal sent after the window
    // closed is someone asking again, and ends it.
    if (g_signal_count <= signals_at_defer_) return 0;
    return g_last_signal;
  }
  if (request_first_ || g_signal == 0) return kRequestedEnd;
  return g_signal;
}

void SignalWatch::Check() {
  if (held_depth_ > 0 && g_signal != 0 && !held_told_) {
    held_told_ = true;
    if (held_) held_(g_signal);
  }
  const int cause = ShouldEnd();
  if (cause == 0 || !end_) return;
  // Putting the run's changes back takes port accesses and waits of its own, which come
  // back here at every tick: the run is already ending.
  ending_ = true;
  const int signal = cause == kRequestedEnd ? 0 : cause;
  if (begins_) begins_(signal);
  RestoreEnlisted();
  end_(signal);
}

int SignalWatch::WakeFd() { return g_wake_read; }

void SignalWatch::Record(int signal) { OnSignal(signal); }

void ClearSignalWake(int wake_fd) {
  if (wake_fd < 0) return;
  char bytes[64];
  while (::read(wake_fd, bytes, sizeof bytes) > 0) {
  }
}

std::string HeldSignalText(int signal, SignalGate::HeldWork work) {
  const char* name = "signal";
  switch (signal) {
    case SIGINT: name = "interrupt"; break;
    case SIGQUIT: name = "quit"; break;
    case SIGTERM: name = "termination"; break;
    case SIGHUP: name = "hang-up"; break;
    default: break;
  }
  return std::string(name) + " held: the flash is being " +
         (work == SignalGate::HeldWork::kReading ? "read" : "written") + " and will finish first";
}

bool TerminalRescue::Arm(int mode_fd, const ::termios& mode, int out_fd, std::string_view leave) {
  Disarm();
  if (leave.size() > kLeaveBytes) return false;
  for (int i = 0; i < kRescueSlots; ++i) {
    RescueSlot& slot = g_rescues[i];
    if (slot.armed != 0) continue;
    if (g_rescues_armed++ == 0) InstallCrashHandlers();
    slot.mode_fd = mode_fd;
    slot.mode = mode;
    slot.out_fd = out_fd;
    if (!leave.empty()) std::memcpy(slot.leave, leave.data(), leave.size());
    slot.leave_length = leave.size();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.armed = 1;
    slot_ = i;
    return true;
  }
  return false;
}

void TerminalRescue::Disarm() {
  if (slot_ < 0) return;
  g_rescues[slot_].armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot_ = -1;
  if (--g_rescues_armed == 0) UninstallCrashHandlers();
}

}  // namespace platform
