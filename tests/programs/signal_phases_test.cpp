// Signals at every phase of a run and in every wait of it. Outside the flash-update window
// a signal ends the program at once with 128 + N, the notebook saved with everything the
// run changed put back and the terminal as it was; inside the window it is held, said
// once, and the run ends through its own ending. A crash signal gives the terminal back
// before the process dies of it. Each run here is a process of its own, since ending it is
// what is tested.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/text_screen.h"
#include "flash/driver.h"
#include "flash/machine.h"
#include "platform/session.h"
#include "sim/ec_device.h"
#include "sim/kbc8042.h"
#include "sim/notebook.h"
#include "tests/support/image_files.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/run_recorder.h"
#include "tests/support/text_files.h"

namespace {

using test_support::Lines;
using test_support::Markers;
using test_support::MarkedImage;
using test_support::PaddedImage;
using test_support::PseudoTerminal;
using test_support::ReadText;
using test_support::TempDirectory;

// The 8259 masks a run starts from: IRQ1 and IRQ12 open, the other lines as a BIOS left
// them; the run must hand back exactly these bits.
constexpr uint8_t kPic1MaskBefore = 0xB8;
constexpr uint8_t kPic2MaskBefore = 0x8E;
constexpr uint8_t kIrq12Mask = 0x10;  // IRQ12 on the slave, which a finished run leaves masked

// xterm's sequences (TERM=xterm is set for the live screens here): the alternate screen
// entered and left, the cursor shown.
constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// Bounds on real processes (none is a timing the test relies on): how long a child may
// take to reach its wait or to end, and how soon after a signal it must have ended, which
// is far below what the waits themselves would last (a key read for ever, a sleep of 600 s)
// and leaves room for a loaded machine and a sanitizer's build.
constexpr int kStartBoundMs = 30000;
constexpr int kEndBoundMs = 30000;
constexpr long kPromptlyMs = 5000;

void MakeNotebook(const std::string& dir) {
  sim::Profile profile;
  profile.trace = true;
  std::string error;
  ASSERT_TRUE(sim::Notebook::Create(dir, profile, false, &error)) << error;
}

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// ---- processes forked for a test ----

// A process of the test's own, killed if the test leaves before it ended.
class Forked {
 public:
  explicit Forked(pid_t pid) : pid_(pid) {}
  ~Forked() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  pid_t Pid() const { return pid_; }
  void Reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Runs body in a process of its own, which ends with what body returns unless body ends
// it first (a session ending on a signal does). No core files from the signals sent.
pid_t Fork(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::exit(body());
  }
  return pid;
}

// How a forked process ended, if it did within the bound.
struct Ending {
  bool ended = false;
  int status = 0;
  std::chrono::milliseconds after{0};  // from the start of the wait
};

// Waits for the process at most bound_ms, reading what the terminal shows meanwhile so
// that the process never waits on a full terminal, and once it ended all it wrote there.
// A process still running at the bound is killed (and the ending says it did not end).
Ending WaitForEnd(Forked& forked, int bound_ms, const PseudoTerminal* terminal = nullptr,
                  std::string* shown = nullptr) {
  const pid_t pid = forked.Pid();
  const auto start = std::chrono::steady_clock::now();
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Ending ending;
  while (process >= 0) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (waited.count() >= bound_ms) break;
    pollfd waits[2] = {{process, POLLIN, 0}, {terminal ? terminal->Master() : -1, POLLIN, 0}};
    if (::poll(waits, 2, static_cast<int>(bound_ms - waited.count())) <= 0) continue;
    if ((waits[1].revents & POLLIN) != 0) {
      char bytes[4096];
      const ssize_t got = ::read(terminal->Master(), bytes, sizeof bytes);
      if (got > 0 && shown != nullptr) shown->append(bytes, static_cast<size_t>(got));
    }
    if ((waits[0].revents & POLLIN) != 0) {
      ending.ended = ::waitpid(pid, &ending.status, 0) == pid;
      ending.after = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      break;
    }
  }
  if (process >= 0) ::close(process);
  if (ending.ended) forked.Reaped();
  if (ending.ended && terminal != nullptr && shown != nullptr) terminal->Drain(*shown);
  return ending;
}

// Whether the process sleeps in one of the calls its waits are made of, as /proc tells:
// asleep, and in poll, ppoll, nanosleep or clock_nanosleep.
bool BlockedInAWait(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = ReadText(proc + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S')
    return false;
  std::istringstream call(ReadText(proc + "/syscall"));
  long number = -1;
  if (!(call >> number)) return true;  // the kernel does not tell: asleep is what can be known
  return number == SYS_poll || number == SYS_ppoll || number == SYS_nanosleep ||
         number == SYS_clock_nanosleep;
}

// Waits until the process blocks in a wait, at most bound_ms, reading the terminal.
bool WaitUntilBlocked(pid_t pid, int bound_ms, const PseudoTerminal* terminal, std::string* shown) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (BlockedInAWait(pid)) return true;
    pollfd out{terminal ? terminal->Master() : -1, POLLIN, 0};
    if (::poll(&out, 1, 1) > 0 && (out.revents & POLLIN) != 0) {
      char bytes[4096];
      const ssize_t got = ::read(terminal->Master(), bytes, sizeof bytes);
      if (got > 0 && shown != nullptr) shown->append(bytes, static_cast<size_t>(got));
    }
  }
  return false;
}

// Options of a session on the notebook in dir, its final page into a file beside it that
// nothing reads.
platform::SessionOptions OptionsFor(const std::string& dir) {
  platform::SessionOptions options;
  options.machine.notebook_dir = dir;
  options.page_output = std::fopen((dir + ".page").c_str(), "w");
  options.drop_unread_keys = true;
  return options;
}

// ---- signal x phase of the run outline, on the notebook's virtual time ----

// Raises a real signal in the run's process at a chosen port access: the handler runs as
// it would for a signal from outside, and the run meets it at its next look.
class SignallingIo : public PortIo {
 public:
  using When = std::function<bool(uint16_t port, uint8_t value, bool write)>;
  SignallingIo(PortIo& io, When when, int signal)
      : io_(io), when_(std::move(when)), signal_(signal) {}
  uint8_t In8(uint16_t port) override {
    const uint8_t value = io_.In8(port);
    if (when_(port, value, false)) std::raise(signal_);
    return value;
  }
  uint16_t In16(uint16_t port) override { return io_.In16(port); }
  uint32_t In32(uint16_t port) override { return io_.In32(port); }
  void Out8(uint16_t port, uint8_t value) override {
    io_.Out8(port, value);
    if (when_(port, value, true)) std::raise(signal_);
  }
  void Out16(uint16_t port, uint16_t value) override { io_.Out16(port, value); }
  void Out32(uint16_t port, uint32_t value) override { io_.Out32(port, value); }

 private:
  PortIo& io_;
  When when_;
  int signal_;
};

enum class Phase { kBeforeTheDrain, kDuringTheDrain, kAtThePrompt, kInsideTheWindow, kAfterIt };

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kBeforeTheDrain: return "before the drain (IRQ1 being masked)";
    case Phase::kDuringTheDrain: return "during the drain of the data ports";
    case Phase::kAtThePrompt: return "at the chip id prompt, waiting for its key";
    case Phase::kInsideTheWindow: return "inside the flash-update window (at each 0xDC)";
    case Phase::kAfterIt: return "after the window (the 8042 interface being enabled)";
  }
  return "";
}

// The port access at which the signal comes in each phase.
SignallingIo::When AccessOf(Phase phase) {
  switch (phase) {
    case Phase::kBeforeTheDrain:
      return [seen = false](uint16_t port, uint8_t, bool write) mutable {
        return write && port == 0x21 && !std::exchange(seen, true);
      };
    case Phase::kDuringTheDrain:
      return [reads = 0](uint16_t port, uint8_t, bool write) mutable {
        return !write && port == 0x62 && ++reads == 3;
      };
    case Phase::kAtThePrompt:
      // The prompt opens IRQ1 for its key after the run masked it: the next thing the run
      // does is wait for the key.
      return [masked = false](uint16_t port, uint8_t value, bool write) mutable {
        if (!write || port != 0x21) return false;
        if ((value & 0x02) != 0) masked = true;
        return masked && (value & 0x02) == 0;
      };
    case Phase::kInsideTheWindow:
      return [](uint16_t port, uint8_t value, bool write) {
        return write && port == 0x66 && value == 0xDC;
      };
    case Phase::kAfterIt:
      return [](uint16_t port, uint8_t value, bool write) {
        return write && port == 0x64 && value == 0xAE;
      };
  }
  return {};
}

// kestravo's run of the image through a session on the notebook in dir, keys from the
// terminal key_fd, standard error into stderr_path: as the program runs it, with the signal
// raised at the phase's access.
int RunKestravo(const std::string& dir, const std::string& image, int key_fd,
                const std::string& stderr_path, Phase phase, int signal) {
  const int errors = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) return 90;
  platform::SessionOptions options = OptionsFor(dir);
  options.use_terminal = false;
  options.key_terminal_fd = key_fd;
  options.program_dir = KESTRAVO_BIN_DIR;  // portmute runs inside the window, as it does
  std::string error;
  std::unique_ptr<platform::Session> session = platform::Session::Open(options, &error);
  if (!session) return 91;
  session->Io().Out8(0x21, kPic1MaskBefore);
  session->Io().Out8(0xA1, kPic2MaskBefore);
  SignallingIo io(session->Io(), AccessOf(phase), signal);
  TextScreen screen(session->Page());
  kestravo::Machine machine{{io, session->Delay()}, session->Keys(), session->Video(), screen,
                            session->Dos(),          session->Signals()};
  const char* argv[] = {"KESTRAVO", image.c_str(), nullptr};
  return session->Finish(kestravo::KestravoRun(machine, 2, argv));
}

// kestravo --read of the flash into out_path, as RunKestravo runs a flash.
int RunKestravoRead(const std::string& dir, const std::string& out_path,
                    const std::string& stderr_path, Phase phase, int signal) {
  const int errors = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) return 90;
  platform::SessionOptions options = OptionsFor(dir);
  options.use_terminal = false;
  options.program_dir = KESTRAVO_BIN_DIR;
  std::string error;
  std::unique_ptr<platform::Session> session = platform::Session::Open(options, &error);
  if (!session) return 91;
  SignallingIo io(session->Io(), AccessOf(phase), signal);
  TextScreen screen(session->Page());
  kestravo::Machine machine{{io, session->Delay()}, session->Keys(), session->Video(), screen,
                            session->Dos(),          session->Signals()};
  return session->Finish(kestravo::KestravoReadRun(machine, out_path.c_str()));
}

// Every watched signal at every phase. Outside the window: 128 + N, both 8259 masks as the
// run found them, the keyboard scanning, the 8042's keyboard interface enabled, the EC out
// of flash-update mode and not shut down, the cursor shown, the key terminal's mode as
// before, the notebook saved with all of it. Inside: the run finishes (0, the flash
// written, the EC's final command, IRQ12 left masked as a finished run leaves it) and one
// line says the signal is held, however many came.
TEST(SignalPhases, EverySignalAtEveryPhaseOfTheRun) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  const Phase phases[] = {Phase::kBeforeTheDrain, Phase::kDuringTheDrain, Phase::kAtThePrompt,
                          Phase::kInsideTheWindow, Phase::kAfterIt};
  const char* held_words[] = {"interrupt", "termination", "hang-up", "quit"};
  for (int s = 0; s < 4; ++s) {
    for (Phase phase : phases) {
      const int signal = signals[s];
      SCOPED_TRACE(std::string(strsignal(signal)) + ", " + PhaseName(phase));
      const bool held = phase == Phase::kInsideTheWindow;
      PseudoTerminal terminal;
      ASSERT_TRUE(terminal.Opened());
      const termios before = terminal.Mode();
      TempDirectory temp;
      const std::string dir = temp.Path() + "/nb";
      MakeNotebook(dir);
      Markers markers;
      if (phase == Phase::kAtThePrompt) markers.chip = "QV6399";
      const std::vector<uint8_t> image = MarkedImage(65536, markers);
      const std::string image_path = temp.WriteFile("image.bin", image);
      const std::string stderr_path = temp.Path() + "/stderr";

      Forked run(Fork([&] {
        return RunKestravo(dir, image_path, terminal.Slave(), stderr_path, phase, signal);
      }));
      const Ending ending = WaitForEnd(run, kEndBoundMs);
      ASSERT_TRUE(ending.ended);
      ASSERT_TRUE(WIFEXITED(ending.status)) << Describe(ending.status);
      EXPECT_EQ(WEXITSTATUS(ending.status), held ? kestravo::kExitCompleted : 128 + signal);

      std::string error;
      auto nb = sim::Notebook::Open(dir, false, &error, sim::Notebook::Access::kReadOnly);
      ASSERT_NE(nb, nullptr) << error;
      EXPECT_EQ(nb->Io().In8(0x21), kPic1MaskBefore) << "IRQ1 open, the other lines kept";
      EXPECT_EQ(nb->Io().In8(0xA1), held ? kPic2MaskBefore | kIrq12Mask : kPic2MaskBefore);
      EXPECT_TRUE(nb->Kbc().KeyboardScanning());
      EXPECT_TRUE(nb->Kbc().KeyboardInterfaceEnabled());
      EXPECT_FALSE(nb->Ec().InFlashUpdateMode());
      EXPECT_EQ(nb->Ec().ShutDown(), held) << "EC_CMD_FINAL only at a finished run's end";
      EXPECT_FALSE(nb->Page().CursorHidden());
      EXPECT_TRUE(SameMode(terminal.Mode(), before)) << "the key terminal's mode as before";
      if (held || phase == Phase::kAfterIt) {
        const std::vector<uint8_t> padded = PaddedImage(image);
        EXPECT_TRUE(std::equal(padded.begin(), padded.end(), nb->Flash().Data()))
            << "the flash written whole";
      }
      const std::vector<std::string> trace = Lines(ReadText(dir + "/trace.log"));
      ASSERT_FALSE(trace.empty()) << "saved on the way out";
      if (phase == Phase::kAtThePrompt) {
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                [](const std::string& line) {
                                  return line.find(" int16 ") != std::string::npos;
                                }),
                  0)
            << "ended while the prompt waited for its key";
      }

      std::vector<std::string> held_lines;
      for (const std::string& line : Lines(ReadText(stderr_path)))
        if (line.find("held") != std::string::npos) held_lines.push_back(line);
      if (held) {
        EXPECT_EQ(held_lines, std::vector<std::string>{
                                  std::string("kestravo: ") + held_words[s] +
                                  " held: the flash is being written and will finish first"})
            << "one line, though the signal came at both entries into the mode";
      } else {
        EXPECT_TRUE(held_lines.empty()) << testing::PrintToString(held_lines);
      }
    }
  }
}

// kestravo's run of the image with SIGINT at each entry into flash-update mode and SIGTERM
// as the 8042's interface is enabled after the window: a second signal, sent once the
// first was held.
int RunKestravoSignalledTwice(const std::string& dir, const std::string& image,
                              const std::string& stderr_path) {
  const int errors = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) return 90;
  platform::SessionOptions options = OptionsFor(dir);
  options.use_terminal = false;
  options.program_dir = KESTRAVO_BIN_DIR;
  std::string error;
  std::unique_ptr<platform::Session> session = platform::Session::Open(options, &error);
  if (!session) return 91;
  session->Io().Out8(0x21, kPic1MaskBefore);
  session->Io().Out8(0xA1, kPic2MaskBefore);
  SignallingIo inside(session->Io(), AccessOf(Phase::kInsideTheWindow), SIGINT);
  SignallingIo after(inside, AccessOf(Phase::kAfterIt), SIGTERM);
  TextScreen screen(session->Page());
  kestravo::Machine machine{{after, session->Delay()}, session->Keys(), session->Video(), screen,
                            session->Dos(),             session->Signals()};
  const char* argv[] = {"KESTRAVO", image.c_str(), nullptr};
  return session->Finish(kestravo::KestravoRun(machine, 2, argv));
}

// A signal held in the window leaves the run to end itself, but it is never the last word:
// a signal sent after the window ends the run with its own status, everything put back,
// and no power-off.
TEST(SignalPhases, ASignalAfterAHeldOneEndsTheRun) {
  TempDirectory temp;
  const std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  const std::vector<uint8_t> image = MarkedImage(65536);
  const std::string image_path = temp.WriteFile("image.bin", image);
  const std::string stderr_path = temp.Path() + "/stderr";
  Forked run(Fork([&] { return RunKestravoSignalledTwice(dir, image_path, stderr_path); }));
  const Ending ending = WaitForEnd(run, kEndBoundMs);
  ASSERT_TRUE(ending.ended);
  ASSERT_TRUE(WIFEXITED(ending.status)) << Describe(ending.status);
  EXPECT_EQ(WEXITSTATUS(ending.status), 128 + SIGTERM);
  std::string error;
  auto nb = sim::Notebook::Open(dir, false, &error, sim::Notebook::Access::kReadOnly);
  ASSERT_NE(nb, nullptr) << error;
  EXPECT_EQ(nb->Io().In8(0x21), kPic1MaskBefore);
  EXPECT_EQ(nb->Io().In8(0xA1), kPic2MaskBefore) << "put back as found, as a signal's end does";
  EXPECT_TRUE(nb->Kbc().KeyboardScanning());
  EXPECT_TRUE(nb->Kbc().KeyboardInterfaceEnabled());
  EXPECT_FALSE(nb->Ec().InFlashUpdateMode());
  EXPECT_FALSE(nb->Ec().ShutDown()) << "no power-off";
  EXPECT_FALSE(nb->Page().CursorHidden());
  const std::vector<uint8_t> padded = PaddedImage(image);
  EXPECT_TRUE(std::equal(padded.begin(), padded.end(), nb->Flash().Data())) << "the window's work done";
  std::vector<std::string> held_lines;
  for (const std::string& line : Lines(ReadText(stderr_path)))
    if (line.find("held") != std::string::npos) held_lines.push_back(line);
  EXPECT_EQ(held_lines, std::vector<std::string>{
                            "kestravo: interrupt held: the flash is being written and will finish first"});
}

// A signal while the flash is read back (kestravo --read) is held too, and its line says
// the flash is being read: the read finishes, the file is written, and the run ends 0.
TEST(SignalPhases, ASignalWhileTheFlashIsReadIsHeldAndSaysSo) {
  TempDirectory temp;
  const std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  const std::string out_path = temp.Path() + "/flash.bin";
  const std::string stderr_path = temp.Path() + "/stderr";
  Forked run(Fork([&] {
    return RunKestravoRead(dir, out_path, stderr_path, Phase::kInsideTheWindow, SIGINT);
  }));
  const Ending ending = WaitForEnd(run, kEndBoundMs);
  ASSERT_TRUE(ending.ended);
  ASSERT_TRUE(WIFEXITED(ending.status)) << Describe(ending.status);
  EXPECT_EQ(WEXITSTATUS(ending.status), kestravo::kExitCompleted);
  EXPECT_EQ(ReadText(out_path).size(), 65536u) << "the flash read whole";
  std::vector<std::string> held_lines;
  for (const std::string& line : Lines(ReadText(stderr_path)))
    if (line.find("held") != std::string::npos) held_lines.push_back(line);
  EXPECT_EQ(held_lines,
            std::vector<std::string>{
                "kestravo: interrupt held: the flash is being read and will finish first"});
}

// ---- real signals in the waits a run blocks in ----

// What a forked session does once it is open: wait for a key, or sleep paced to the
// notebook's clock.
enum class Wait { kKeyRead, kPacedSleep };

// A session on the pseudo-terminal in a process of its own: the terminal its controlling
// one, its standard streams too when the screen is live (TERM=xterm). Once open it waits;
// a wait that returns ends it with 98, so that only a signal ends it otherwise.
pid_t StartSession(const PseudoTerminal& terminal, const std::string& dir, bool live, Wait wait,
                   bool hold = false) {
  return Fork([&]() -> int {
    if (!terminal.BecomeControllingTerminal(live)) return 90;
    ::setenv("TERM", "xterm", 1);
    platform::SessionOptions options = OptionsFor(dir);
    options.use_terminal = live;
    if (!live) options.key_terminal_fd = terminal.Slave();
    std::string error;
    std::unique_ptr<platform::Session> session = platform::Session::Open(options, &error);
    if (!session || session->Live() != live) return 91;
    // The cursor hidden through the BIOS, as a run hides it for its screens.
    session->Video().SetCursorType(0x2B, 0x0C);
    if (hold) session->Signals().Hold(SignalGate::HeldWork::kWriting);
    if (wait == Wait::kKeyRead) {
      (void)session->Keys().ReadKey();
    } else {
      if (!session->Paced()) return 92;
      session->Delay().Wait(600000);
    }
    if (hold) session->Signals().Release();
    return session->Finish(98);
  });
}

// A run blocked in a wait, a key read on a terminal (the plain one or the live screen's)
// or the pacing sleep of a watched run, ends at once on a signal, from kill() or typed as
// Ctrl-C or Ctrl-\ on its terminal: 128 + N, the terminal's mode as before, the live
// screen's alternate screen left and its cursor shown.
TEST(RealSignals, EndARunBlockedInAWaitPromptly) {
  struct Case {
    const char* name;
    bool live;
    Wait wait;
    int signal;
    const char* typed;  // the key that sends the signal; nothing: kill()
  };
  const Case cases[] = {
      {"plain key read, SIGTERM", false, Wait::kKeyRead, SIGTERM, nullptr},
      {"plain key read, Ctrl-C", false, Wait::kKeyRead, SIGINT, "\x03"},
      {"plain key read, Ctrl-\\", false, Wait::kKeyRead, SIGQUIT, "\x1c"},
      {"plain key read, SIGHUP", false, Wait::kKeyRead, SIGHUP, nullptr},
      {"live screen's key read, SIGTERM", true, Wait::kKeyRead, SIGTERM, nullptr},
      {"live screen's key read, Ctrl-\\", true, Wait::kKeyRead, SIGQUIT, "\x1c"},
      {"paced sleep, SIGTERM", true, Wait::kPacedSleep, SIGTERM, nullptr},
      {"paced sleep, Ctrl-\\", true, Wait::kPacedSleep, SIGQUIT, "\x1c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.Opened());
    terminal.SetSize(80, 30);
    const termios before = terminal.Mode();
    TempDirectory temp;
    const std::string dir = temp.Path() + "/nb";
    MakeNotebook(dir);

    Forked run(StartSession(terminal, dir, c.live, c.wait));
    const pid_t pid = run.Pid();
    std::string shown;
    if (c.live) {
      ASSERT_TRUE(terminal.ReadUntil(kEnterAlternateScreen, kStartBoundMs, shown));
    }
    ASSERT_TRUE(WaitUntilBlocked(pid, kStartBoundMs, &terminal, &shown)) << "never waited";
    const size_t signalled_at = shown.size();
    if (c.typed != nullptr)
      terminal.Type(c.typed);
    else
      ::kill(pid, c.signal);
    const Ending ending = WaitForEnd(run, kEndBoundMs, &terminal, &shown);

    ASSERT_TRUE(ending.ended);
    ASSERT_TRUE(WIFEXITED(ending.status)) << Describe(ending.status);
    EXPECT_EQ(WEXITSTATUS(ending.status), 128 + c.signal);
    EXPECT_LT(ending.after.count(), kPromptlyMs);
    EXPECT_TRUE(SameMode(terminal.Mode(), before)) << "the terminal's mode as before";
    if (c.live) {
      const std::string after = shown.substr(signalled_at);
      EXPECT_NE(after.find(kLeaveAlternateScreen), std::string::npos);
      EXPECT_NE(after.find(kShowCursor), std::string::npos);
    }
    EXPECT_FALSE(Lines(ReadText(dir + "/trace.log")).empty()) << "saved on the way out";
  }
}

// The kestravo program at a mismatch prompt on its live screen: Ctrl-\ ends it with 131,
// the machine and the terminal put back.
TEST(RealSignals, KestravoAtAPromptEndsOnCtrlBackslash) {
  const std::string kestravo = std::string(KESTRAVO_BIN_DIR) + "/kestravo";
  if (::access(kestravo.c_str(), X_OK) != 0) GTEST_SKIP() << "kestravo not built";
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  terminal.SetSize(80, 25);
  const termios before = terminal.Mode();
  TempDirectory temp;
  const std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  Markers markers;
  markers.chip = "QV6399";
  const std::string image = temp.WriteFile("image.bin", MarkedImage(65536, markers));
  uint8_t masks_before[2] = {};
  {
    auto nb = sim::Notebook::Open(dir, false, nullptr, sim::Notebook::Access::kReadOnly);
    ASSERT_NE(nb, nullptr);
    masks_before[0] = nb->Io().In8(0x21);
    masks_before[1] = nb->Io().In8(0xA1);
  }

  Forked run(Fork([&]() -> int {
    if (!terminal.BecomeControllingTerminal(true)) return 90;
    ::setenv("TERM", "xterm", 1);
    ::execl(kestravo.c_str(), kestravo.c_str(), "--fast", "--machine", dir.c_str(),
            image.c_str(), static_cast<char*>(nullptr));
    return 89;
  }));
  const pid_t pid = run.Pid();
  std::string shown;
  ASSERT_TRUE(terminal.ReadUntil(kEnterAlternateScreen, kStartBoundMs, shown));
  ASSERT_TRUE(WaitUntilBlocked(pid, kStartBoundMs, &terminal, &shown));
  const size_t signalled_at = shown.size();
  terminal.Type("\x1c");
  const Ending ending = WaitForEnd(run, kEndBoundMs, &terminal, &shown);

  ASSERT_TRUE(ending.ended);
  ASSERT_TRUE(WIFEXITED(ending.status)) << Describe(ending.status);
  EXPECT_EQ(WEXITSTATUS(ending.status), 128 + SIGQUIT);
  EXPECT_LT(ending.after.count(), kPromptlyMs);
  EXPECT_TRUE(SameMode(terminal.Mode(), before));
  EXPECT_NE(shown.find(kLeaveAlternateScreen, signalled_at), std::string::npos);
  EXPECT_NE(shown.find(kShowCursor, signalled_at), std::string::npos);
  std::string error;
  auto nb = sim::Notebook::Open(dir, false, &error, sim::Notebook::Access::kReadOnly);
  ASSERT_NE(nb, nullptr) << error;
  EXPECT_TRUE(nb->Kbc().KeyboardScanning());
  EXPECT_TRUE(nb->Kbc().KeyboardInterfaceEnabled());
  EXPECT_FALSE(nb->Page().CursorHidden());
  EXPECT_EQ(nb->Io().In8(0x21), masks_before[0]) << "the 8259 masks as the run found them";
  EXPECT_EQ(nb->Io().In8(0xA1), masks_before[1]);
}

// On the live screen a held Ctrl-C is said on the terminal's row below the page while the
// screen holds the terminal, and once on standard error after it gave the terminal back;
// the run goes on to its own end.
TEST(RealSignals, AHeldCtrlCIsSaidOnTheLiveScreenAndOnceAfterIt) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  terminal.SetSize(80, 30);
  TempDirectory temp;
  const std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  const std::string text = "interrupt held: the flash is being written and will finish first";

  Forked run(StartSession(terminal, dir, true, Wait::kKeyRead, /*hold=*/true));
  const pid_t pid = run.Pid();
  std::string shown;
  ASSERT_TRUE(terminal.ReadUntil(kEnterAlternateScreen, kStartBoundMs, shown));
  ASSERT_TRUE(WaitUntilBlocked(pid, kStartBoundMs, &terminal, &shown));
  terminal.Type("\x03");
  ASSERT_TRUE(terminal.ReadUntil(text, kStartBoundMs, shown)) << "shown while the screen is up";
  const size_t on_screen_at = shown.find(text);
  terminal.Type("\x03y");  // a second Ctrl-C, held and not said again; then the key
  const Ending ending = WaitForEnd(run, kEndBoundMs, &terminal, &shown);

  ASSERT_TRUE(ending.ended);
  ASSERT_TRUE(WIFEXITED(ending.status)) << Describe(ending.status);
  EXPECT_EQ(WEXITSTATUS(ending.status), 98) << "the run's own end";
  const size_t left_at = shown.find(kLeaveAlternateScreen, on_screen_at);
  ASSERT_NE(left_at, std::string::npos);
  const std::string after = shown.substr(left_at);
  EXPECT_NE(after.find("kestravo: " + text + "\r\n"), std::string::npos) << "on standard error";
  EXPECT_EQ(after.find(text), after.rfind(text)) << "once";
}

// ---- crash signals ----

// A crash while the live screen holds the terminal: the alternate screen is left, the
// cursor shown and the terminal's mode put back, then the signal's own action ends the
// process, whether the signal was sent or came from a faulting instruction.
TEST(CrashSignals, GiveTheTerminalBackBeforeTheirOwnAction) {
  struct Case {
    int signal;
    bool fault;  // a real access to a page that allows none, rather than kill()
  };
  const Case cases[] = {{SIGSEGV, false}, {SIGBUS, false}, {SIGFPE, false},
                        {SIGILL, false},  {SIGABRT, false}, {SIGSEGV, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.fault ? ", a faulting access" : ", sent"));
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.Opened());
    terminal.SetSize(80, 25);
    const termios before = terminal.Mode();
    TempDirectory temp;
    const std::string dir = temp.Path() + "/nb";
    MakeNotebook(dir);

    Forked run(Fork([&]() -> int {
      // The program as built without a sanitizer, whose own handlers would take these first.
      for (int crash : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(crash, SIG_DFL);
      if (!terminal.BecomeControllingTerminal(true)) return 90;
      ::setenv("TERM", "xterm", 1);
      platform::SessionOptions options = OptionsFor(dir);
      std::string error;
      std::unique_ptr<platform::Session> session = platform::Session::Open(options, &error);
      if (!session || !session->Live()) return 91;
      if (c.fault) {
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return 92;
        return *static_cast<volatile uint8_t*>(page);
      }
      (void)session->Keys().ReadKey();
      return 98;
    }));
    const pid_t pid = run.Pid();
    std::string shown;
    ASSERT_TRUE(terminal.ReadUntil(kEnterAlternateScreen, kStartBoundMs, shown));
    // A faulting access comes at once: what the crash wrote may already be read.
    size_t signalled_at = shown.find(kEnterAlternateScreen) + kEnterAlternateScreen.size();
    if (!c.fault) {
      ASSERT_TRUE(WaitUntilBlocked(pid, kStartBoundMs, &terminal, &shown));
      signalled_at = shown.size();
      ::kill(pid, c.signal);
    }
    const Ending ending = WaitForEnd(run, kEndBoundMs, &terminal, &shown);

    ASSERT_TRUE(ending.ended);
    ASSERT_TRUE(WIFSIGNALED(ending.status)) << Describe(ending.status);
    EXPECT_EQ(WTERMSIG(ending.status), c.signal);
    EXPECT_TRUE(SameMode(terminal.Mode(), before)) << "the terminal's mode as before";
    EXPECT_NE(shown.find(kLeaveAlternateScreen, signalled_at), std::string::npos);
    EXPECT_NE(shown.find(kShowCursor, signalled_at), std::string::npos);
  }
}

}  // namespace
