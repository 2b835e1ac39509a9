// The files kestravo writes for the user (--report, --backup, --read, --trace) never replace
// what is not theirs, never the notebook's own files and never each other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadText;

const std::string kBin = KESTRAVO_BIN_DIR;

// A status of -1 means that no exit status was obtained, which keeps it apart from the program's
// own 0 to 4.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class RunOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access((kBin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
    dir_ = temp_.Path();
    nb_ = dir_ + "/nb";
    // A failed assertion in SetUp keeps the test body from running, so no test starts with half a
    // notebook.
    ASSERT_EQ(Run(kBin + "/kestravo-sim new " + nb_).status, 0);
    ASSERT_EQ(Run(kBin + "/kestravo-sim image " + dir_ + "/img.bin").status, 0);
    old_flash_ = ReadText(nb_ + "/flash.bin");
  }

  // Runs the command through the shell from inside dir_, so that a relative name such as "--read
  // pipe" lands in the temporary directory. Both output streams go to files there, which are read
  // back and then removed so that they do not pile up beside the files under test.
  Result Run(const std::string& command) {
    // The counter is raised here and only read on the next line, so both names share a number: the
    // first run uses .out1 and .err1.
    const std::string out = dir_ + "/.out" + std::to_string(++runs_);
    const std::string err = dir_ + "/.err" + std::to_string(runs_);
    const int status =
        std::system(("cd " + dir_ + " && " + command + " >" + out + " 2>" + err + " <" +
                     test_support::EmptyInput(dir_)).c_str());
    // std::system returns a wait status, not the exit code, so it has to be unpacked before a test
    // can compare it with 2 or 4.
    Result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
    fs::remove(out);
    fs::remove(err);
    return result;
  }
  Result Kestravo(const std::string& args) {
    return Run(kBin + "/kestravo --fast --yes --machine " + nb_ + " " + args);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Uses lstat so that a link put in the FIFO's place would not pass for the FIFO it points at.
  bool IsFifo(const std::string& name) const {
    struct stat status {};
    return ::lstat(Path(name).c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  }
  bool IsCharDevice(const std::string& name) const {
    struct stat status {};
    return ::lstat(Path(name).c_str(), &status) == 0 && S_ISCHR(status.st_mode);
  }
  // Counts newlines, so a last line without one is not counted.
  static int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  test_support::TempDirectory temp_;
  std::string dir_;
  std::string nb_;
  std::string old_flash_;
  int runs_ = 0;
};

// A reader of the FIFO name for the test's lifetime, which takes what comes as it comes (a
// trace is far larger than a pipe holds).
class FifoReader {
 public:
  // A non-blocking open for reading succeeds at once even with no writer. The FIFO therefore has
  // its reader before the program is started, and the constructor does not hang waiting for one.
  explicit FifoReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) reader_ = std::thread([this] { Read(); });
  }
  ~FifoReader() { Stop(); }
  bool Open() const { return fd_ >= 0; }
  // What came, once the writer has finished.
  std::string Drain() {
    // Joining the thread first is what makes got_ readable here without a lock. Call this only
    // after the writing program has ended, or its later output is lost.
    Stop();
    return got_;
  }

 private:
  void Read() {
    char buffer[65536];
    for (;;) {
      // The 20 ms limit lets the loop come round to look at stop_ even while a writer holds the
      // FIFO open and sends nothing.
      pollfd wait{fd_, POLLIN, 0};
      (void)::poll(&wait, 1, 20);
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        got_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // Looked at only when a read brought nothing, so bytes still in the pipe when stop_ is set
      // are collected before the thread leaves.
      if (stop_) return;
      // No writer yet, or between writers: poll returns at once then, so wait a little.
      if (n == 0) ::usleep(1000);
    }
  }
  void Stop() {
    // After a join the thread is no longer joinable, so Drain followed by the destructor closes
    // fd_ once. If the open failed there is no thread, and nothing to close either.
    if (!reader_.joinable()) return;
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

  int fd_;
  // Set by the test's thread and read by the reader's, hence atomic; got_ can be a plain string
  // because the join comes before its use.
  std::atomic<bool> stop_{false};
  std::string got_;
  std::thread reader_;
};

TEST_F(RunOutputs, AFifoIsWrittenThroughAndStaysAFifo) {
  for (const char* option : {"--read", "--report", "--trace"}) {
    SCOPED_TRACE(option);
    // Skipping the two dashes gives each option its own FIFO: "--read" makes "piperead".
    const std::string name = std::string("pipe") + (option + 2);
    ASSERT_EQ(::mkfifo(Path(name).c_str(), 0600), 0);
    FifoReader reader(Path(name));
    ASSERT_TRUE(reader.Open());
    // A report or a trace needs a run to tell of, so those two get a read into copy.bin; "--read"
    // is a run by itself.
    const std::string args = std::string(option) + " " + name +
                             (std::string(option) == "--read" ? "" : " --read copy.bin");
    const Result r = Kestravo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = reader.Drain();
    if (std::string(option) == "--read") {
      EXPECT_EQ(got, old_flash_);
    }
    if (std::string(option) == "--report") {
      // rfind with position 0 matches only at the start, so this asks whether the text begins with
      // a brace.
      EXPECT_EQ(got.rfind("{", 0), 0u) << got;
    }
    if (std::string(option) == "--trace") {
      EXPECT_NE(got.find(" begin KESTRAVO"), std::string::npos);
    }
    EXPECT_TRUE(IsFifo(name));
    fs::remove(Path("copy.bin"));
  }
}

// A plain blocking open of a FIFO for writing would wait for a reader and hang this test. The
// status depends on what was lost: 1 when the read's own output cannot be written, 4 when the read
// succeeded and only its report or trace was lost.
TEST_F(RunOutputs, AFifoWithoutAReaderIsNotWaitedFor) {
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  const Result read = Kestravo("--read pipe");
  EXPECT_EQ(read.status, 1) << read.err;
  EXPECT_NE(read.err.find("pipe: a FIFO that nothing reads"), std::string::npos) << read.err;
  const Result report = Kestravo("--report pipe --read copy.bin");
  EXPECT_EQ(report.status, 4) << report.err;
  EXPECT_EQ(ReadText(Path("copy.bin")), old_flash_);
  // The trace too: one line, and the run that would have ended 0 ends 4.
  const Result trace = Kestravo("--trace pipe --read copy2.bin");
  EXPECT_EQ(trace.status, 4) << trace.err;
  EXPECT_EQ(Lines(trace.err), 1) << trace.err;
  EXPECT_NE(trace.err.find("cannot write the trace to pipe"), std::string::npos) << trace.err;
  EXPECT_TRUE(IsFifo("pipe"));
}

TEST_F(RunOutputs, ALinkIsFollowedWhereItIsSafeAndNeverReplaced) {
  std::FILE* target = std::fopen(Path("target.bin").c_str(), "w");
  ASSERT_NE(target, nullptr);
  std::fputs("old", target);
  std::fclose(target);
  fs::create_symlink("target.bin", Path("link.bin"));
  // Nothing exists at missing.bin or target.log yet, so writing through these links has to create
  // the targets, whereas link.bin leads to a file with old content.
  fs::create_symlink("missing.bin", Path("dangling.bin"));
  fs::create_symlink("target.log", Path("link.log"));
  const Result r = Kestravo("--read link.bin --report dangling.bin --trace link.log");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(Path("link.bin")));
  EXPECT_TRUE(fs::is_symlink(Path("dangling.bin")));
  EXPECT_TRUE(fs::is_symlink(Path("link.log")));
  EXPECT_EQ(ReadText(Path("target.bin")), old_flash_);
  EXPECT_EQ(ReadText(Path("missing.bin")).rfind("{", 0), 0u);
  EXPECT_NE(ReadText(Path("target.log")).find(" begin KESTRAVO"), std::string::npos);
}

TEST_F(RunOutputs, AnotherUsersLinkInAStickyWorldWritableDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string shared = Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // The umask can take bits from the mode given to mkdir (0777 under 022 becomes 0755), so the
  // world-writable and sticky bits are set explicitly.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::FILE* target = std::fopen(Path("victim").c_str(), "w");
  ASSERT_NE(target, nullptr);
  std::fputs("keep", target);
  std::fclose(target);
  for (const char* option : {"--read", "--report", "--trace"}) {
    SCOPED_TRACE(option);
    const std::string link = shared + "/out" + (option + 2);
    fs::create_symlink(Path("victim"), link);
    // lchown changes the owner of the link itself; chown would follow it and give away the victim
    // file instead.
    ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
    const std::string args = std::string(option) + " shared/out" + (option + 2) +
                             (std::string(option) == "--read" ? "" : " --read copy.bin");
    const Result r = Kestravo(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("not followed"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadText(Path("victim")), "keep");
    // For the report and the trace this shows that the refusal came before the read wrote its
    // copy.
    EXPECT_FALSE(fs::exists(Path("copy.bin")));
  }
}

TEST_F(RunOutputs, ACharacterDeviceIsWrittenThroughAndStaysADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  // A copy of the null device, made here.
  ASSERT_EQ(::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // Only null is a device; the other two names are new, which keeps the three outputs distinct.
  const Result r = Kestravo("--read null --report null2 --trace null3");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsCharDevice("null"));
  const Result flashed = Kestravo("img.bin --backup null --report null.json");
  EXPECT_EQ(flashed.status, 0) << flashed.err;
  EXPECT_NE(flashed.out.find("Flash Completely !"), std::string::npos);
  EXPECT_TRUE(IsCharDevice("null"));
}

// Empty standard output, an unchanged flash and an unchanged state file together show that each
// run was turned away before it touched the notebook.
TEST_F(RunOutputs, ADirectoryOrASocketIsRefusedBeforeTheMachineIsReached) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = Path("sock");
  // The path must leave room for the terminating null, or snprintf would cut it short and the
  // socket would be bound under another name.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string state = ReadText(nb_ + "/state.json");
  for (const std::string args : {"img.bin --report dir", "img.bin --backup sock", "--read dir",
                                 "img.bin --trace dir", "img.bin --trace sock"}) {
    SCOPED_TRACE(args);
    const Result r = Kestravo(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadText(nb_ + "/flash.bin"), old_flash_);
    EXPECT_EQ(ReadText(nb_ + "/state.json"), state);
  }
  EXPECT_TRUE(fs::is_directory(Path("dir")));
  EXPECT_TRUE(fs::is_socket(Path("sock")));
  ::close(sock);
}

// The clash has to be found by the file meant and not by its spelling: flash-link reaches the
// notebook's flash through a link, and out.bin and ./out.bin are one file. The status 2 comes with
// the flash and state unchanged and no output left behind.
TEST_F(RunOutputs, NoOutputIsTheNotebooksOwnFileTheImageOrAnotherOutput) {
  fs::create_symlink(nb_ + "/flash.bin", Path("flash-link"));
  const std::string state = ReadText(nb_ + "/state.json");
  for (const std::string args :
       {"img.bin --backup nb/flash.bin", "img.bin --report nb/flash.bin", "--read nb/state.json",
        "img.bin --report nb/profile.json", "img.bin --trace nb/trace.log",
        "img.bin --report nb/state.json.new", "img.bin --backup flash-link",
        "img.bin --backup same.bin --report same.bin", "--read out.bin --trace ./out.bin",
        "img.bin --report img.bin"}) {
    SCOPED_TRACE(args);
    const Result r = Kestravo(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(ReadText(nb_ + "/flash.bin"), old_flash_);
    EXPECT_EQ(ReadText(nb_ + "/state.json"), state);
    EXPECT_FALSE(fs::exists(nb_ + "/state.json.new"));
    EXPECT_FALSE(fs::exists(Path("same.bin")));
  }
}

// The exact text of standard error matters here: it lists the ignored words in order and nothing
// else, while the status stays 0.
TEST_F(RunOutputs, OptionsAfterTheRomfileAreTakenAndWordsNamed) {
  const Result r = Kestravo("img.bin --backup bk.bin extra --report r.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Flash Completely !"), std::string::npos);
  EXPECT_EQ(ReadText(Path("bk.bin")), old_flash_);
  EXPECT_EQ(ReadText(Path("r.json")).rfind("{", 0), 0u);
  EXPECT_EQ(r.err, "kestravo: ignored after the romfile: extra\n");
  // After "--" an option is one more word.
  const Result words = Kestravo("-- img.bin --report r2.json");
  EXPECT_EQ(words.status, 0) << words.err;
  // The missing file proves that --report was really taken as a word and not both named and
  // obeyed.
  EXPECT_FALSE(fs::exists(Path("r2.json")));
  EXPECT_EQ(words.err, "kestravo: ignored after the romfile: --report r2.json\n");
}

TEST_F(RunOutputs, ATraceThatCannotBeWrittenIsOneLineAndStatusFour) {
  // A directory that does not exist, a full disk.
  const Result missing = Kestravo("--read copy.bin --trace no/such/trace.log");
  EXPECT_EQ(missing.status, 4) << missing.err;
  EXPECT_EQ(Lines(missing.err), 1) << missing.err;
  EXPECT_EQ(ReadText(Path("copy.bin")), old_flash_);
  // The checks above need no privileges and have already run by now; without root only the device
  // part is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a copy of the full device";
  // A copy of the full device, made here: every write fails with ENOSPC.
  ASSERT_EQ(::mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  const Result full = Kestravo("img.bin --trace full");
  EXPECT_EQ(full.status, 4) << full.err;
  EXPECT_EQ(Lines(full.err), 1) << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  // The flash itself completed, so the 4 above stands for the lost trace alone.
  EXPECT_NE(full.out.find("Flash Completely !"), std::string::npos);
  EXPECT_TRUE(IsCharDevice("full"));
  // A run that failed keeps its own status.
  const Result refused = Kestravo("missing.bin --trace full");
  EXPECT_EQ(refused.status, 2) << refused.err;
}

}  // namespace
