#pragma once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace test_support {

// A pseudo-terminal standing in for the terminal a person types at, so that no test ever
// touches the real one: the test types on the master side, the program under test reads
// the slave side as its terminal.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) master_ = slave_ = -1;
  }
  ~PseudoTerminal() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool Opened() const { return slave_ >= 0; }
  int Slave() const { return slave_; }
  std::string SlavePath() const {
    const char* name = ::ttyname(slave_);
    return name != nullptr ? name : "";
  }

  void Type(std::string_view bytes) const {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      ::perror("typing on the pseudo-terminal");
  }
  // What the terminal has shown since the last look (its echo of typed keys).
  std::string Shown() const {
    std::string shown;
    Drain(shown);
    return shown;
  }
  // Reads what the terminal shows into shown until it holds text or timeout_ms have
  // passed, a bound on how long a real program takes to write it; whether it came.
  bool ReadUntil(std::string_view text, int timeout_ms, std::string& shown) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (shown.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd out{master_, POLLIN, 0};
      if (::poll(&out, 1, static_cast<int>(left.count())) <= 0) continue;
      char bytes[4096];
      ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got <= 0) return false;
      shown.append(bytes, static_cast<size_t>(got));
    }
    return true;
  }
  // Appends to shown everything the program has written so far. The kernel moves a
  // program's output to the master side in work of its own, so what a program wrote just
  // before it ended may not yet be pollable; a read that finds nothing waits for that work
  // first, so non-blocking reads until one finds nothing take it all.
  void Drain(std::string& shown) const {
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) return;
    char bytes[4096];
    for (;;) {
      const ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got > 0) {
        shown.append(bytes, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    ::fcntl(master_, F_SETFL, flags);
  }
  int Master() const { return master_; }

  // The size the program under test finds when it asks the terminal (TIOCGWINSZ).
  void SetSize(unsigned short columns, unsigned short rows) const {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) ::perror("sizing the pseudo-terminal");
  }

  // For a process forked to run a program on the terminal: a session of its own whose
  // controlling terminal this is, with its group in the foreground, so that Ctrl-C and
  // Ctrl-\ typed on the master side send it SIGINT and SIGQUIT as a terminal does; with
  // standard_streams, the terminal is also its standard input, output and error.
  bool BecomeControllingTerminal(bool standard_streams) const {
    if (::setsid() < 0 || ::ioctl(slave_, TIOCSCTTY, 0) != 0) return false;
    if (!standard_streams) return true;
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      if (::dup2(slave_, stream) < 0) return false;
    return true;
  }

  // The person's side goes away (the terminal window is closed).
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  termios Mode() const {
    termios mode{};
    ::tcgetattr(slave_, &mode);
    return mode;
  }
  bool Canonical() const { return (Mode().c_lflag & ICANON) != 0; }
  bool Echoing() const { return (Mode().c_lflag & ECHO) != 0; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace test_support
