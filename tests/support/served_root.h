#pragma once
// kestravo-sim serve-root run by a test: a system root served live from a notebook,
// mounted with FUSE in the test's own temporary directory, for the real backend's programs
// to run against. Tests that use it skip, with the reason, where FUSE cannot be had.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/text_files.h"

namespace test_support {

// Why a root cannot be mounted here, or "" when it can.
inline std::string FuseMissing() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened: " + std::string(std::strerror(errno));
  ::close(fd);
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/fusermount3").c_str(), X_OK) == 0) return "";
  return "fusermount3 is missing";
}

// Runs a command line through the shell, its standard output and error into the file out;
// returns its exit status (-1 when it did not exit).
inline int RunCommand(const std::string& command, const std::string& out) {
  const int status = std::system((command + " >" + out + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kestravo-sim serve-root running for the object's life: started, waited for (a bounded
// number of polls) until it says the root is mounted and the mount is there, and on every
// way out unmounted and waited for.
class ServingRoot {
 public:
  // bin: the directory of the programs; the server's standard error goes to mount + ".log".
  ServingRoot(const std::string& bin, const std::string& notebook, const std::string& mount,
              const std::vector<std::string>& options = {})
      : mount_(mount), log_(mount + ".log") {
    std::filesystem::create_directories(mount);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    std::vector<std::string> words = {bin + "/kestravo-sim", "serve-root", notebook, mount};
    words.insert(words.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 1);
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, 2);
      ::close(pipe_fds[0]);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The server says it serves once the mount is there. The wait is bounded: a server that
    // neither says so nor ends within kWaitPolls polls is taken as not serving.
    constexpr int kWaitPolls = 400;
    constexpr int kPollMs = 50;
    std::string line;
    bool ended = false;
    for (int poll_count = 0; poll_count < kWaitPolls && !ended; ++poll_count) {
      struct pollfd readable {pipe_fds[0], POLLIN, 0};
      if (::poll(&readable, 1, kPollMs) <= 0) continue;
      char c = 0;
      if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') ended = true;
      else line += c;
    }
    ::close(pipe_fds[0]);
    serving_ = line.find("serving") != std::string::npos && Mounted();
  }
  ~ServingRoot() { (void)Stop(false); }
  ServingRoot(const ServingRoot&) = delete;
  ServingRoot& operator=(const ServingRoot&) = delete;

  bool Serving() const { return serving_; }
  std::string Log() const { return ReadText(log_); }

  // Unmounts (or, by_signal, sends SIGTERM) and waits for the server, which saves the
  // notebook as it ends; its exit status.
  int Stop(bool by_signal) {
    if (pid_ <= 0) return exit_status_;
    if (by_signal) {
      ::kill(pid_, SIGTERM);
    } else if (RunCommand("fusermount3 -u " + mount_, mount_ + ".unmount") != 0) {
      ::kill(pid_, SIGTERM);  // not mounted after all: the server is told to stop
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A server that died leaves its mount behind; it goes too.
    if (Mounted()) (void)RunCommand("fusermount3 -u -z " + mount_, mount_ + ".unmount");
    return exit_status_;
  }

  bool Mounted() const {
    struct stat mount_info {}, parent_info {};
    if (::stat(mount_.c_str(), &mount_info) != 0) return true;  // a dead server's mount
    if (::stat((mount_ + "/..").c_str(), &parent_info) != 0) return true;
    return mount_info.st_dev != parent_info.st_dev;
  }

 private:
  std::string mount_;
  std::string log_;
  pid_t pid_ = -1;
  bool serving_ = false;
  int exit_status_ = -1;
};

}  // namespace test_support
