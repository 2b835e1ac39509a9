// What the programs' command lines give a technician: help, versions, usage errors, the
// option over the environment, answers for scripts, and an image's identity.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/run_recorder.h"
#include "tests/support/text_files.h"

namespace {

using test_support::ReadText;

// Runs the built programs as a shell user would and compares their exit status, standard output
// and standard error with exact text or telling parts of it. RunCommand is the way in for nearly
// every test: it runs one command line and hands back a Result. The fixture adds a virtual
// notebook made anew for each test, so a flash in one test cannot colour another. The last test
// needs a terminal on standard output, which the shell path cannot give, so it forks and executes
// the program itself. Tests are skipped when the programs are not built.
const std::string kBin = KESTRAVO_BIN_DIR;

// A status of -1 means the command did not exit normally, so it can match no exit status a test
// expects.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// The redirections are appended to the end of the command, so in a line such as "cd DIR &&
// program" they bind to the program alone. Standard input is an empty file, not a terminal: a
// program that asks a question finds no key and no one to ask.
Result RunCommand(const std::string& command) {
  // Tests run in parallel processes: each capture has files of its own.
  static const test_support::TempDirectory scratch;
  // Numbers the captures within this process: the first command writes run_1.out and run_1.err,
  // the second run_2.out and run_2.err.
  static int count = 0;
  const std::string stem = scratch.Path() + "/run_" + std::to_string(++count);
  const std::string out = stem + ".out";
  const std::string err = stem + ".err";
  const int status = std::system(
      (command + " >" + out + " 2>" + err + " <" + test_support::EmptyInput(scratch.Path())).c_str());
  // Both files are read here, before they are removed below. WEXITSTATUS has a meaning only when
  // WIFEXITED holds, hence the test before it.
  Result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return result;
}

// Looks for kestravo alone and lets it stand for the other programs of the same directory.
bool Built() { return ::access((kBin + "/kestravo").c_str(), X_OK) == 0; }

TEST(ProgramOptions, HelpAndVersionOfEachProgram) {
  if (!Built()) GTEST_SKIP() << "programs not built";
  for (const char* program : {"kestravo", "portmute", "kestravo-sim"}) {
    SCOPED_TRACE(program);
    const Result help = RunCommand(kBin + "/" + program + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    const Result version = RunCommand(kBin + "/" + program + " --version");
    EXPECT_EQ(version.status, 0);
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // output begins with the program's name and version; text may follow.
    EXPECT_EQ(version.out.rfind(std::string(program) + " " + KESTRAVO_VERSION, 0), 0u) << version.out;
  }
  EXPECT_EQ(RunCommand(kBin + "/kestravo -h").status, 0);
  EXPECT_NE(RunCommand(kBin + "/kestravo --version").out.find("revision 1.9b 2012/11/06"), std::string::npos);
}

TEST(ProgramOptions, AnUnknownOptionIsAUsageErrorOnOneLine) {
  if (!Built()) GTEST_SKIP() << "programs not built";
  // The cases cover unknown options, options without their value, options that exclude each other
  // and operands portmute does not take. Each must give status 2, a single line on standard error
  // and an empty standard output.
  for (const std::string command :
       {"/kestravo -x img.bin", "/kestravo --fats img.bin", "/kestravo --machine",
        "/kestravo --hardware --machine nb img.bin", "/portmute --hardwre", "/portmute word",
        "/portmute --machine", "/portmute --machine=", "/portmute --hardware --machine nb",
        "/portmute --trace t.log extra"}) {
    SCOPED_TRACE(command);
    const Result r = RunCommand(kBin + command);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

class ProgramOnNotebook : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test's body from running, so the bodies can rely
  // on the notebook being there.
  void SetUp() override {
    if (!Built()) GTEST_SKIP() << "programs not built";
    nb_ = temp_.Path() + "/nb";
    ASSERT_EQ(RunCommand(kBin + "/kestravo-sim new " + nb_).status, 0);
  }
  // Changing into the temporary directory lets tests name their images without a path. The
  // arguments come last, so they may hold further options as well as the image.
  std::string Kestravo(const std::string& args) const {
    return "cd " + temp_.Path() + " && " + kBin + "/kestravo --fast --machine " + nb_ + " " + args;
  }
  test_support::TempDirectory temp_;
  std::string nb_;
};

TEST_F(ProgramOnNotebook, DoubleDashEndsTheOptionsAndTheOptionBeatsTheEnvironment) {
  // The name starts with a dash and would be read as an option if no "--" stood before it.
  temp_.WriteFile("-odd.bin", test_support::MarkedImage(65536));
  const Result flashed = RunCommand("KESTRAVO_MACHINE=/nonexistent " + Kestravo("-- -odd.bin"));
  EXPECT_EQ(flashed.status, 0) << flashed.err;
  EXPECT_NE(flashed.out.find("Flash Completely !"), std::string::npos);
}

TEST_F(ProgramOnNotebook, YesAndNoAnswerEveryPromptWhichIsStillAsked) {
  test_support::Markers other;
  other.project = "OTHER";
  temp_.WriteFile("other.bin", test_support::MarkedImage(65536, other));
  // The refusal comes first because it flashes nothing: the run with --yes then meets the same
  // notebook and the same mismatch.
  const Result declined = RunCommand(Kestravo("--no other.bin"));
  EXPECT_EQ(declined.status, 2);
  EXPECT_NE(declined.out.find("Continue(Y/N)? n"), std::string::npos) << "the prompt stays";
  const Result accepted = RunCommand(Kestravo("--yes other.bin"));
  EXPECT_EQ(accepted.status, 0);
  EXPECT_NE(accepted.out.find("Flash Completely !"), std::string::npos);
}

// --read and --verify say on standard error what they did when they succeed, unless --quiet;
// what they write to standard output (the final page) stays as it was.
TEST_F(ProgramOnNotebook, ReadAndVerifySayTheirSuccessUnlessQuiet) {
  const std::string copy = temp_.Path() + "/copy.bin";
  struct Case {
    std::string args;
    std::string line;  // empty: nothing on standard error
  };
  // The order matters: the first case writes the copy that the second and fourth verify. The last
  // case also puts --quiet after the file name, where it must still count.
  const Case cases[] = {
      {"--read " + copy, "kestravo: " + copy + ": 65536 bytes read from the EC's flash\n"},
      {"--verify " + copy, "kestravo: the EC's flash holds " + copy + ": verified, 65536 bytes\n"},
      {"--quiet --read " + copy + ".2", ""},
      {"--verify " + copy + " --quiet", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = RunCommand(Kestravo(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.line);
  }
  // A verify that finds a difference says so its own way, and no success line.
  test_support::Markers other;
  // Another version makes the image differ from what the EC holds. A difference found by --verify
  // gives status 1, not the 2 of a refusal.
  other.version = "09.99";
  temp_.WriteFile("other.bin", test_support::MarkedImage(65536, other));
  const Result differs = RunCommand(Kestravo("--verify other.bin"));
  EXPECT_EQ(differs.status, 1);
  EXPECT_EQ(differs.err.find("verified"), std::string::npos) << differs.err;
}

// With no terminal on standard input and neither --yes nor --no, a mismatch prompt has
// nobody to ask: the line says so and names the options; a run says "nothing was flashed"
// once, however many prompts refused it.
TEST_F(ProgramOnNotebook, APromptWithNobodyToAskSaysSoOnce) {
  // Two mismatches in one image show that the first refusal does not end the checks: the chip is
  // reported, then the project, and only the last line adds that nothing was flashed.
  test_support::Markers both;
  both.project = "OTHER";
  both.chip = "QV6399";
  temp_.WriteFile("both.bin", test_support::MarkedImage(65536, both));
  const Result nobody = RunCommand(Kestravo("both.bin"));
  EXPECT_EQ(nobody.status, 2);
  EXPECT_EQ(nobody.err,
            "kestravo: the image's chip id \"QV6399\" differs from the system's \"QV6342\"; there "
            "was no terminal to ask and neither --yes nor --no was given\n"
            "kestravo: the image's project \"OTHER\" differs from the system's \"KV630\"; there "
            "was no terminal to ask and neither --yes nor --no was given: nothing was flashed\n");
  const Result declined = RunCommand(Kestravo("--no both.bin"));
  EXPECT_EQ(declined.status, 2);
  EXPECT_EQ(declined.err,
            "kestravo: the image's chip id \"QV6399\" differs from the system's \"QV6342\"; "
            "declined at the prompt\n"
            "kestravo: the image's project \"OTHER\" differs from the system's \"KV630\"; "
            "declined at the prompt: nothing was flashed\n");
}

// portmute takes --machine as kestravo does, over the environment.
TEST_F(ProgramOnNotebook, PortmuteTakesTheNotebookFromMachine) {
  const Result r = RunCommand("KESTRAVO_MACHINE=/nonexistent " + kBin + "/portmute --machine " + nb_);
  EXPECT_EQ(r.status, 0) << r.err;
  // Without the option the variable decides, and a notebook that is not there gives status 3.
  const Result without = RunCommand("KESTRAVO_MACHINE=" + temp_.Path() + "/none " + kBin + "/portmute");
  EXPECT_EQ(without.status, 3) << without.err;
}

// --info ends with what a flash would do with the image before it compares it with the EC;
// --info itself exits 0 for any readable file.
TEST(ProgramOptions, InfoSaysWhatAFlashWouldDoWithTheImage) {
  if (!Built()) GTEST_SKIP() << "programs not built";
  test_support::TempDirectory temp;
  test_support::Markers no_version;
  no_version.version = "";
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::string text, json;
  };
  // The strings are the expected ends of the text and JSON outputs. The third image has the
  // markers of the second but 70000 bytes, and its refusal names the length: the size goes before
  // the missing marker.
  const Case cases[] = {
      {"accepted", test_support::MarkedImage(65536), "flash: accepted\n",
       "\"flash\": \"accepted\", \"refusal\": null, \"refusal_status\": null}\n"},
      {"no version marker", test_support::MarkedImage(65536, no_version),
       "flash: refused: no version marker (VER:) in its first 64 KB (exit status 2)\n",
       "\"flash\": \"refused\", \"refusal\": \"no version marker (VER:) in its first 64 KB\", "
       "\"refusal_status\": 2}\n"},
      {"over 64 KB", test_support::MarkedImage(70000, no_version),
       "flash: refused: 70000 bytes, over the 65,536 an image may have (exit status 2)\n",
       "\"flash\": \"refused\", \"refusal\": \"70000 bytes, over the 65,536 an image may have\", "
       "\"refusal_status\": 2}\n"},
  };
  // The assignments stand directly before the program's name, so they reach its environment and
  // replace the settings of whoever runs the tests.
  const std::string env = "HOME=" + temp.Path() + " XDG_STATE_HOME= KESTRAVO_MACHINE= ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = temp.WriteFile(std::string(c.what) + ".bin", c.image);
    // The file names come from the case names and contain spaces, hence the quotes.
    const Result text = RunCommand(env + kBin + "/kestravo --info '" + image + "'");
    EXPECT_EQ(text.status, 0) << text.err;
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(text.out.size(), c.text.size());
    EXPECT_EQ(text.out.substr(text.out.size() - c.text.size()), c.text) << text.out;
    const Result json = RunCommand(env + kBin + "/kestravo --json --info '" + image + "'");
    EXPECT_EQ(json.status, 0);
    ASSERT_GE(json.out.size(), c.json.size());
    EXPECT_EQ(json.out.substr(json.out.size() - c.json.size()), c.json) << json.out;
  }
}

TEST(ProgramOptions, InfoShowsTheImagesIdentityWithoutAMachine) {
  if (!Built()) GTEST_SKIP() << "programs not built";
  test_support::TempDirectory temp;
  test_support::Markers markers;
  markers.version = "02.16";
  // At 70000 bytes only the first 65536 are scanned, yet the identity is still shown and the
  // status stays 0.
  const std::string image = temp.WriteFile("img.bin", test_support::MarkedImage(70000, markers));
  // No notebook is named or made: the default one would be, by any run that reaches one.
  const std::string env = "HOME=" + temp.Path() + " XDG_STATE_HOME= KESTRAVO_MACHINE= ";
  const Result text = RunCommand(env + kBin + "/kestravo --info " + image);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("version: 02.16\nproject: KV630\nchip_id: QV6342\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("scanned_bytes: 65536\nfile_length: 70000\nsize_ok: false\n"),
            std::string::npos)
      << text.out;
  const Result json = RunCommand(env + kBin + "/kestravo --info " + image + " --json");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.front(), '{');
  EXPECT_NE(json.out.find("\"size_ok\": false, \"flash\": \"refused\""), std::string::npos)
      << json.out;
  EXPECT_FALSE(std::filesystem::exists(temp.Path() + "/.local")) << "no notebook was touched";
  // A directory is not a readable image, so even --info gives status 2.
  EXPECT_EQ(RunCommand(env + kBin + "/kestravo --info " + temp.Path()).status, 2);
}

}  // namespace

namespace {

// A terminal smaller than 80 x 24 gets a one-line warning and the plain output,
// not a cropped live screen.
TEST_F(ProgramOnNotebook, ASmallTerminalGetsTheWarningAndThePlainOutput) {
  test_support::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  winsize small{};
  small.ws_row = 20;
  small.ws_col = 60;
  // The size is set before the fork, so the program finds it from its start. Rows come first in
  // the structure, columns first in the message: 60 x 20.
  ASSERT_EQ(::ioctl(terminal.Slave(), TIOCSWINSZ, &small), 0);
  const std::string image = temp_.WriteFile("img.bin", test_support::MarkedImage(65536));
  const std::string err = temp_.Path() + "/err.txt";
  const std::string program = kBin + "/kestravo";
  const std::string input = test_support::EmptyInput(temp_.Path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child puts the terminal on standard output only; errors go to a file and input is empty.
  // If the program cannot be executed, the child leaves with 127 through _exit, without running
  // the test process's own exit handlers, and the status check below fails.
  if (child == 0) {
    ::dup2(terminal.Slave(), STDOUT_FILENO);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err_fd, STDERR_FILENO);
    const int null_fd = ::open(input.c_str(), O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::execl(program.c_str(), program.c_str(), "--fast", "--machine", nb_.c_str(), image.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The terminal is read while the child runs, because its buffer is finite: a child blocked on a
  // full one would never exit. The read after the loop picks up what was written between the last
  // read and the exit.
  std::string shown;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) shown += terminal.Shown();
  shown += terminal.Shown();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(err),
            "kestravo: the live screen is off: the terminal is 60 x 20, smaller than 80 x 24: "
            "the plain output instead\n");
  EXPECT_EQ(shown.find("\x1b[?1049h"), std::string::npos) << "never the alternate screen";
  EXPECT_NE(shown.find("Flash Completely !"), std::string::npos);
}

}  // namespace
