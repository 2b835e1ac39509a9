#pragma once
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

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
    pollfd out{master_, POLLIN, 0};
    while (::poll(&out, 1, 0) > 0 && (out.revents & POLLIN) != 0) {
      char bytes[256];
      ssize_t got = ::read(master_, bytes, sizeof bytes);
      if (got <= 0) break;
      shown.append(bytes, static_cast<size_t>(got));
    }
    return shown;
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
