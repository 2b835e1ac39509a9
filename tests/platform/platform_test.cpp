// The platform pieces that need neither a notebook directory nor the real terminal: the
// choice of machine and the command line, the signal watch, the pacer, the terminal's keys
// (on a pseudo-terminal where a terminal is read) and colours, and the page as text.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flash/kestravo_command_line.h"
#include "platform/machine_choice.h"
#include "usb_legacy/portmute_command_line.h"
#include "platform/pacer.h"
#include "platform/signals.h"
#include "platform/bios_services.h"
#include "platform/terminal_display.h"
#include "platform/terminal_keys.h"
#include "sim/notebook.h"
#include "tests/support/image_files.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/scoped_env.h"

namespace {

using platform::ChooseMachine;
using platform::MachineChoice;

// An environment given as a table.
platform::EnvLookup Env(std::map<std::string, std::string> table) {
  // The table moves into the closure, so a returned pointer stays good only as long as the lookup
  // that gave it. A missing name gives nullptr, as getenv does, while a name set to "" gives an
  // empty string, so the cases can tell unset from empty.
  return [table = std::move(table)](const char* name) -> const char* {
    auto found = table.find(name);
    return found == table.end() ? nullptr : found->second.c_str();
  };
}

// ---- machine choice ----

TEST(MachineChoice, OptionThenEnvironmentThenDefault) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> option;
    std::string dir;
    // True only where neither the option nor KESTRAVO_MACHINE named the directory.
    bool default_notebook;
  };
  const Case cases[] = {
      {"option over environment", {{"KESTRAVO_MACHINE", "/nb/env"}, {"HOME", "/home/t"}},
       "/nb/option", "/nb/option", false},
      {"environment over default", {{"KESTRAVO_MACHINE", "/nb/env"}, {"HOME", "/home/t"}},
       std::nullopt, "/nb/env", false},
      {"empty environment variable counts as unset", {{"KESTRAVO_MACHINE", ""}},
       "/nb/option", "/nb/option", false},
      {"option over default", {{"XDG_STATE_HOME", "/state"}}, "/nb/option", "/nb/option",
       false},
      {"default under XDG_STATE_HOME", {{"XDG_STATE_HOME", "/state"}, {"HOME", "/home/t"}},
       std::nullopt, "/state/kestravo/notebook", true},
      {"default under HOME", {{"HOME", "/home/t"}}, std::nullopt,
       "/home/t/.local/state/kestravo/notebook", true},
      {"empty XDG_STATE_HOME", {{"XDG_STATE_HOME", ""}, {"HOME", "/home/t"}}, std::nullopt,
       "/home/t/.local/state/kestravo/notebook", true},
      {"relative XDG_STATE_HOME is ignored", {{"XDG_STATE_HOME", "state"}, {"HOME", "/home/t"}},
       std::nullopt, "/home/t/.local/state/kestravo/notebook", true},
      {"relative option taken as given", {{"HOME", "/home/t"}}, "nb", "nb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineChoice choice;
    std::string error;
    ASSERT_TRUE(ChooseMachine(c.option, Env(c.env), choice, &error)) << error;
    EXPECT_EQ(choice.notebook_dir, c.dir);
    EXPECT_EQ(choice.default_notebook, c.default_notebook);
    // A directory, wherever it came from, means the virtual notebook; nothing in the environment
    // table leads to another backend.
    EXPECT_EQ(choice.backend, MachineChoice::Backend::kVirtualNotebook);
  }
}

TEST(MachineChoice, DefaultWithoutHomeFallsBackToTheAccount) {
  // With an empty table there is neither XDG_STATE_HOME nor HOME, so the answer depends on the
  // account running the tests. Only its form is checked: an absolute path with the fixed tail.
  std::string dir = platform::DefaultNotebookDir(Env({}));
  // Fatal on purpose, because front() on an empty string is undefined.
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_NE(dir.find("/.local/state/kestravo/notebook"), std::string::npos) << dir;
}

TEST(MachineChoice, AccountHomeFromThePasswdFile) {
  test_support::TempDirectory temp;
  auto file = [&](const std::string& name, const std::string& text) {
    return temp.WriteFile(name, std::vector<uint8_t>(text.begin(), text.end()));
  };
  // Three lines compete for uid 1000. "odd" has 1000x, which is not a number and must not be read
  // as 1000; "tech" is the first real match and wins; "later" repeats the uid and is ignored. The
  // last line has no newline, so a reader that only takes finished lines would miss uid 1002.
  const std::string accounts = file("passwd",
                                    "root:x:0:0:root:/root:/bin/sh\n"
                                    "# a comment line\n"
                                    "\n"
                                    "broken line without fields\n"
                                    "odd:x:1000x:100::/home/odd:/bin/sh\n"
                                    "tech:x:1000:1000:Technician,,,:/home/tech:/bin/bash\n"
                                    "later:x:1000:1000::/home/later:/bin/sh\n"
                                    "nodir:x:1001:1001:::/bin/sh\n"
                                    "last:x:1002:1002::/home/last:/bin/sh");
  struct Case {
    const char* what;
    std::string passwd_file;
    uid_t uid;
    std::string home;
  };
  const Case cases[] = {
      {"the first entry", accounts, 0, "/root"},
      {"past comments, blank and malformed lines", accounts, 1000, "/home/tech"},
      {"an entry that names no directory", accounts, 1001, ""},
      {"the last line, without its newline", accounts, 1002, "/home/last"},
      {"no entry for the account", accounts, 4242, ""},
      {"an empty file", file("empty", ""), 0, ""},
      {"no file", temp.Path() + "/missing", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty string is the one answer for no entry, an entry without a directory and a file that
    // cannot be opened; a caller cannot tell them apart by the result.
    EXPECT_EQ(platform::AccountHomeDir(c.passwd_file.c_str(), c.uid), c.home);
  }
}

TEST(MachineChoice, ReadsTheProcessEnvironment) {
  {
    // The braces end this override before the next one of the same variable starts, so the two do
    // not overlap.
    test_support::ScopedEnv machine("KESTRAVO_MACHINE", "/from/env");
    MachineChoice choice;
    // A null error pointer is accepted when the caller does not want the text.
    ASSERT_TRUE(ChooseMachine(std::nullopt, platform::ProcessEnvironment(), choice, nullptr));
    EXPECT_EQ(choice.notebook_dir, "/from/env");
  }
  // KESTRAVO_MACHINE has to be out of the way here: a value set in the developer's own shell would
  // win over XDG_STATE_HOME and fail the test.
  test_support::ScopedEnv machine("KESTRAVO_MACHINE", std::nullopt);
  test_support::ScopedEnv state("XDG_STATE_HOME", "/xdg/state");
  MachineChoice choice;
  ASSERT_TRUE(ChooseMachine(std::nullopt, platform::ProcessEnvironment(), choice, nullptr));
  EXPECT_EQ(choice.notebook_dir, "/xdg/state/kestravo/notebook");
  EXPECT_TRUE(choice.default_notebook);
}

TEST(MachineChoice, ChildMarker) {
  // Only the exact value "1" marks a child; "0", an empty value and an unset variable all mean a
  // run started by someone else.
  EXPECT_TRUE(platform::RunByKestravo(Env({{"KESTRAVO_CHILD", "1"}})));
  EXPECT_FALSE(platform::RunByKestravo(Env({{"KESTRAVO_CHILD", "0"}})));
  EXPECT_FALSE(platform::RunByKestravo(Env({{"KESTRAVO_CHILD", ""}})));
  EXPECT_FALSE(platform::RunByKestravo(Env({})));
}

TEST(KestravoCommandLine, OptionsAnywhereBeforeTheDoubleDash) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> machine;
    bool fast;
    std::vector<std::string> program_args;
  };
  // The first "--" ends the options and is dropped, so "--fast" after it reaches the program as a
  // word and fast stays false. --machine takes the next word whatever it looks like: in the last
  // case "--fast" becomes the directory and again does not set fast. A lone "-" is a plain word,
  // not an option.
  const Case cases[] = {
      {{"kestravo"}, std::nullopt, false, {"kestravo"}},
      {{"kestravo", "img.bin"}, std::nullopt, false, {"kestravo", "img.bin"}},
      {{"kestravo", "--fast", "--machine", "/nb", "img.bin", "more"}, "/nb", true,
       {"kestravo", "img.bin", "more"}},
      {{"kestravo", "--machine=/nb", "img.bin"}, "/nb", false, {"kestravo", "img.bin"}},
      {{"kestravo", "img.bin", "--fast", "--machine", "/nb"}, "/nb", true, {"kestravo", "img.bin"}},
      {{"kestravo", "img.bin", "word", "--fast", "more"}, std::nullopt, true,
       {"kestravo", "img.bin", "word", "more"}},
      {{"kestravo", "img.bin", "--", "--fast"}, std::nullopt, false,
       {"kestravo", "img.bin", "--fast"}},
      {{"kestravo", "--fast"}, std::nullopt, true, {"kestravo"}},
      {{"kestravo", "--", "--fast"}, std::nullopt, false, {"kestravo", "--fast"}},
      {{"kestravo", "--", "-odd.bin"}, std::nullopt, false, {"kestravo", "-odd.bin"}},
      {{"kestravo", "-"}, std::nullopt, false, {"kestravo", "-"}},
      {{"kestravo", "--machine", "--fast", "img.bin"}, "--fast", false,
       {"kestravo", "img.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.argv.begin(), c.argv.end())));
    // These vectors have no closing null pointer, unlike the argv of main, so the parser must go
    // by the count alone.
    auto line = kestravo::ParseKestravoCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.machine_dir, c.machine);
    EXPECT_EQ(line.fast, c.fast);
    // Fatal, because the loop below indexes program_args by this count.
    ASSERT_EQ(line.ProgramArgc(), static_cast<int>(c.program_args.size()));
    for (int i = 0; i < line.ProgramArgc(); ++i) EXPECT_EQ(line.ProgramArgv()[i], c.program_args[i]);
    // The program sees the caller's own argument strings.
    EXPECT_EQ(line.ProgramArgv()[0], c.argv[0]);
  }
}

// The real machine is chosen only by --hardware; its options go with it, and the child
// gets what puts it on the same machine under its parent's hold.
TEST(KestravoCommandLine, TheRealMachineOnlyByItsOption) {
  {
    const char* argv[] = {"kestravo", "--hardware", "--hardware-root", "/fake", "--trace=t.log",
                          "--allow-driver", "i8042", "--share-acpi-ec", "--ec-gpe", "0x16",
                          "--bus6-function=8086:10D3", "--probe", "--json"};
    // The 13 is the number of words in argv above and must change with it. The words mix both
    // spellings of a value, "--option value" and "--option=value", so both paths of the parser are
    // used.
    auto line = kestravo::ParseKestravoCommandLine(13, argv);
    EXPECT_EQ(line.error, "");
    EXPECT_TRUE(line.hardware.enabled);
    EXPECT_EQ(line.hardware.root, "/fake");
    EXPECT_EQ(line.hardware.trace_file, "t.log");
    EXPECT_EQ(line.hardware.allowed_drivers, std::vector<std::string>{"i8042"});
    EXPECT_TRUE(line.hardware.share_acpi_ec);
    EXPECT_EQ(line.hardware.ec_gpe, 0x16u);
    // The two hexadecimal numbers are packed into one, the first in the upper 16 bits: 8086:10D3
    // becomes 0x8086 shifted left by 16, plus 0x10D3. The child's arguments below turn it back
    // into text, with lower-case digits.
    EXPECT_EQ(line.hardware.bus6_function, 0x808610D3u);
    EXPECT_FALSE(line.hardware.allow_battery);
    EXPECT_TRUE(line.probe && line.json);
    // The child touches no EC: the EC's acknowledgement and its GPE stay with the parent.
    EXPECT_EQ(platform::ChildHardwareArguments(line.hardware),
              (std::vector<std::string>{"--hardware", "--under-parent", "--hardware-root", "/fake",
                                        "--allow-driver", "i8042", "--bus6-function",
                                        "8086:10d3"}));
  }
  // The kinds of refusal: unknown options, options that exclude each other (--yes with --no,
  // --hardware with --machine), options that lack their value or their image, real-machine options
  // without --hardware, and values out of form or range. For the last, 0x100 is refused as a GPE
  // where 0x16 passed above, and 12345 has one hexadecimal digit more than 16 bits can hold.
  const std::vector<std::vector<const char*>> errors = {
      {"kestravo", "-f", "img.bin"},
      {"kestravo", "--fats", "img.bin"},
      {"kestravo", "--yes", "--no", "img.bin"},
      {"kestravo", "--info"},
      {"kestravo", "--info", "--probe", "img.bin"},
      {"kestravo", "--hardware", "--machine", "/nb", "img.bin"},
      {"kestravo", "--allow-battery", "img.bin"},
      {"kestravo", "--hardware-root", "/fake", "img.bin"},
      {"kestravo", "--hardware", "--trace"},
      {"kestravo", "--trace="},
      {"kestravo", "--json", "img.bin"},
      {"kestravo", "--hardware", "--ignore-drivers", "img.bin"},
      {"kestravo", "--hardware", "--ec-gpe", "0x100", "img.bin"},
      {"kestravo", "--hardware", "--ec-gpe", "x", "img.bin"},
      {"kestravo", "--hardware", "--bus6-function", "8086", "img.bin"},
      {"kestravo", "--hardware", "--bus6-function", "8086:12345", "img.bin"},
      {"kestravo", "--share-acpi-ec", "img.bin"},
      {"kestravo", "--mains-connected", "img.bin"},
  };
  for (const auto& argv : errors) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
    // Only the presence of an error is checked, so the wording of the messages can change without
    // touching this table.
    EXPECT_NE(kestravo::ParseKestravoCommandLine(static_cast<int>(argv.size()), argv.data()).error, "");
  }
}

TEST(PortmuteCommandLine, WordsAreAUsageErrorOptionsAreTheRealMachines) {
  const char* plain[] = {"portmute", "anything"};
  EXPECT_EQ(portmute::ParsePortmuteCommandLine(2, plain).error, "no arguments are taken: anything");
  const char* none[] = {"portmute"};
  EXPECT_EQ(portmute::ParsePortmuteCommandLine(1, none).error, "");
  EXPECT_FALSE(portmute::ParsePortmuteCommandLine(1, none).hardware.enabled);
  EXPECT_FALSE(portmute::ParsePortmuteCommandLine(1, none).machine_dir);
  for (std::vector<const char*> argv : {std::vector<const char*>{"portmute", "--machine", "nb"},
                                        std::vector<const char*>{"portmute", "--machine=nb"}}) {
    const auto line = portmute::ParsePortmuteCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.error, "") << argv.back();
    EXPECT_EQ(line.machine_dir.value_or(""), "nb") << argv.back();
  }
  // This is the start of what ChildHardwareArguments produces for the child. The two must stay in
  // step: an option added there has to be accepted by this parser, or the child ends with a usage
  // error.
  const char* child[] = {"portmute", "--hardware", "--under-parent", "--hardware-root", "/r"};
  auto line = portmute::ParsePortmuteCommandLine(5, child);
  EXPECT_EQ(line.error, "");
  EXPECT_TRUE(line.hardware.enabled && line.hardware.under_parent);
  EXPECT_EQ(line.hardware.root, "/r");
  const char* typo[] = {"portmute", "--hardwre"};
  EXPECT_NE(portmute::ParsePortmuteCommandLine(2, typo).error, "");
  // --under-parent means something only together with --hardware; alone it is refused.
  const char* lone[] = {"portmute", "--under-parent"};
  EXPECT_NE(portmute::ParsePortmuteCommandLine(2, lone).error, "");
}

TEST(KestravoCommandLine, MachineOptionWithoutDirectoryIsAnError) {
  // The value can be missing in two ways, no further word or nothing after the equals sign, and
  // both have to be caught.
  for (std::vector<const char*> argv : {std::vector<const char*>{"kestravo", "--machine"},
                                        std::vector<const char*>{"kestravo", "--machine="}}) {
    auto line = kestravo::ParseKestravoCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_NE(line.error, "") << argv.back();
  }
}

// ---- signal watch ----

class SignalWatchTest : public testing::Test {
 protected:
  // Record is static, so what it notes is shared by the whole process and not by one watch.
  // Install clears it, which keeps a signal of one test from showing up in the next. The end
  // handler here only notes the number and returns, so a test goes on after the run would have
  // ended.
  void SetUp() override {
    watch.Install();
    watch.SetEndHandler([this](int signal) { ended.push_back(signal); });
  }
  platform::SignalWatch watch;
  std::vector<int> ended;
};

TEST_F(SignalWatchTest, NothingRecordedNothingEnds) {
  EXPECT_FALSE(watch.Pending());
  EXPECT_EQ(watch.ShouldEnd(), 0);
  watch.Check();
  watch.Hold(SignalGate::HeldWork::kWriting);
  watch.Release();
  EXPECT_TRUE(ended.empty());
}

TEST_F(SignalWatchTest, OutsideAWindowASignalEndsTheRunAtTheNextCheck) {
  platform::SignalWatch::Record(SIGTERM);
  EXPECT_TRUE(ended.empty()) << "the handler itself only records";
  // ShouldEnd only answers which signal the run should end with, 0 meaning go on; Check is what
  // calls the end handler.
  EXPECT_EQ(watch.ShouldEnd(), SIGTERM);
  watch.Check();
  EXPECT_EQ(ended, std::vector<int>{SIGTERM});
}

TEST_F(SignalWatchTest, InsideAWindowItIsHeldAndTheRunEndsItselfUnlessAskedAgain) {
  watch.Hold(SignalGate::HeldWork::kWriting);
  platform::SignalWatch::Record(SIGINT);
  // Pending and ShouldEnd part ways inside a window: Pending already tells the work that a signal
  // is waiting, while ShouldEnd stays 0 until the run may end.
  EXPECT_TRUE(watch.Pending());
  EXPECT_EQ(watch.ShouldEnd(), 0);
  watch.Check();
  // A second signal inside the window is held as well.
  platform::SignalWatch::Record(SIGTERM);
  watch.Check();
  watch.Release();
  // The run now ends through its own common ending; ticks on the way must not cut it short.
  EXPECT_TRUE(watch.Pending());
  EXPECT_EQ(watch.ShouldEnd(), 0);
  watch.Check();
  EXPECT_TRUE(ended.empty());
  // But a signal sent after the window is someone asking again: it ends the run.
  platform::SignalWatch::Record(SIGHUP);
  // SIGINT and SIGTERM came inside the window and stay deferred, so SIGHUP, the first one after
  // it, is the one reported.
  EXPECT_EQ(watch.ShouldEnd(), SIGHUP);
  watch.Check();
  EXPECT_EQ(ended, std::vector<int>{SIGHUP});
}

// The real machine: the window's closing with a signal pending ends the run at the next
// look, whichever signals came inside it; the first one is the one the run ends with.
TEST_F(SignalWatchTest, OnTheRealMachineAHeldSignalEndsTheRunOnceTheWindowCloses) {
  // This switches the rule for held signals: without it the run is left to reach its own ending
  // after Release, with it the next Check ends the run.
  watch.SetEndAfterHeldWindow(true);
  std::vector<std::string> order;
  watch.SetEndBeginsHandler([&](int signal) { order.push_back("begins " + std::to_string(signal)); });
  watch.Hold(SignalGate::HeldWork::kWriting);
  platform::SignalWatch::Record(SIGINT);
  platform::SignalWatch::Record(SIGTERM);
  watch.Check();
  EXPECT_TRUE(ended.empty()) << "held while the window is open";
  watch.Release();
  EXPECT_EQ(watch.ShouldEnd(), SIGINT);
  watch.Check();
  EXPECT_EQ(ended, std::vector<int>{SIGINT});
  // Two signals were recorded, but the ending begins once, and with the same number the end
  // handler gets.
  EXPECT_EQ(order, std::vector<std::string>{"begins " + std::to_string(SIGINT)});
}

// An ending asked for without a signal (ports that never answer) is held and deferred as a
// signal is; outside a window it ends the run at the next look, with no signal number.
TEST_F(SignalWatchTest, ARequestedEndingIsHeldLikeASignal) {
  watch.SetEndAfterHeldWindow(true);
  watch.Hold(SignalGate::HeldWork::kWriting);
  watch.RequestEnd(3);
  EXPECT_TRUE(watch.Pending()) << "the block loop stops for it";
  watch.Check();
  EXPECT_TRUE(ended.empty());
  watch.RequestEnd(5);  // the first request is kept
  watch.Release();
  // A request has no signal number, and 0 from ShouldEnd already means go on, so a value of its
  // own stands for it. The end handler is then given 0, and the exit status is fetched through
  // RequestedStatus: 3, since the later 5 did not replace it.
  EXPECT_EQ(watch.ShouldEnd(), platform::SignalWatch::kRequestedEnd);
  watch.Check();
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_EQ(watch.RequestedStatus(), 3);
}

TEST_F(SignalWatchTest, ASignalBeforeARequestIsTheCauseTheRunEndsWith) {
  platform::SignalWatch::Record(SIGQUIT);
  watch.RequestEnd(3);
  // Whichever came first is the cause: the request does not displace the signal already recorded.
  EXPECT_EQ(watch.ShouldEnd(), SIGQUIT);
  watch.Check();
  EXPECT_EQ(ended, std::vector<int>{SIGQUIT});
}

TEST_F(SignalWatchTest, NestedWindowsHoldUntilTheOutermostRelease) {
  watch.Hold(SignalGate::HeldWork::kWriting);
  watch.Hold(SignalGate::HeldWork::kWriting);
  platform::SignalWatch::Record(SIGINT);
  watch.Release();
  // The windows are counted. After one Release of two Holds the window is still open; the second
  // closes it, and SIGINT then stays deferred as any held signal does by default, so ended remains
  // empty while Pending is still true.
  EXPECT_EQ(watch.ShouldEnd(), 0);
  watch.Release();
  watch.Check();
  EXPECT_TRUE(ended.empty());
  EXPECT_TRUE(watch.Pending());
}

TEST_F(SignalWatchTest, ASignalBeforeAWindowEndsTheRunBeforeItOpens) {
  platform::SignalWatch::Record(SIGINT);
  // There is no Check in this test: Hold looks for a recorded signal itself before it opens the
  // window, so protected work is not begun once a signal has come.
  watch.Hold(SignalGate::HeldWork::kWriting);
  EXPECT_EQ(ended, std::vector<int>{SIGINT});
}

TEST_F(SignalWatchTest, ASignalAfterAnUneventfulWindowEndsTheRunPromptly) {
  watch.Hold(SignalGate::HeldWork::kWriting);
  watch.Release();
  platform::SignalWatch::Record(SIGHUP);
  // Nothing was held in that window, so nothing is deferred and the new signal counts at once. A
  // window alone must not change how later signals are treated.
  watch.Check();
  EXPECT_EQ(ended, std::vector<int>{SIGHUP});
}

TEST_F(SignalWatchTest, RealSignalsAreRecordedNotActedOn) {
  // raise returns only after the handler has run, so the signal is already recorded on the next
  // line.
  std::raise(SIGINT);  // would end the test process without the handler
  EXPECT_EQ(watch.ShouldEnd(), SIGINT);
  EXPECT_TRUE(ended.empty());
}

TEST_F(SignalWatchTest, InstallForgetsOldSignalsAndUninstallRestoresDispositions) {
  platform::SignalWatch::Record(SIGTERM);
  watch.Uninstall();
  struct sigaction now = {};
  sigaction(SIGTERM, nullptr, &now);
  // The watch puts back what it found, which is the default action here as long as the test
  // program was started with SIGTERM at its default.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  watch.Install();
  EXPECT_FALSE(watch.Pending());
}

TEST(SignalWatch, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  // Signal dispositions belong to the whole process, so the old one is kept and put back at the
  // end; otherwise later tests would run with SIGHUP ignored.
  sigaction(SIGHUP, &ignore, &previous);
  {
    // The inner scope destroys the watch before the disposition is read again, so the check below
    // also covers what its destructor leaves behind.
    platform::SignalWatch watch;
    watch.Install();
    std::raise(SIGHUP);
    EXPECT_FALSE(watch.Pending()) << "started under nohup: a hang-up is not for this run";
  }
  struct sigaction now = {};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGHUP, &previous, nullptr);
}

// ---- pacer ----

class FakeWall : public platform::WallClock {
 public:
  // Time moves only when a test adds to now_us or something calls SleepUs, so the pacer's answers
  // are exact and the tests never really wait.
  uint64_t NowUs() override { return now_us; }
  void SleepUs(uint64_t us) override { now_us += us; }
  uint64_t now_us = 1'000'000;
};

TEST(Pacer, VirtualTimeMayNotRunAheadOfRealTime) {
  FakeWall wall;
  // The pacer is told the virtual time at its start and pairs it with the wall clock: virtual
  // 50,000,000 with wall 1,000,000. Virtual 50,005,000 is then 5,000 ahead. After 3,000 of real
  // time the lead is 2,000, which is let pass. After 5,000 in all, virtual 55,005,000 is 5,005,000
  // - 5,000 = 5,000,000 ahead.
  platform::Pacer pacer(wall, 50'000'000);
  EXPECT_EQ(pacer.SleepNeeded(50'005'000), 5000u);
  wall.now_us += 3000;
  EXPECT_EQ(pacer.SleepNeeded(50'005'000), 0u) << "2 ms ahead is within the lead";
  wall.now_us += 2000;
  EXPECT_EQ(pacer.SleepNeeded(55'005'000), 5'000'000u) << "a 5 s delay is waited out";
}

TEST(Pacer, AfterFallingBehindItCountsAfresh) {
  FakeWall wall;
  platform::Pacer pacer(wall, 0);
  wall.now_us += 50'000;  // a short stall: caught up with by running unpaced
  // Virtual time is 40 ms behind here, little enough to keep the old starting point. That is why
  // 50,000 is exactly level and 60,000 is 10,000 ahead.
  EXPECT_EQ(pacer.SleepNeeded(10'000), 0u);
  EXPECT_EQ(pacer.SleepNeeded(50'000), 0u);
  EXPECT_EQ(pacer.SleepNeeded(60'000), 10'000u) << "paced again once caught up";
  wall.now_us += 10'000 + 500'000;  // a key wait: far behind
  // The wall has now moved 560,000 since the start against 60,000 of virtual time. A gap of
  // 500,000 makes the pacer take this moment as its new start, so 70,000 is 10,000 ahead; with the
  // old start it would still be 490,000 behind and run unpaced.
  EXPECT_EQ(pacer.SleepNeeded(60'000), 0u);
  EXPECT_EQ(pacer.SleepNeeded(70'000), 10'000u)
      << "paced from the end of the wait, not racing through half a second";
}

TEST(Pacer, AClockSetBackCountsAfresh) {
  FakeWall wall;
  platform::Pacer pacer(wall, 90'000);
  // The virtual clock is now below the 90,000 it started from. The pacer starts over at 10,000;
  // with the old start, 20,000 would count as 70,000 behind and need no sleep.
  EXPECT_EQ(pacer.SleepNeeded(10'000), 0u);
  EXPECT_EQ(pacer.SleepNeeded(20'000), 10'000u);
}

// ---- keys ----

TEST(TerminalKeys, BiosCodesOfTheUsKeyboard) {
  struct Case {
    int key;
    uint16_t bios;
  };
  // A BIOS key code holds the scan code of the key in its high byte and the character in its low
  // byte. Y is key 0x15, so 'y' is 0x1579 and 'Y' 0x1559; keys without a character, such as the
  // arrows, have a low byte of 0. Control codes 1, 3 and 25 map to the keys A, C and Y, but 8, 9,
  // 10, 13 and 27 are taken as Backspace, Tab, Enter and Escape. F11 and F12 do not continue the
  // numbers of F1 to F10.
  const Case cases[] = {
      {'y', 0x1579}, {'Y', 0x1559}, {'n', 0x316E}, {'N', 0x314E}, {'q', 0x1071},
      {'a', 0x1E61}, {'l', 0x266C}, {'z', 0x2C7A}, {'m', 0x326D}, {'P', 0x1950},
      {'1', 0x0231}, {'9', 0x0A39}, {'0', 0x0B30}, {'!', 0x0221}, {')', 0x0B29},
      {'-', 0x0C2D}, {'_', 0x0C5F}, {'=', 0x0D3D}, {'[', 0x1A5B}, {'}', 0x1B7D},
      {';', 0x273B}, {'"', 0x2822}, {'`', 0x2960}, {'~', 0x297E}, {'\\', 0x2B5C},
      {'|', 0x2B7C}, {',', 0x332C}, {'>', 0x343E}, {'/', 0x352F}, {'?', 0x353F},
      {' ', 0x3920}, {'\r', 0x1C0D}, {'\n', 0x1C0D}, {KEY_ENTER, 0x1C0D}, {27, 0x011B},
      {'\t', 0x0F09}, {KEY_BTAB, 0x0F00}, {127, 0x0E08}, {'\b', 0x0E08},
      {KEY_BACKSPACE, 0x0E08}, {1, 0x1E01}, {25, 0x1519}, {3, 0x2E03},
      {KEY_F(1), 0x3B00}, {KEY_F(10), 0x4400}, {KEY_F(11), 0x8500}, {KEY_F(12), 0x8600},
      {KEY_UP, 0x4800}, {KEY_DOWN, 0x5000}, {KEY_LEFT, 0x4B00}, {KEY_RIGHT, 0x4D00},
      {KEY_HOME, 0x4700}, {KEY_END, 0x4F00}, {KEY_PPAGE, 0x4900}, {KEY_NPAGE, 0x5100},
      {KEY_IC, 0x5200}, {KEY_DC, 0x5300},
  };
  for (const Case& c : cases) {
    auto bios = platform::BiosKeyFromCurses(c.key);
    ASSERT_TRUE(bios.has_value()) << "key " << c.key;
    EXPECT_EQ(*bios, c.bios) << "key " << c.key;
  }
}

TEST(TerminalKeys, EveryPrintableCharacterComesWithItsKey) {
  std::set<uint16_t> seen;
  // Space and 0x7F lie outside this range because they are special: space is in the table above,
  // and 0x7F is Backspace and not a character.
  for (int c = 0x21; c < 0x7F; ++c) {
    auto bios = platform::BiosKeyFromCurses(c);
    ASSERT_TRUE(bios.has_value()) << static_cast<char>(c);
    EXPECT_EQ(*bios & 0xFF, c);
    EXPECT_NE(*bios >> 8, 0) << static_cast<char>(c);
    EXPECT_TRUE(seen.insert(*bios).second) << static_cast<char>(c);
  }
}

TEST(TerminalKeys, WhatIsNoKeystrokeIsNotAnswered) {
  // Resize and mouse are curses events and not keys, 0x80 and 0xE9 lie above ASCII, and F30 has no
  // BIOS code. They give no value at all, so a caller cannot mistake them for a key with code 0.
  for (int key : {KEY_RESIZE, KEY_MOUSE, 0xE9, 0x80, KEY_F(30)})
    EXPECT_FALSE(platform::BiosKeyFromCurses(key).has_value()) << key;
}

TEST(SessionKeyInput, QueuedKeysFirstThenTheTerminalThenEscape) {
  sim::Notebook nb{sim::Profile{}};
  // With no queued key and no terminal reader set, ReadKey still returns, answering Escape, so a
  // prompt cannot wait for ever.
  platform::SessionKeyInput keys(&nb.Keys(), nb.GetTrace());
  EXPECT_EQ(keys.ReadKey(), platform::SessionKeyInput::kEscape) << "neither";
  std::vector<std::optional<uint16_t>> typed = {0x316E, std::nullopt};
  size_t next = 0;
  // next counts the calls, which shows below whether the terminal was asked at all. at() throws if
  // it is asked more than twice, and the empty second entry stands for a terminal that can give no
  // more keys.
  keys.SetTerminalReader([&]() { return typed.at(next++); });
  nb.Keys().push_back(0x1579);
  EXPECT_EQ(keys.ReadKey(), 0x1579);
  EXPECT_EQ(next, 0u) << "the terminal is not asked while keys are queued";
  EXPECT_EQ(keys.ReadKey(), 0x316E);
  EXPECT_EQ(keys.ReadKey(), platform::SessionKeyInput::kEscape) << "terminal gone";
}

// ---- keys from a terminal without the live screen ----

TEST(TerminalBytes, KeysAndEscapeSequencesAsCursesReportsThem) {
  struct Case {
    std::string bytes;
    // Whether the wait for further bytes has run out. It changes the verdict on an unfinished
    // sequence: "\x1b[" gives length 0 before the timeout, and Escape with length 1 after it.
    bool timed_out;
    size_t length;                   // 0: the sequence may still go on
    std::optional<uint16_t> bios;    // nothing: passed over, no keystroke
  };
  // length is how many bytes the key used up; the rest belongs to the next key, so "Yes" uses 1
  // and "\x1b[Dy" uses 3. A complete sequence that matches no key is still used up whole, 6 bytes
  // for Ctrl+Up, or its tail would be read as typed characters. A UTF-8 character is passed over
  // one byte at a time.
  const Case cases[] = {
      {"y", false, 1, 0x1579},
      {"Yes", false, 1, 0x1559},
      {"\r", false, 1, 0x1C0D},
      {"\n", false, 1, 0x1C0D},
      {"\x7f", false, 1, 0x0E08},
      {"\x19", false, 1, 0x1519},         // Ctrl+Y is no Y
      {"\xc3\xa9", false, 1, std::nullopt},  // a UTF-8 é: no key of a US keyboard
      {"\x1b[A", false, 3, 0x4800},
      {"\x1bOA", false, 3, 0x4800},
      {"\x1b[Dy", false, 3, 0x4B00},
      {"\x1b[3~", false, 4, 0x5300},
      {"\x1b[5~", false, 4, 0x4900},
      {"\x1b[Z", false, 3, 0x0F00},
      {"\x1bOP", false, 3, 0x3B00},
      {"\x1b[11~", false, 5, 0x3B00},
      {"\x1b[[E", false, 4, 0x3F00},
      {"\x1b[21~", false, 5, 0x4400},
      {"\x1b[24~", false, 5, 0x8600},
      {"\x1bOM", false, 3, 0x1C0D},
      {"\x1b[1;5A", false, 6, std::nullopt},  // Ctrl+Up
      {"\x1b[200~", false, 6, std::nullopt},  // the start of a paste
      {"\x1bOx", false, 3, std::nullopt},
      {"\x1b", false, 0, std::nullopt},
      {"\x1b[", false, 0, std::nullopt},
      {"\x1b[2", false, 0, std::nullopt},
      {"\x1b[[", false, 0, std::nullopt},
      {"\x1bO", false, 0, std::nullopt},
      {"\x1b", true, 1, 0x011B},
      {"\x1b[", true, 1, 0x011B},
      {"\x1b[1;5", true, 1, 0x011B},
      {"\x1by", false, 1, 0x011B},  // Alt+Y: Escape, then the Y on its own
      {"\x1b\x1b[A", false, 1, 0x011B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + (c.timed_out ? " timed out" : ""));
    platform::TerminalBytesKey key = platform::DecodeTerminalBytes(c.bytes, c.timed_out);
    EXPECT_EQ(key.length, c.length);
    // An unfinished sequence has no key yet, so there is nothing to compare.
    if (key.length == 0) continue;
    std::optional<uint16_t> bios;
    // Decoding goes through the curses key number, so both ways of reading a terminal share one
    // table of BIOS codes. Bytes passed over have no curses key and leave bios empty.
    if (key.curses_key) bios = platform::BiosKeyFromCurses(*key.curses_key);
    EXPECT_EQ(bios, c.bios);
  }
}

// A reader on a pseudo-terminal that polls without waiting; the test types when the reader
// first looks at signals, as a person types while the prompt waits.
class TermiosKeys : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(terminal.Opened()); }
  std::unique_ptr<platform::TermiosKeyReader> Reader(int escape_delay_ms) {
    return std::make_unique<platform::TermiosKeyReader>(
        terminal.Slave(),
        [this] {
          ++idle_calls;
          // Only the first call types; a later one would put the same keys in again. The modes are
          // sampled here because this is the moment the reader is waiting, after Start has changed
          // them.
          if (idle_calls == 1) {
            canonical_while_waiting = terminal.Canonical();
            echoing_while_waiting = terminal.Echoing();
            terminal.Type(typed);
          }
        },
        /*poll_ms=*/0, escape_delay_ms);
  }

  test_support::PseudoTerminal terminal;
  std::string typed;
  int idle_calls = 0;
  // Both start as true, the values the test does not want, so a callback that never ran would fail
  // it.
  bool canonical_while_waiting = true;
  bool echoing_while_waiting = true;
};

TEST_F(TermiosKeys, KeysTypedWhileThePromptWaitsAnswerItWithoutEcho) {
  const termios before = terminal.Mode();
  // All of this arrives at once, yet each WaitForKey returns a single key, so bytes not yet used
  // must survive from one call to the next. In order: y, then Ctrl+Up and two bytes of é passed
  // over, then Up, N and Enter.
  typed = "y\x1b[1;5A\xc3\xa9\x1b[AN\r";
  auto reader = Reader(platform::TermiosKeyReader::kEscapeDelayMs);
  ASSERT_TRUE(reader->Start());
  EXPECT_EQ(reader->WaitForKey(), std::optional<uint16_t>(0x1579));
  EXPECT_GE(idle_calls, 1) << "signals are looked at while the prompt waits";
  EXPECT_FALSE(canonical_while_waiting) << "each key is handed over as it is typed";
  EXPECT_FALSE(echoing_while_waiting);
  EXPECT_EQ(reader->WaitForKey(), std::optional<uint16_t>(0x4800))
      << "Ctrl+Up and a character without a key passed over";
  EXPECT_EQ(reader->WaitForKey(), std::optional<uint16_t>(0x314E));
  EXPECT_EQ(reader->WaitForKey(), std::optional<uint16_t>(0x1C0D));
  EXPECT_EQ(terminal.Shown(), "") << "nothing typed is echoed";

  reader->Stop();
  const termios after = terminal.Mode();
  // c_lflag holds the canonical and echo flags; VMIN and VTIME govern how a read returns when
  // canonical mode is off. A shell left with any of them changed would misbehave after the run.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  EXPECT_EQ(reader->WaitForKey(), std::nullopt) << "a stopped reader reads nothing";
}

TEST_F(TermiosKeys, EscapeAloneIsTheEscapeKey) {
  typed = "\x1b";
  // With no delay, an Escape that nothing follows counts as the key itself at once, and the test
  // need not wait out the usual time.
  auto reader = Reader(/*escape_delay_ms=*/0);
  ASSERT_TRUE(reader->Start());
  EXPECT_EQ(reader->WaitForKey(), std::optional<uint16_t>(0x011B));
}

TEST_F(TermiosKeys, TheDestructorPutsTheModeBack) {
  const termios before = terminal.Mode();
  {
    auto reader = Reader(platform::TermiosKeyReader::kEscapeDelayMs);
    ASSERT_TRUE(reader->Start());
    // Proves that the mode was really changed; without this the comparison at the end would also
    // pass for a reader that did nothing.
    ASSERT_FALSE(terminal.Canonical());
  }
  EXPECT_EQ(terminal.Mode().c_lflag, before.c_lflag);
}

TEST_F(TermiosKeys, ATerminalThatGoesAwayEndsTheWait) {
  auto reader = Reader(platform::TermiosKeyReader::kEscapeDelayMs);
  ASSERT_TRUE(reader->Start());
  // Closing the master side hangs up the terminal. The reader has to see that as the end and not
  // as a quiet moment, or it would go on polling for ever.
  terminal.CloseMaster();
  EXPECT_EQ(reader->WaitForKey(), std::nullopt);
}

TEST(TermiosKeyReader, WhatIsNoTerminalIsNotTaken) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // A byte is already waiting in the pipe, so a reader that read in spite of the failed Start
  // would return y and not an empty result.
  ASSERT_EQ(::write(pipe_ends[1], "y", 1), 1);
  platform::TermiosKeyReader reader(pipe_ends[0], nullptr, 0, 0);
  EXPECT_FALSE(reader.Start());
  EXPECT_EQ(reader.WaitForKey(), std::nullopt);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// ---- colours ----

TEST(ColourPlan, ChosenByWhatTheTerminalHas) {
  using Kind = platform::ColourPlan::Kind;
  // Sixteen colours need pairs 1 to 128, and with pair 0 that makes 129, the lowest number
  // accepted here. With fewer pairs, 16 colours fall back to the eight-colour plan, which needs
  // 64; at 63 only monochrome is left.
  EXPECT_EQ(platform::ColourPlan::For(256, 65536).kind, Kind::kSixteen);
  EXPECT_EQ(platform::ColourPlan::For(16, 129).kind, Kind::kSixteen);
  EXPECT_EQ(platform::ColourPlan::For(16, 64).kind, Kind::kEight);
  EXPECT_EQ(platform::ColourPlan::For(8, 64).kind, Kind::kEight);
  EXPECT_EQ(platform::ColourPlan::For(8, 63).kind, Kind::kMono);
  EXPECT_EQ(platform::ColourPlan::For(0, 0).kind, Kind::kMono);
}

TEST(ColourPlan, SixteenColoursGiveEveryAttributeItsOwnPair) {
  auto plan = platform::ColourPlan::For(256, 256);
  std::set<short> pairs;
  // The loop stops at 0x7F because bit 7 is the blink bit and does not choose a colour.
  for (int attribute = 0; attribute < 0x80; ++attribute) {
    short pair = plan.Pair(static_cast<uint8_t>(attribute));
    EXPECT_GE(pair, 1);
    EXPECT_LE(pair, 128);
    pairs.insert(pair);
    EXPECT_FALSE(plan.Bold(static_cast<uint8_t>(attribute)));
  }
  // 128 different numbers between 1 and 128 mean that each pair is used exactly once. Pair 0 stays
  // free because curses keeps it for the terminal's default colours.
  EXPECT_EQ(pairs.size(), 128u);
  // The pair is 1 + background * 16 + foreground: 0x1E has background 1 and foreground 14, which
  // gives 31.
  EXPECT_EQ(plan.Pair(0x1E), 1 + 1 * 16 + 14) << "yellow on blue";
  EXPECT_EQ(plan.Pair(0x9E), plan.Pair(0x1E)) << "the blink bit is not a colour";
}

TEST(ColourPlan, EightColoursDrawBrightAsBold) {
  auto plan = platform::ColourPlan::For(8, 64);
  std::set<short> pairs;
  for (int attribute = 0; attribute < 0x80; ++attribute) {
    // Bright foregrounds have no pairs of their own here. Without them, 8 foregrounds by 8
    // backgrounds give 64 attributes for the 64 pairs, pair 0 included.
    if (attribute & 0x08) continue;
    short pair = plan.Pair(static_cast<uint8_t>(attribute));
    EXPECT_GE(pair, 0);
    EXPECT_LT(pair, 64);
    pairs.insert(pair);
  }
  EXPECT_EQ(pairs.size(), 64u);
  EXPECT_EQ(plan.Pair(0x07), 0) << "light grey on black is the default pair";
  // Foreground 0xE without its brightness bit is 6, so both attributes share a pair, and only bold
  // tells them apart.
  EXPECT_EQ(plan.Pair(0x1E), plan.Pair(0x16));
  EXPECT_TRUE(plan.Bold(0x1E));
  EXPECT_FALSE(plan.Bold(0x16));
}

TEST(ColourPlan, MonochromeUsesBoldAndReverse) {
  auto plan = platform::ColourPlan::For(0, 0);
  // Without colours everything uses pair 0, and the attribute survives only as bold for a bright
  // foreground and reverse for dark text on a light background.
  EXPECT_EQ(plan.Pair(0x1E), 0);
  EXPECT_TRUE(plan.Bold(0x0F));
  EXPECT_TRUE(plan.Reverse(0x70));
  EXPECT_FALSE(plan.Reverse(0x0F));
}

TEST(ColourPlan, PcColoursToCursesColours) {
  // The PC counts blue as 1 and red as 4, curses the other way round, so 1 and 4 change places, as
  // do 3 and 6, while 0, 2, 5 and 7 stay. Brightness adds 8 on both sides: PC colour 9, bright
  // blue, becomes COLOR_BLUE + 8, which is 12.
  const short expected[16] = {COLOR_BLACK,     COLOR_BLUE,        COLOR_GREEN,       COLOR_CYAN,
                              COLOR_RED,       COLOR_MAGENTA,     COLOR_YELLOW,      COLOR_WHITE,
                              COLOR_BLACK + 8, COLOR_BLUE + 8,    COLOR_GREEN + 8,   COLOR_CYAN + 8,
                              COLOR_RED + 8,   COLOR_MAGENTA + 8, COLOR_YELLOW + 8,  COLOR_WHITE + 8};
  for (uint8_t colour = 0; colour < 16; ++colour)
    EXPECT_EQ(platform::CursesColour(colour), expected[colour]) << int{colour};
}

// ---- the page as text ----

void PutBytes(TextPage& page, int column, int row, const std::vector<uint8_t>& bytes) {
  // The column grows and the row stays: nothing wraps, so the bytes must fit on the row. Four
  // bytes from column 76 end exactly at the 80th column.
  for (size_t i = 0; i < bytes.size(); ++i)
    page.At(column + static_cast<int>(i), row).character = bytes[i];
}

TEST(PageText, TwentyFiveLinesOfUtf8WithoutTrailingBlanks) {
  TextPage page;
  // The cells hold code page 437 bytes, and PageText turns them into UTF-8, so 0xC9 comes out as a
  // corner of a double frame.
  PutBytes(page, 0, 0, {0xC9, 0xCD, 0xCD, 0xBB});
  PutBytes(page, 3, 12, {'F', 'l', 'a', 's', 'h', ' ', 'E', 'r', 'r', 'o', 'r', ' ', '!'});
  PutBytes(page, 76, 10, {0xB0, 0xB1, 0xB2, 0xDB});
  // A zero byte prints as a blank, and blanks at the end of a row are dropped: these six cells
  // become a space, the face, a space and é.
  PutBytes(page, 0, 24, {0x00, 0x01, 0x00, 0x82, ' ', ' '});
  page.At(5, 5).attribute = 0x1E;  // colours do not reach the text

  std::string text = platform::PageText(page);
  std::vector<std::string> lines;
  size_t start = 0;
  // A line is taken only when its line feed is found, and start then stands just after it. It
  // therefore reaches the end of the text only if the last line is closed too.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "╔══╗");
  EXPECT_EQ(lines[12], "   Flash Error !");
  EXPECT_EQ(lines[10], std::string(76, ' ') + "░▒▓█");
  EXPECT_EQ(lines[24], " ☺ é");
  // An empty row still gives an empty line, which keeps line numbers equal to row numbers. Row 5
  // is among them because it holds a colour but no character.
  for (int row : {1, 5, 11, 13, 23}) EXPECT_EQ(lines[static_cast<size_t>(row)], "") << row;
}

}  // namespace
