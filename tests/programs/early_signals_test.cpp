// Signals from the program's first instruction on: SIGPIPE never ends a run, and a signal
// that comes before the session's watch is installed ends the run as the watch would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/text_files.h"

namespace {

using test_support::ReadText;

const std::string kBin = KESTRAVO_BIN_DIR;

class EarlySignals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access((kBin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
    nb_ = temp_.Path() + "/nb";
    ASSERT_EQ(std::system((kBin + "/kestravo-sim new " + nb_ + " >" +
                           test_support::DiscardedOutput(temp_.Path())).c_str()), 0);
    image_ = temp_.Path() + "/img.bin";
    ASSERT_EQ(std::system((kBin + "/kestravo-sim image " + image_ + " >" +
                           test_support::DiscardedOutput(temp_.Path())).c_str()), 0);
  }

  // Runs kestravo with args, its standard output on out_fd, SIGPIPE at its default action
  // and, when pending_signal is set, that signal sent to it before it starts (blocked over
  // the exec, as a starter that had it blocked leaves it). The wait status.
  int Spawn(const std::vector<std::string>& args, int out_fd, int pending_signal) {
    std::vector<std::string> all = {kBin + "/kestravo", "--fast", "--machine", nb_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string err = temp_.Path() + "/err";
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      const int in = ::open(image_.c_str(), O_RDONLY);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || err_fd < 0 || ::dup2(in, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
        ::_exit(120);
      if (::chdir(temp_.Path().c_str()) != 0) ::_exit(121);
      if (pending_signal != 0) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, pending_signal);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        ::kill(::getpid(), pending_signal);
      }
      ::execv(argv[0], argv.data());
      ::_exit(122);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    err_ = ReadText(err);
    return status;
  }

  test_support::TempDirectory temp_;
  std::string nb_;
  std::string image_;
  std::string err_;
};

// `kestravo ... | cat` whose cat has gone: the page cannot be printed, the run still ends
// with its own status.
TEST_F(EarlySignals, AClosedOutputPipeIsNoEndOfTheRun) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const int status = Spawn({"--read", "copy.bin"}, ends[1], 0);
  ::close(ends[1]);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << err_;
  EXPECT_EQ(ReadText(temp_.Path() + "/copy.bin"), ReadText(nb_ + "/flash.bin"));
}

// A termination signal that is there from the first instruction ends the run through the
// session (128 + N, the notebook saved), not by the default action, and nothing is flashed.
TEST_F(EarlySignals, ASignalBeforeTheSessionEndsTheRunAsTheSessionWould) {
  const std::string flash = ReadText(nb_ + "/flash.bin");
  const int out = ::open((temp_.Path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const int status = Spawn({"--yes", "img.bin"}, out, signal);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << err_;
    EXPECT_EQ(ReadText(nb_ + "/flash.bin"), flash);
  }
  ::close(out);
}

}  // namespace
