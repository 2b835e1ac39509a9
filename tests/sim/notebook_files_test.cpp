// A notebook's files on the disk, as the built programs meet them: nothing planted under a
// notebook name is followed or waited on, a directory others could prepare is refused as
// root, files get their modes, storage that fails is a failed run (never a signal, never
// a part of a file left behind), a notebook is replaced only whole, paths the system
// cannot take are one line, and runs that meet on one notebook take turns.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/session.h"
#include "sim/notebook.h"
#include "sim/notebook_lock.h"
#include "sim/tool/sim_cli.h"
#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/scoped_env.h"

extern char** environ;

namespace {

using test_support::TempDirectory;

const std::string kBin = KESTRAVO_BIN_DIR;
// Not an account of this system: a user whose files root must not trust.
constexpr uid_t kOtherUid = 4242;
constexpr uid_t kNobodyUid = 65534;

bool ProgramsBuilt() {
  for (const char* name : {"kestravo", "portmute", "kestravo-sim"})
    if (::access((kBin + "/" + name).c_str(), X_OK) != 0) return false;
  return true;
}

// Whether uid can run the built programs where they are: a checkout in a private directory
// (a clone under mktemp -d) is out of another user's reach.
bool ProgramsRunnableBy(uid_t uid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    ::_exit(::access((kBin + "/kestravo").c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Where a run as uid finds the programs: the build's own directory, or copies of the three
// in a directory every user can reach (kestravo finds portmute beside itself), made once.
std::string ProgramDirFor(std::optional<uid_t> uid) {
  if (!uid || ::geteuid() != 0) return kBin;
  static const std::string dir = [&] {
    if (ProgramsRunnableBy(*uid)) return kBin;
    static TempDirectory copies;
    (void)::chmod(copies.Path().c_str(), 0755);
    for (const char* name : {"kestravo", "portmute", "kestravo-sim"}) {
      std::error_code error;
      std::filesystem::copy_file(kBin + "/" + name, copies.Path() + "/" + name, error);
      (void)::chmod((copies.Path() + "/" + name).c_str(), 0755);
    }
    return copies.Path();
  }();
  return dir;
}

// The bytes of a regular file; what is not one (a FIFO planted by a case) is never waited on.
std::string Slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<cannot be opened>";
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[8192];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(got));
  } else {
    text = "<not a regular file>";
  }
  ::close(fd);
  return text;
}

bool IsThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What is in dir beside the output files of the programs a test ran there.
std::vector<std::string> EntriesBesideRuns(const std::string& dir) {
  std::vector<std::string> names = Entries(dir);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.rfind("run", 0) == 0; }),
              names.end());
  return names;
}

// A command line as one text, for a case's trace.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg.substr(0, 60);
  return text;
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// How a program is started: its file-size limit and the user it runs as.
struct Limits {
  std::optional<rlim_t> file_size_bytes;
  std::optional<uid_t> uid;
};

struct ProgramRun {
  int status = -1;  // the exit status, or 128 + N for a death by signal N
  std::string out;
  std::string err;
};

struct Started {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

// Starts one of the built programs (args[0] names it) with env entries set over the test's
// environment (no machine named, not a child unless env says so), input from an empty file
// and its output in files under scratch.
Started Start(const std::string& scratch, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, const Limits& limits = {}) {
  static int count = 0;
  Started started;
  started.out_path = scratch + "/run" + std::to_string(++count) + ".out";
  started.err_path = scratch + "/run" + std::to_string(count) + ".err";
  std::vector<std::string> environment;
  std::vector<std::string> extra = env;
  for (const char* unset : {"KESTRAVO_MACHINE=", "KESTRAVO_CHILD=", "KESTRAVO_NOTEBOOK_LOCK="}) {
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.rfind(unset, 0) == 0; }))
      extra.push_back(unset);
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('=') + 1);
    if (std::none_of(extra.begin(), extra.end(),
                     [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
      environment.push_back(text);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<std::string> arguments = args;
  arguments[0] = ProgramDirFor(limits.uid) + "/" + args[0];
  std::vector<char*> argv, envp;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string input = test_support::EmptyInput(scratch, "run.in");  // a run's own file
  started.pid = ::fork();
  if (started.pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (limits.file_size_bytes) {
      const rlimit limit{*limits.file_size_bytes, *limits.file_size_bytes};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (limits.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(*limits.uid, *limits.uid, *limits.uid) != 0 ||
          ::setresuid(*limits.uid, *limits.uid, *limits.uid) != 0)
        ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return started;
}

ProgramRun Wait(const Started& started) {
  ProgramRun run;
  int raw = 0;
  if (started.pid > 0 && ::waitpid(started.pid, &raw, 0) == started.pid)
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  run.out = Slurp(started.out_path);
  run.err = Slurp(started.err_path);
  return run;
}

ProgramRun RunProgram(const std::string& scratch, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const Limits& limits = {}) {
  return Wait(Start(scratch, args, env, limits));
}

// What every refusal looks like: its status, one line on standard error naming what
// stopped it, and no signal.
void ExpectOneLine(const ProgramRun& run, int status, const std::string& named) {
  EXPECT_EQ(run.status, status) << run.err;
  EXPECT_EQ(Lines(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
}

// A notebook made by kestravo-sim, with --trace, and an image for it, in a directory of the
// test.
class NotebookOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProgramsBuilt()) GTEST_SKIP() << "programs not built";
    // Others (the user a case runs as) may look into the test's directory.
    ASSERT_EQ(::chmod(temp_.Path().c_str(), 0755), 0);
    nb_ = temp_.Path() + "/nb";
    image_ = temp_.Path() + "/img.bin";
    ASSERT_EQ(Sim({"new", nb_, "--trace"}), 0);
    ASSERT_EQ(Sim({"image", image_}), 0);
  }

  static int Sim(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = sim::RunSimCli(args, out, err);
    EXPECT_EQ(status, 0) << err.str();
    return status;
  }
  std::string In(const std::string& name) const { return nb_ + "/" + name; }
  ProgramRun Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     const Limits& limits = {}) const {
    return RunProgram(temp_.Path(), args, env, limits);
  }
  // The notebook's files as they are now, to show that a refused run changed none.
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    for (const char* name : {"profile.json", "state.json", "flash.bin", "trace.log"})
      files.push_back(Slurp(In(name)));
    return files;
  }

  TempDirectory temp_;
  std::string nb_;
  std::string image_;
};

// ---- links and other things planted under a notebook's names ----

TEST_F(NotebookOnDisk, NothingPlantedUnderANotebookNameIsFollowedOrWaitedOn) {
  enum class Planted { kLinkToFile, kDanglingLink, kFifo, kDirectory };
  const char* const kNames[] = {"profile.json", "state.json", "state.json.new", "flash.bin",
                                "trace.log"};
  const std::string victim = temp_.Path() + "/precious";
  const std::string nowhere = temp_.Path() + "/made-through-a-link";
  const std::string saved = temp_.Path() + "/nb-as-made";
  ASSERT_EQ(std::system(("cp -a " + nb_ + " " + saved).c_str()), 0);
  const std::pair<Planted, const char*> kPlanted[] = {{Planted::kLinkToFile, "a link to a file"},
                                                      {Planted::kDanglingLink, "a dangling link"},
                                                      {Planted::kFifo, "a FIFO"},
                                                      {Planted::kDirectory, "a directory"}};
  for (const char* name : kNames) {
    for (const auto& [planted, kind] : kPlanted) {
      SCOPED_TRACE(std::string(kind) + " as " + name);
      ASSERT_EQ(std::system(("rm -rf " + nb_ + " && cp -a " + saved + " " + nb_).c_str()), 0);
      { std::ofstream(victim, std::ios::trunc) << "root's own file\n"; }
      const std::string path = In(name);
      ::unlink(path.c_str());
      switch (planted) {
        case Planted::kLinkToFile:
          ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
          break;
        case Planted::kDanglingLink:
          ASSERT_EQ(::symlink(nowhere.c_str(), path.c_str()), 0);
          break;
        case Planted::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
          break;
        case Planted::kDirectory:
          ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
          break;
      }
      const std::string state_before = Slurp(In("state.json"));
      const ProgramRun run = Program({"kestravo", "--fast", "--machine", nb_});

      EXPECT_EQ(Slurp(victim), "root's own file\n") << "never written through a link";
      EXPECT_FALSE(IsThere(nowhere)) << "a dangling link's target is never made";
      if (std::string(name) == "state.json.new") {
        if (planted == Planted::kDirectory) {
          // The save cannot be made: the run ends after its outcome with status 3.
          ExpectOneLine(run, 3, "state.json.new");
          EXPECT_EQ(Lines(run.out), 10u) << "the final page first";
          EXPECT_EQ(Slurp(In("state.json")), state_before);
        } else {
          // What an earlier run left there is removed, not written through.
          EXPECT_EQ(run.status, 0) << run.err;
          EXPECT_FALSE(IsThere(path));
          EXPECT_NE(Slurp(In("state.json")), state_before);
        }
      } else {
        ExpectOneLine(run, 3, name);
        EXPECT_EQ(run.out, "");
        if (std::string(name) != "state.json") {
          EXPECT_EQ(Slurp(In("state.json")), state_before);
        }
      }
      ::unlink(nowhere.c_str());
    }
  }
}

TEST_F(NotebookOnDisk, ALinkedNotebookDirectoryIsRefusedByEveryProgramAndCommand) {
  const std::string link = temp_.Path() + "/link";
  ASSERT_EQ(::symlink(nb_.c_str(), link.c_str()), 0);
  const std::string dangling = temp_.Path() + "/dangling";
  const std::string nowhere = temp_.Path() + "/made-through-a-link";
  ASSERT_EQ(::symlink(nowhere.c_str(), dangling.c_str()), 0);
  const std::vector<std::string> before = Files();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  };
  const Case cases[] = {
      {{"kestravo", "--fast", "--machine", link, image_}, {}, 3},
      {{"kestravo", "--fast", "--machine", link + "/", image_}, {}, 3},
      {{"portmute"}, {"KESTRAVO_MACHINE=" + link}, 3},
      {{"kestravo", "--fast", image_}, {"XDG_STATE_HOME=" + temp_.Path()}, 3},
      {{"kestravo-sim", "screen", link}, {}, sim::kSimCliFailed},
      {{"kestravo-sim", "state", link}, {}, sim::kSimCliFailed},
      {{"kestravo-sim", "keys", link, "y"}, {}, sim::kSimCliFailed},
      {{"kestravo-sim", "trace", link}, {}, sim::kSimCliFailed},
      {{"kestravo-sim", "trace", link, "--clear"}, {}, sim::kSimCliFailed},
      {{"kestravo-sim", "flash", link, temp_.Path() + "/out.bin"}, {}, sim::kSimCliFailed},
      {{"kestravo-sim", "new", link, "--force"}, {}, sim::kSimCliFailed},
      {{"kestravo-sim", "new", dangling}, {}, sim::kSimCliFailed},
  };
  // The default notebook's place, made a link to the notebook.
  ASSERT_EQ(::mkdir((temp_.Path() + "/kestravo").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(nb_.c_str(), (temp_.Path() + "/kestravo/notebook").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    ExpectOneLine(Program(c.args, c.env), c.status, "symbolic link");
    EXPECT_EQ(Files(), before);
    EXPECT_FALSE(IsThere(nowhere));
    EXPECT_FALSE(IsThere(temp_.Path() + "/out.bin"));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself is left alone";
}

TEST_F(NotebookOnDisk, AsRootADirectoryAnotherUserCouldPrepareIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is for runs as root";
  struct Case {
    uid_t owner;
    mode_t mode;
    bool refused;
    const char* named;
  };
  const Case cases[] = {
      {0, 0755, false, ""},
      {0, 0700, false, ""},
      {kOtherUid, 0755, true, "belongs to user 4242"},
      // Its owner can make it writable again whenever they like.
      {kOtherUid, 0555, true, "belongs to user 4242"},
      {0, 0775, true, "writable by its group or by others"},
      {0, 0757, true, "writable by its group or by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    ASSERT_EQ(::chown(nb_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(nb_.c_str(), c.mode), 0);
    const std::vector<std::string> before = Files();
    const ProgramRun flash = Program({"kestravo", "--fast", "--machine", nb_, image_});
    const ProgramRun state = Program({"kestravo-sim", "state", nb_});
    const ProgramRun keys = Program({"kestravo-sim", "keys", nb_, "y"});
    if (c.refused) {
      ExpectOneLine(flash, 3, c.named);
      ExpectOneLine(state, sim::kSimCliFailed, c.named);
      ExpectOneLine(keys, sim::kSimCliFailed, c.named);
      EXPECT_EQ(Files(), before);
    } else {
      EXPECT_EQ(flash.status, 0) << flash.err;
      EXPECT_EQ(state.status, 0) << state.err;
      EXPECT_EQ(keys.status, 0) << keys.err;
    }
  }
  ASSERT_EQ(::chown(nb_.c_str(), 0, static_cast<gid_t>(-1)), 0);
}

// ---- modes ----

TEST(NotebookModes, FilesAndDirectoriesGetTheirOwnModesWhateverTheUmask) {
  TempDirectory temp;
  test_support::ScopedEnv machine("KESTRAVO_MACHINE", std::nullopt);
  const mode_t umask_before = ::umask(0);
  const std::string nb = temp.Path() + "/nb";
  std::ostringstream out, err;
  EXPECT_EQ(sim::RunSimCli({"new", nb, "--trace"}, out, err), 0) << err.str();
  EXPECT_EQ(ModeOf(nb), 0755u);
  for (const char* name : {"profile.json", "state.json", "flash.bin", "trace.log"})
    EXPECT_EQ(ModeOf(nb + "/" + name), 0644u) << name;
  EXPECT_EQ(sim::RunSimCli({"keys", nb, "y"}, out, err), 0) << err.str();
  EXPECT_EQ(ModeOf(nb + "/state.json"), 0644u) << "as saved again";

  // The default notebook, made by a first run, is its user's alone, and so are the
  // directories made on the way to it.
  test_support::ScopedEnv state("XDG_STATE_HOME", temp.Path() + "/state");
  platform::SessionOptions options;
  ASSERT_TRUE(platform::ChooseMachine(std::nullopt, platform::ProcessEnvironment(), options.machine,
                                      nullptr));
  options.use_terminal = false;
  options.print_page = false;
  std::string error;
  auto session = platform::Session::Open(options, &error);
  ASSERT_NE(session, nullptr) << error;
  EXPECT_EQ(session->Finish(0), 0);
  EXPECT_EQ(ModeOf(temp.Path() + "/state"), 0700u);
  EXPECT_EQ(ModeOf(temp.Path() + "/state/kestravo"), 0700u);
  EXPECT_EQ(ModeOf(options.machine.notebook_dir), 0700u);
  EXPECT_EQ(ModeOf(options.machine.notebook_dir + "/state.json"), 0644u);
  ::umask(umask_before);
}

// ---- storage that fails ----

// A file-size limit makes a write past it fail as a full disk does (EFBIG for ENOSPC).
TEST_F(NotebookOnDisk, AFileSizeLimitIsAFailedRunWithNothingHalfWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    rlim_t limit_bytes;
    int status;
    const char* named;
    // The run saved the notebook for its child program before the limit was met: that
    // save stands, as after a run cut off then, but not the run's end.
    bool saved_for_the_child = false;
  };
  const std::string fresh = temp_.Path() + "/fresh";
  const Case cases[] = {
      // state.json is some 11 KB: its save cannot be made.
      {"the usage box", {"kestravo", "--fast", "--machine", nb_}, {}, 4096, 3, "state.json.new"},
      {"portmute", {"portmute"}, {"KESTRAVO_MACHINE=" + nb_}, 4096, 3, "state.json.new"},
      {"probe", {"kestravo", "--probe", "--machine", nb_}, {}, 4096, 3, "state.json.new"},
      // The upper half of the flash cannot be written: the run's state is not saved.
      {"a flash run",
       {"kestravo", "--fast", "--machine", nb_, image_},
       {},
       0x8000,
       3,
       "flash.bin",
       true},
      {"keys", {"kestravo-sim", "keys", nb_, "y"}, {}, 4096, sim::kSimCliFailed, "state.json.new"},
      {"a new notebook", {"kestravo-sim", "new", fresh}, {}, 4096, sim::kSimCliFailed, "flash.bin"},
      {"a replacement",
       {"kestravo-sim", "new", nb_, "--force", "--project", "B7730"},
       {},
       4096,
       sim::kSimCliFailed,
       "flash.bin"},
  };
  const std::string saved = temp_.Path() + "/nb-as-made";
  ASSERT_EQ(std::system(("cp -a " + nb_ + " " + saved).c_str()), 0);
  const std::vector<std::string> around = EntriesBesideRuns(temp_.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("rm -rf " + nb_ + " && cp -a " + saved + " " + nb_).c_str()), 0);
    const std::vector<std::string> before = Files();
    const ProgramRun run = Program(c.args, c.env, Limits{c.limit_bytes, std::nullopt});
    ExpectOneLine(run, c.status, c.named);
    EXPECT_EQ(Files()[0], before[0]) << "profile.json";
    if (c.saved_for_the_child) {
      EXPECT_NE(Files()[1].find("\"powered_off\": false"), std::string::npos)
          << "the end of a completed flash (the notebook switched off) is not saved";
    } else {
      EXPECT_EQ(Files()[1], before[1]) << "state.json";
    }
    EXPECT_EQ(Entries(nb_),
              (std::vector<std::string>{"flash.bin", "profile.json", "state.json", "trace.log"}))
        << "no part of a file left";
    EXPECT_FALSE(IsThere(fresh));
    EXPECT_EQ(EntriesBesideRuns(temp_.Path()), around) << "nothing made beside the notebook";
  }
}

TEST_F(NotebookOnDisk, AReadOnlyNotebookFailsTheRunAfterItsOutcome) {
  // Root writes anywhere: the case runs as an ordinary user then.
  const Limits as_user{std::nullopt,
                       ::geteuid() == 0 ? std::optional<uid_t>(kNobodyUid) : std::nullopt};
  if (::geteuid() == 0) {
    ASSERT_EQ(std::system(("chown -R " + std::to_string(kNobodyUid) + " " + nb_).c_str()), 0);
  }
  ASSERT_EQ(::chmod(nb_.c_str(), 0555), 0);
  const std::vector<std::string> before = Files();
  const ProgramRun run = Program({"kestravo", "--fast", "--machine", nb_}, {}, as_user);
  ExpectOneLine(run, 3, "state.json.new");
  EXPECT_EQ(Lines(run.out), 10u) << "the screen's outcome is shown first";
  EXPECT_EQ(Files()[1], before[1]);
  EXPECT_FALSE(IsThere(In("state.json.new")));
  // Reading it needs no writing.
  const ProgramRun state = Program({"kestravo-sim", "state", nb_}, {}, as_user);
  EXPECT_EQ(state.status, 0) << state.err;
  ASSERT_EQ(::chmod(nb_.c_str(), 0755), 0);
}

// A file system that fills up: a small one, made for this test in a mount namespace of
// its own (as root, where mounting is allowed).
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProgramsBuilt()) GTEST_SKIP() << "programs not built";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    disk_ = temp_.Path() + "/disk";
    ASSERT_EQ(::mkdir(disk_.c_str(), 0755), 0);
    // Only this test process and its children see the mount, which goes with them.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kestravo-test", disk_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
      GTEST_SKIP() << "no file system can be mounted here: " << std::strerror(errno);
    mounted_ = true;
    nb_ = disk_ + "/nb";
    image_ = temp_.Path() + "/img.bin";
    std::ostringstream out, err;
    ASSERT_EQ(sim::RunSimCli({"new", nb_}, out, err), 0) << err.str();
    ASSERT_EQ(sim::RunSimCli({"image", image_}, out, err), 0) << err.str();
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  // Takes what room is left on the disk.
  void Fill() {
    const int fd = ::open((disk_ + "/fill" + std::to_string(++fills_)).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 0x5A);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void Unfill() {
    for (; fills_ > 0; --fills_) ::unlink((disk_ + "/fill" + std::to_string(fills_)).c_str());
  }

  TempDirectory temp_;
  std::string disk_;
  std::string nb_;
  std::string image_;
  bool mounted_ = false;
  int fills_ = 0;
};

TEST_F(FullDisk, IsAFailedRunNeverASignalAndNeverAPartOfAFile) {
  const std::string state_before = Slurp(nb_ + "/state.json");
  const std::string flash = nb_ + "/flash.bin";
  // A flash file with holes, or none, on a disk without room for its blocks.
  for (const char* how : {"sparse", "missing"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(::truncate(flash.c_str(), 0), 0);
    if (std::string(how) == "sparse") {
      ASSERT_EQ(::truncate(flash.c_str(), 0x10000), 0);
    } else {
      ASSERT_EQ(::unlink(flash.c_str()), 0);
    }
    Fill();
    const ProgramRun run =
        RunProgram(temp_.Path(), {"kestravo", "--fast", "--machine", nb_, image_});
    ExpectOneLine(run, 3, "flash.bin");
    EXPECT_EQ(Slurp(nb_ + "/state.json"), state_before);
    const std::vector<std::string> kept =
        std::string(how) == "missing"
            ? std::vector<std::string>{"profile.json", "state.json"}
            : std::vector<std::string>{"flash.bin", "profile.json", "state.json"};
    EXPECT_EQ(Entries(nb_), kept) << "nothing made, no part of a file left";
    Unfill();
  }
  // Room for the flash file's blocks, then none for the save.
  std::ostringstream out, err;
  ASSERT_EQ(sim::RunSimCli({"new", nb_, "--force"}, out, err), 0) << err.str();
  const std::string made = Slurp(nb_ + "/state.json");
  Fill();
  const ProgramRun run = RunProgram(temp_.Path(), {"kestravo", "--fast", "--machine", nb_});
  ExpectOneLine(run, 3, "state.json.new");
  EXPECT_EQ(Lines(run.out), 10u) << "the outcome is shown";
  EXPECT_EQ(Slurp(nb_ + "/state.json"), made);
  EXPECT_FALSE(IsThere(nb_ + "/state.json.new"));
  Unfill();
}

// The flash file is written in pages, not a system call for each cell, and whole by a save.
TEST_F(NotebookOnDisk, FlashCellsReachTheFileInPagesAndAllOfThemAtASave) {
  std::string error;
  auto notebook = sim::Notebook::Open(nb_, false, &error);
  ASSERT_NE(notebook, nullptr) << error;
  sim::FlashStorage& flash = notebook->Flash();
  const std::string before = Slurp(In("flash.bin"));
  auto cells = [&] {
    return std::string(reinterpret_cast<const char*>(flash.Data()), sim::FlashStorage::kSize);
  };
  // Changes on two pages, one short of a flush, then the one that flushes both pages.
  uint32_t changed = 0;
  for (uint32_t a = 0x0FF0; changed + 1 < sim::FlashStorage::kFlushCells; ++a, ++changed)
    flash.Write(a, static_cast<uint8_t>(~flash.Read(a)));
  EXPECT_EQ(Slurp(In("flash.bin")), before) << "held back";
  flash.Write(0xFFFF, static_cast<uint8_t>(~flash.Read(0xFFFF)));
  EXPECT_EQ(Slurp(In("flash.bin")), cells()) << "every held page written";
  // A rewrite with the same value is no change; a few real ones reach the file at the save.
  flash.Write(0x8000, flash.Read(0x8000));
  for (uint32_t a = 0x8000; a < 0x8010; ++a) flash.Write(a, static_cast<uint8_t>(a));
  ASSERT_TRUE(notebook->Save(&error)) << error;
  EXPECT_EQ(Slurp(In("flash.bin")), cells());
  // And a notebook closed without a save leaves none of its cells behind.
  flash.Write(0x1234, static_cast<uint8_t>(~flash.Read(0x1234)));
  const std::string last = cells();
  notebook.reset();
  EXPECT_EQ(Slurp(In("flash.bin")), last);
}

// ---- making and replacing a notebook ----

TEST_F(NotebookOnDisk, ANotebookIsReplacedOnlyByAWholeNewOne) {
  ASSERT_EQ(Sim({"keys", nb_, "y", "n"}), 0);
  {
    std::string error;
    auto notebook = sim::Notebook::Open(nb_, false, &error);
    ASSERT_NE(notebook, nullptr) << error;
    for (uint32_t a = 0; a < sim::FlashStorage::kSize; ++a)
      notebook->Flash().Write(a, static_cast<uint8_t>(0xA5 ^ a));
  }
  const std::vector<std::string> before = Files();
  const std::vector<std::string> around = EntriesBesideRuns(temp_.Path());
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* named;
  };
  const Case refused[] = {
      {{"--project", "K\xff"}, sim::kSimCliBadUsage, "'K\\xff' holds a byte"},
      {{"--version", "1.0\n2"}, sim::kSimCliBadUsage, "'1.0\\x0a2' holds a byte"},
      {{"--fault", "ec-sleepy"}, sim::kSimCliBadUsage, "--fault 'ec-sleepy'"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.options[1]);
    std::vector<std::string> args = {"kestravo-sim", "new", nb_, "--force"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ExpectOneLine(Program(args), c.status, c.named);
    EXPECT_EQ(Files(), before);
  }
  ExpectOneLine(Program({"kestravo-sim", "new", nb_}), sim::kSimCliFailed, "exists there already");
  EXPECT_EQ(Files(), before);

  const ProgramRun replaced =
      Program({"kestravo-sim", "new", nb_ + "/", "--force", "--project", "B7730"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  std::string error;
  auto notebook = sim::Notebook::Open(nb_, false, &error);
  ASSERT_NE(notebook, nullptr) << error;
  EXPECT_EQ(notebook->GetProfile().project, "B7730");
  EXPECT_TRUE(notebook->Keys().empty());
  const std::string made_alike = temp_.Path() + "/alike";
  ASSERT_EQ(Sim({"new", made_alike, "--project", "B7730"}), 0);
  EXPECT_EQ(Slurp(In("flash.bin")), Slurp(made_alike + "/flash.bin")) << "a new notebook's flash";
  ASSERT_EQ(std::system(("rm -rf " + made_alike).c_str()), 0);
  EXPECT_FALSE(IsThere(In("trace.log"))) << "the new notebook keeps no trace";
  EXPECT_EQ(EntriesBesideRuns(temp_.Path()), around)
      << "the old notebook is gone, nothing left beside it";
}

// A command that waited for a notebook while it was replaced holds the new notebook, not
// the old directory that was renamed away.
TEST(NotebookLockReplaced, AWaitingHoldFollowsTheNotebookThatReplacedTheOne) {
  TempDirectory temp;
  const std::string nb = temp.Path() + "/nb";
  std::string error;
  ASSERT_NE(sim::Notebook::Create(nb, sim::Profile{}, false, &error), nullptr) << error;
  sim::NotebookLock replacing;
  ASSERT_EQ(replacing.Take(nb, sim::NotebookLock::Mode::kExclusive, 0, &error),
            sim::NotebookLock::Result::kHeld);

  // The descriptors of this process that are open on nb's directory.
  struct stat held {};
  ASSERT_EQ(::stat(nb.c_str(), &held), 0);
  auto open_on_nb = [&] {
    int count = 0;
    for (const std::string& name : Entries("/proc/self/fd")) {
      struct stat st {};
      if (::stat(("/proc/self/fd/" + name).c_str(), &st) == 0 && st.st_ino == held.st_ino &&
          st.st_dev == held.st_dev)
        ++count;
    }
    return count;
  };
  const int before = open_on_nb();
  sim::NotebookLock::Result waited = sim::NotebookLock::Result::kFailed;
  sim::NotebookLock waiting;
  std::thread other(
      [&] { waited = waiting.Take(nb, sim::NotebookLock::Mode::kExclusive, 20000, nullptr); });
  // Until the other hold has the old directory open, and so waits on it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open_on_nb() == before && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  sim::Profile profile;
  profile.project = "B7730";
  EXPECT_NE(sim::Notebook::Create(nb, profile, /*force=*/true, &error), nullptr) << error;
  replacing.Release();
  other.join();
  EXPECT_EQ(waited, sim::NotebookLock::Result::kHeld);
  sim::NotebookLock third;
  EXPECT_EQ(third.Take(nb, sim::NotebookLock::Mode::kShared, 0, nullptr),
            sim::NotebookLock::Result::kBusy)
      << "the notebook now in nb is held";
}

// ---- paths the system cannot take ----

TEST(NotebookPaths, PathsTooLongOrUnsearchableAreOneLineForEveryProgramAndCommand) {
  if (!ProgramsBuilt()) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
  const std::string image = temp.Path() + "/img.bin";
  std::ostringstream out, err;
  ASSERT_EQ(sim::RunSimCli({"image", image}, out, err), 0);
  std::string long_path = temp.Path();
  while (long_path.size() < 4278) long_path += "/" + std::string(200, 'd');
  long_path.resize(4278);
  long_path.back() = 'd';
  // A directory that cannot be searched: a notebook is in it, out of the user's reach.
  const std::string locked = temp.Path() + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_NE(sim::Notebook::Create(locked + "/nb", sim::Profile{}, false, nullptr), nullptr);
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  // Root searches everything: the unsearchable case runs as an ordinary user then.
  Limits as_user;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
    as_user.uid = kNobodyUid;
  } else {
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  }
  struct Where {
    std::string what;
    std::string dir;
    Limits limits;
  };
  const Where places[] = {
      {"a 300-character name", temp.Path() + "/" + std::string(300, 'n'), {}},
      {"a 4278-character path", long_path, {}},
      {"under an unsearchable directory", locked + "/nb", as_user},
  };
  for (const Where& where : places) {
    SCOPED_TRACE(where.what);
    const std::string& dir = where.dir;
    struct Case {
      std::vector<std::string> args;
      std::vector<std::string> env;
      int status;
    };
    const Case cases[] = {
        {{"kestravo", "--fast", "--machine", dir, image}, {}, 3},
        {{"portmute"}, {"KESTRAVO_MACHINE=" + dir}, 3},
        {{"kestravo", "--fast", image}, {"XDG_STATE_HOME=" + dir}, 3},
        {{"kestravo-sim", "new", dir}, {}, sim::kSimCliFailed},
        {{"kestravo-sim", "new", dir, "--force"}, {}, sim::kSimCliFailed},
        {{"kestravo-sim", "screen", dir}, {}, sim::kSimCliFailed},
        {{"kestravo-sim", "state", dir}, {}, sim::kSimCliFailed},
        {{"kestravo-sim", "keys", dir, "y"}, {}, sim::kSimCliFailed},
        {{"kestravo-sim", "trace", dir}, {}, sim::kSimCliFailed},
        {{"kestravo-sim", "trace", dir, "--clear"}, {}, sim::kSimCliFailed},
        {{"kestravo-sim", "flash", dir, temp.Path() + "/out.bin"}, {}, sim::kSimCliFailed},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(Joined(c.args));
      const ProgramRun run = RunProgram(temp.Path(), c.args, c.env, where.limits);
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_EQ(Lines(run.err), 1u) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_FALSE(IsThere(temp.Path() + "/" + std::string(200, 'd')))
      << "no directory made on the way";
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
}

// ---- runs that meet on one notebook ----

TEST_F(NotebookOnDisk, RunsStartedTogetherOnOneNotebookTakeTurnsAndEndSound) {
  const std::vector<uint8_t> image_bytes = [&] {
    const std::string text = Slurp(image_);
    return std::vector<uint8_t>(text.begin(), text.end());
  }();
  std::vector<Started> started;
  for (int i = 0; i < 2; ++i)
    started.push_back(Start(temp_.Path(), {"kestravo", "--fast", "--machine", nb_, image_}));
  started.push_back(Start(temp_.Path(), {"portmute"}, {"KESTRAVO_MACHINE=" + nb_}));
  started.push_back(Start(temp_.Path(), {"kestravo-sim", "state", nb_}));
  started.push_back(Start(temp_.Path(), {"kestravo-sim", "keys", nb_, "esc"}));
  int flashed = 0;
  for (size_t i = 0; i < started.size(); ++i) {
    SCOPED_TRACE(i);
    const ProgramRun run = Wait(started[i]);
    if (run.status == 0) {
      if (i < 2) ++flashed;
    } else {
      // A run that waited its time for the others gives up with one line.
      ExpectOneLine(run, i < 3 ? 3 : sim::kSimCliFailed, nb_ + ": the notebook is busy");
    }
  }
  std::string error;
  auto notebook = sim::Notebook::Open(nb_, false, &error);
  ASSERT_NE(notebook, nullptr) << error;
  if (flashed > 0) {
    EXPECT_EQ(std::vector<uint8_t>(notebook->Flash().Data(), notebook->Flash().Data() + 0x10000),
              image_bytes);
  }
  EXPECT_EQ(Entries(nb_),
            (std::vector<std::string>{"flash.bin", "profile.json", "state.json", "trace.log"}));

  // A notebook held all along: both programs wait their bounded time, then refuse.
  sim::NotebookLock held;
  ASSERT_EQ(held.Take(nb_, sim::NotebookLock::Mode::kShared, 0, nullptr),
            sim::NotebookLock::Result::kHeld);
  const std::vector<std::string> before = Files();
  const Started flash = Start(temp_.Path(), {"kestravo", "--fast", "--machine", nb_, image_});
  const Started portmute = Start(temp_.Path(), {"portmute"}, {"KESTRAVO_MACHINE=" + nb_});
  ExpectOneLine(Wait(flash), 3, nb_ + ": the notebook is busy");
  ExpectOneLine(Wait(portmute), 3, nb_ + ": the notebook is busy");
  // Nor does a run that only says kestravo started it: without the hold kestravo hands its
  // child (or with a descriptor that is not that hold) it waits as any run does.
  std::vector<Started> children;
  for (const char* lock : {"", "0", "9", "x"}) {
    std::vector<std::string> env = {"KESTRAVO_MACHINE=" + nb_, "KESTRAVO_CHILD=1"};
    if (*lock != '\0') env.push_back(std::string("KESTRAVO_NOTEBOOK_LOCK=") + lock);
    children.push_back(Start(temp_.Path(), {"portmute"}, env));
  }
  for (const Started& child : children)
    ExpectOneLine(Wait(child), 3, nb_ + ": the notebook is busy");
  EXPECT_EQ(Files(), before);
}

}  // namespace
