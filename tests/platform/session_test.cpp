// A program run's session on a notebook directory: opening and first making the notebook,
// the begin line and the save at the end, the final page, signals ending the run, the key
// queue, keys from a terminal without the live screen, holding the notebook against other
// runs, and the child program; then the built programs end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_runner.h"
#include "platform/machine_choice.h"
#include "platform/session.h"
#include "platform/signals.h"
#include "sim/notebook.h"
#include "sim/notebook_lock.h"
#include "tests/support/image_files.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::Lines;
using test_support::ReadText;
using test_support::TempDirectory;

// The trace's lines without their time stamps.
std::vector<std::string> TraceOps(const std::string& dir) {
  // A trace line is a time stamp, one space and the operation, so "3000 exec PORTMUTE.EXE" comes
  // back as "exec PORTMUTE.EXE". A line with no space is kept whole, as npos + 1 wraps to 0.
  std::vector<std::string> ops;
  for (const std::string& line : Lines(ReadText(dir + "/trace.log")))
    ops.push_back(line.substr(line.find(' ') + 1));
  return ops;
}

// Puts a notebook on disk that a test can then open as a named one. ASSERT_TRUE in a helper
// returns from the helper alone, so after a failure here the calling test still goes on, and its
// own check of the opened session is what stops it.
void MakeNotebook(const std::string& dir, bool trace = true) {
  sim::Profile profile;
  profile.trace = trace;
  std::string error;
  ASSERT_TRUE(sim::Notebook::Create(dir, profile, false, &error)) << error;
}

// Adds the keys behind those already in the saved queue and writes the notebook back. Without the
// Save they would be lost with the object. Call it before the session under test opens, so that
// the session finds them there.
void QueueKeys(const std::string& dir, const std::vector<uint16_t>& keys) {
  std::string error;
  auto notebook = sim::Notebook::Open(dir, false, &error);
  ASSERT_NE(notebook, nullptr) << error;
  notebook->Keys().insert(notebook->Keys().end(), keys.begin(), keys.end());
  ASSERT_TRUE(notebook->Save(&error)) << error;
}

// Reads the queue from disk, so it shows what a finished run saved and not what a session still
// has in memory. A notebook that can't be opened gives the single key 0xDEAD, which no test
// queues, so a failed open can't pass for an empty queue.
std::deque<uint16_t> QueuedKeys(const std::string& dir) {
  auto notebook = sim::Notebook::Open(dir, false, nullptr);
  return notebook ? notebook->Keys() : std::deque<uint16_t>{0xDEAD};
}

// A key as the BIOS keyboard service returns it: scan code 0x15 in the high byte, the character
// 0x79, a small 'y', in the low one. Typing "y" at the pseudo terminal must give this same value.
constexpr uint16_t kKeyY = 0x1579;

// The stream is a temporary, closed at the end of this statement. The script is therefore written
// out before it is run, and Linux does not find it still open for writing, which could make
// starting it fail.
void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Options for a session kept off the terminal, its final page going to a file of the test.
struct QuietOptions {
  // The session gets a plain pointer to the page file, which this object owns. Declare the options
  // before the session, as the tests do, so the session is destroyed first and never holds a
  // closed file.
  explicit QuietOptions(const std::string& notebook_dir, bool default_notebook = false) {
    page = std::tmpfile();
    options.machine.notebook_dir = notebook_dir;
    options.machine.default_notebook = default_notebook;
    options.use_terminal = false;
    options.page_output = page;
  }
  // Closing a file made by tmpfile also removes it. The pointer is null when the file could not be
  // made.
  ~QuietOptions() {
    if (page != nullptr) std::fclose(page);
  }
  // Call it after Finish, which prints the page. The flush and rewind are required between writing
  // and reading on one stream, and they make the read start at the first byte. A session that
  // printed nothing gives an empty string.
  std::string Printed() {
    std::fflush(page);
    std::rewind(page);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, page)) > 0;) text.append(buffer, n);
    return text;
  }
  // Tests change these freely between building the object and calling Open.
  platform::SessionOptions options;
  std::FILE* page = nullptr;
};

// Goes the way a program start goes: the environment picks the directory, and the choice it makes
// is handed to Open with its default_notebook mark, which is what allows a missing notebook to be
// made.
TEST(Session, TheDefaultNotebookIsMadeOnFirstUse) {
  TempDirectory temp;
  // Both variables must be set before ProcessEnvironment is read below, or the choice could fall
  // on a real notebook of the person running the tests.
  test_support::ScopedEnv machine("KESTRAVO_MACHINE", std::nullopt);
  test_support::ScopedEnv state("XDG_STATE_HOME", temp.Path() + "/state");
  platform::MachineChoice choice;
  ASSERT_TRUE(platform::ChooseMachine(std::nullopt, platform::ProcessEnvironment(), choice, nullptr));
  QuietOptions quiet(choice.notebook_dir, choice.default_notebook);
  std::string error;
  auto session = platform::Session::Open(quiet.options, &error);
  ASSERT_NE(session, nullptr) << error;
  // Nothing made the state directory beforehand, so Open has to create the whole path and not just
  // its last part.
  EXPECT_TRUE(sim::Notebook::Exists(temp.Path() + "/state/kestravo/notebook"));
  EXPECT_EQ(session->Notebook().GetProfile().project, sim::Profile{}.project);
  EXPECT_EQ(session->Notebook().GetProfile().version, sim::Profile{}.version);
  EXPECT_EQ(session->Finish(0), 0);
}

// The counterpart of the default notebook: without the default_notebook mark a missing directory
// is an error, so a mistyped path does not quietly turn into a new machine.
TEST(Session, ANamedNotebookMustExist) {
  TempDirectory temp;
  QuietOptions quiet(temp.Path() + "/missing");
  std::string error;
  EXPECT_EQ(platform::Session::Open(quiet.options, &error), nullptr);
  EXPECT_NE(error.find(temp.Path() + "/missing"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(temp.Path() + "/missing")) << "nothing is made in its place";
}

TEST(Session, AnUnusableDirectoryIsRefused) {
  TempDirectory temp;
  std::string file = temp.WriteFile("plain-file", {0x5A, 0x5A});
  for (bool default_notebook : {false, true}) {
    SCOPED_TRACE(default_notebook ? "as the default notebook" : "as a named notebook");
    // The two cases fail in different places. A named notebook is the plain file itself, while the
    // default one lies below that file, where no directory can be created.
    QuietOptions quiet(default_notebook ? file + "/kestravo/notebook" : file, default_notebook);
    std::string error;
    EXPECT_EQ(platform::Session::Open(quiet.options, &error), nullptr);
    EXPECT_NE(error, "");
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
  }
}

TEST(Session, ANotebookShutDownComesUpPoweredOn) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  {
    // The block ends this notebook object before the session opens the same directory, so the
    // session works from what was saved.
    std::string error;
    auto nb = sim::Notebook::Create(dir, sim::Profile{}, false, &error);
    ASSERT_NE(nb, nullptr) << error;
    nb->SetPoweredOff(true);
    ASSERT_TRUE(nb->Save(&error)) << error;
  }
  QuietOptions quiet(dir);
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->Notebook().PoweredOff());
}

TEST(Session, BeginsTheTraceSavesAtTheEndAndPrintsTheFinalPage) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  QuietOptions quiet(dir);
  // This name is what the first trace line carries after "begin".
  quiet.options.program = "PORTMUTE";
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->Live());
  EXPECT_FALSE(session->Paced()) << "nobody watches";
  // Columns and rows count from 0. The eight characters of "Disable " fill columns 3 to 10 of row
  // 12, which puts the byte 0x01 at column 11, the cell looked up after reopening.
  uint8_t column = 3;
  for (uint8_t c : std::string("Disable \x01")) {
    // The cursor is set for each character because the BIOS write with an attribute leaves it
    // where it was. Without this every character would land in the same cell.
    session->Video().SetCursorPosition(column++, 12);
    session->Video().WriteCharAttr(c, 0x0E);
  }
  session->Delay().Wait(7);
  // A code other than 0 shows that Finish hands back what it was given. It also has to come before
  // the page and the notebook are read, since it prints the one and saves the other.
  EXPECT_EQ(session->Finish(5), 5);

  std::vector<std::string> printed = Lines(quiet.Printed());
  // The page down to its last row that carries something, the message row 13.
  ASSERT_EQ(printed.size(), 13u);
  // The three blank columns on the left are kept, the blank rest of the row is cut, and the byte
  // 0x01 is printed as its code page 437 picture in UTF-8.
  EXPECT_EQ(printed[12], "   Disable ☺");

  std::string error;
  auto reopened = sim::Notebook::Open(dir, true, &error);
  ASSERT_NE(reopened, nullptr) << error;
  EXPECT_EQ(reopened->Page().At(11, 12).character, 0x01);
  EXPECT_EQ(reopened->Page().At(11, 12).attribute, 0x0E);
  // The clock counts microseconds and the wait was given in milliseconds: 7 ms make 7000.
  EXPECT_EQ(reopened->Clock().NowUs(), 7000u);
  std::vector<std::string> ops = TraceOps(dir);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), "begin PORTMUTE");
}

TEST(Session, TheChildPrintsNothing) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  QuietOptions quiet(dir);
  quiet.options.child = true;
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  // Something is on the page, so the empty output below comes from the child option and not from
  // an empty page.
  session->Video().WriteCharAttr('X', 0x07);
  EXPECT_EQ(session->Finish(0), 0);
  EXPECT_EQ(quiet.Printed(), "");
}

// ---- the key queue ----

TEST(SessionKeys, WhatKestravosRunLeavesUnreadIsDroppedAtItsEnd) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  QueueKeys(dir, {kKeyY, kKeyY});
  QuietOptions quiet(dir);
  // Two keys are queued and one is read. The other must be gone from the saved notebook, or it
  // would answer a question of a later run that nobody has seen yet.
  quiet.options.drop_unread_keys = true;
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Keys().ReadKey(), kKeyY) << "one prompt, one key";
  EXPECT_EQ(session->Finish(0), 0);
  EXPECT_EQ(QueuedKeys(dir), std::deque<uint16_t>{}) << "the second Y answers no later run";
}

TEST(SessionKeys, AChildLeavesItsParentsQueueAsItFoundIt) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  // Two different keys, so a lost key, a doubled one or a changed order would all show in the
  // comparison.
  QueueKeys(dir, {kKeyY, 0x316E});
  QuietOptions quiet(dir);
  quiet.options.child = true;
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  // The run moves the clock on without reading a key, so it has something of its own to save and
  // must still leave the queue alone.
  session->Delay().Wait(3);
  EXPECT_EQ(session->Finish(0), 0);
  EXPECT_EQ(QueuedKeys(dir), (std::deque<uint16_t>{kKeyY, 0x316E}));
}

// ---- keys from the terminal when the output is not one ----

TEST(SessionTerminal, KeysComeFromTheTerminalWhenNoLiveScreenHoldsIt) {
  test_support::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  // Taken before Open, which switches the terminal's mode. Finish must bring back exactly this
  // one.
  const termios before = terminal.Mode();
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  QuietOptions quiet(dir);
  quiet.options.key_terminal_fd = terminal.Slave();
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->Live());
  EXPECT_FALSE(terminal.Canonical()) << "each key handed over as it is typed";
  EXPECT_FALSE(terminal.Echoing());

  // Escape, '[' and 'D' are the terminal's three bytes for the left arrow and must arrive as one
  // key, 0x4B00, whose low byte is 0 because an arrow has no character. The 'y' right behind it
  // must not be swallowed by the sequence.
  terminal.Type("\x1b[Dy");
  EXPECT_EQ(session->Keys().ReadKey(), 0x4B00);
  EXPECT_EQ(session->Keys().ReadKey(), kKeyY);
  // Neither an echo of the typed keys nor any part of the page may appear on the terminal.
  EXPECT_EQ(terminal.Shown(), "");
  EXPECT_EQ(session->Finish(0), 0);

  const termios after = terminal.Mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's mode put back";
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  std::vector<std::string> ops = TraceOps(dir);
  // The typed 'y' is traced as one keyboard read with the value 0x1579. A second entry would mean
  // that one key had been handed out twice.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "int16 00 1579"), 1) << testing::PrintToString(ops);
}

TEST(SessionTerminal, TheChildLeavesTheTerminalAlone) {
  test_support::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  QuietOptions quiet(dir);
  quiet.options.key_terminal_fd = terminal.Slave();
  quiet.options.child = true;
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(terminal.Canonical()) << "its parent may hold the terminal; it never takes it";
  EXPECT_TRUE(terminal.Echoing());
  EXPECT_EQ(session->Finish(0), 0);
}

// ---- the notebook held against other runs ----

TEST(SessionLock, ARunHoldsItsNotebookUntilItEnds) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  QuietOptions first(dir);
  // With no waiting time a notebook in use is refused at once. Otherwise Open would wait for a run
  // that this same thread is still holding open.
  first.options.busy_wait_ms = 0;
  auto session = platform::Session::Open(first.options, nullptr);
  ASSERT_NE(session, nullptr);

  // A shared hold is refused only while somebody has an exclusive one, so this probe shows which
  // kind the run takes.
  sim::NotebookLock probe;
  EXPECT_EQ(probe.Take(dir, sim::NotebookLock::Mode::kShared, 0, nullptr),
            sim::NotebookLock::Result::kBusy)
      << "not even read while the run goes on";

  // The second session is in the same process and is refused all the same, so the hold belongs to
  // the open session and not to the process.
  QuietOptions second(dir);
  second.options.busy_wait_ms = 0;
  std::string error;
  EXPECT_EQ(platform::Session::Open(second.options, &error), nullptr);
  EXPECT_NE(error.find("busy"), std::string::npos) << error;
  EXPECT_NE(error.find(dir), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";

  // The child runs while its parent waits for it, on the notebook its parent holds, through
  // the lock's descriptor the parent hands down; a child without it waits as any run does.
  QuietOptions child(dir);
  child.options.child = true;
  child.options.busy_wait_ms = 0;
  EXPECT_EQ(platform::Session::Open(child.options, &error), nullptr);
  EXPECT_NE(error.find("busy"), std::string::npos) << error;
  const std::string handed = "KESTRAVO_NOTEBOOK_LOCK=";
  // Entries have the form NAME=value. The text after the prefix is the descriptor's number, usable
  // directly here because both sessions live in one process.
  for (const std::string& entry : session->ChildEnvironment())
    if (entry.rfind(handed, 0) == 0)
      child.options.machine.inherited_lock_fd = std::stoi(entry.substr(handed.size()));
  // Relies on the field being negative by default, so a missing entry in the parent's environment
  // stops the test here.
  ASSERT_GE(child.options.machine.inherited_lock_fd, 0) << "no lock handed down";
  auto child_session = platform::Session::Open(child.options, &error);
  ASSERT_NE(child_session, nullptr) << error;
  EXPECT_EQ(child_session->Finish(0), 0);
  // The child used the parent's own lock, so its Finish must not release it. If it did, another
  // run could slip in before the parent has read the notebook back.
  EXPECT_EQ(probe.Take(dir, sim::NotebookLock::Mode::kShared, 0, nullptr),
            sim::NotebookLock::Result::kBusy)
      << "the parent holds it still";

  // The session object still exists at the probe below, so it is Finish that lets go and not the
  // destructor. The exclusive mode then proves that no hold of any kind is left, the child's
  // included.
  EXPECT_EQ(session->Finish(0), 0);
  EXPECT_EQ(probe.Take(dir, sim::NotebookLock::Mode::kExclusive, 0, nullptr),
            sim::NotebookLock::Result::kHeld)
      << "let go when the run ends";
}

TEST(SessionLock, TheDefaultNotebookIsHeldFromItsFirstRun) {
  TempDirectory temp;
  QuietOptions quiet(temp.Path() + "/state/kestravo/notebook", /*default_notebook=*/true);
  std::string error;
  auto session = platform::Session::Open(quiet.options, &error);
  ASSERT_NE(session, nullptr) << error;
  // The directory did not exist before this Open, so the hold has to be taken in the same call
  // that makes the notebook.
  sim::NotebookLock probe;
  EXPECT_EQ(probe.Take(quiet.options.machine.notebook_dir, sim::NotebookLock::Mode::kShared, 0,
                       nullptr),
            sim::NotebookLock::Result::kBusy);
}

// The ends of a run by signal happen in a process of their own.
using SessionDeathTest = testing::Test;

TEST(SessionDeathTest, ASignalOutsideAWindowEndsTheRunSaved) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  // The block runs in a process of its own, so a failed check inside it can be told only by an
  // exit code: 99 when the session did not open, 98 when the run went on past the signal. The
  // expected code is 128 + 15 = 143. Since std::exit does not destroy the block's locals, what is
  // saved must come from the signal's own path.
  EXPECT_EXIT(
      {
        QuietOptions quiet(dir);
        auto session = platform::Session::Open(quiet.options, nullptr);
        if (!session) std::exit(99);
        session->Video().WriteCharAttr('S', 0x4F);
        platform::SignalWatch::Record(SIGTERM);
        session->Delay().Wait(5);  // the next tick ends it
        std::exit(98);
      },
      testing::ExitedWithCode(128 + SIGTERM), "");
  auto reopened = sim::Notebook::Open(dir, true, nullptr);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Page().At(0, 0).character, 'S') << "saved on the way out";
  // The 5 ms wait that noticed the signal is counted in full, 5000 microseconds, in the saved
  // clock.
  EXPECT_EQ(reopened->Clock().NowUs(), 5000u);
}

TEST(SessionDeathTest, ASignalInsideAWindowLetsTheRunFinish) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  // Between Hold and Release the signal is only remembered: the 100 ms wait must pass, and 97
  // reports a signal that was lost instead of kept pending. After Release the long wait must pass
  // too, so a signal that came inside the window no longer cuts the run short and its own result,
  // 42, is what comes out.
  EXPECT_EXIT(
      {
        QuietOptions quiet(dir);
        auto session = platform::Session::Open(quiet.options, nullptr);
        if (!session) std::exit(99);
        session->Signals().Hold(SignalGate::HeldWork::kWriting);
        platform::SignalWatch::Record(SIGINT);
        session->Delay().Wait(100);
        if (!session->Signals().Pending()) std::exit(97);
        session->Signals().Release();
        session->Delay().Wait(5000);  // the common ending's pause
        std::exit(session->Finish(42));
      },
      testing::ExitedWithCode(42), "");
}

TEST(SessionDeathTest, ASignalEndingTheRunDropsTheKeysItLeftUnread) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  QueueKeys(dir, {kKeyY, kKeyY});
  // The first Y is read and the second left over when the signal arrives. The way out through a
  // signal must drop it just as Finish does. 97 means the queued key never reached the session,
  // and 128 + 2 = 130 is the expected end.
  EXPECT_EXIT(
      {
        QuietOptions quiet(dir);
        quiet.options.drop_unread_keys = true;
        auto session = platform::Session::Open(quiet.options, nullptr);
        if (!session) std::exit(99);
        if (session->Keys().ReadKey() != kKeyY) std::exit(97);
        platform::SignalWatch::Record(SIGINT);
        session->Delay().Wait(5);
        std::exit(98);
      },
      testing::ExitedWithCode(128 + SIGINT), "");
  EXPECT_EQ(QueuedKeys(dir), std::deque<uint16_t>{});
}

TEST(SessionDeathTest, ASignalWhileAPromptWaitsGivesTheTerminalBack) {
  test_support::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  const termios before = terminal.Mode();
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  // The process inside the block works on the same pseudo terminal, so the mode it leaves behind
  // can be read here afterwards. 96 means the session never took the terminal, in which case
  // finding the old mode again would prove nothing.
  EXPECT_EXIT(
      {
        QuietOptions quiet(dir);
        quiet.options.key_terminal_fd = terminal.Slave();
        auto session = platform::Session::Open(quiet.options, nullptr);
        if (!session) std::exit(99);
        if (terminal.Canonical()) std::exit(96);
        platform::SignalWatch::Record(SIGTERM);
        // A byte that is no key: the wait reads it, looks at signals and ends the run.
        terminal.Type("\xc3");
        (void)session->Keys().ReadKey();
        std::exit(98);
      },
      testing::ExitedWithCode(128 + SIGTERM), "");
  const termios after = terminal.Mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  std::vector<std::string> ops = TraceOps(dir);
  ASSERT_FALSE(ops.empty()) << "saved on the way out";
  // The options name no program here, so the begin line carries the default, KESTRAVO.
  EXPECT_EQ(ops.front(), "begin KESTRAVO");
}

// ---- the child program ----

TEST(ChildRunner, ProgramNames) {
  EXPECT_EQ(platform::LinuxProgramName("PORTMUTE.EXE"), "portmute");
  EXPECT_EQ(platform::LinuxProgramName("portmute.exe"), "portmute");
  EXPECT_EQ(platform::LinuxProgramName("TOOL"), "tool");
  // The directory of the running program, wherever it was started from.
  EXPECT_EQ(platform::OwnProgramDir(), fs::canonical("/proc/self/exe").parent_path().string());
}

// The result tells three ends apart: -1 when the program never started, its own code when it
// exited, and 128 plus the signal's number when a signal ended it, here 128 + 15 = 143 for the
// script that kills itself.
TEST(ChildRunner, ExitCodesAndProgramsThatCannotStart) {
  TempDirectory temp;
  EXPECT_EQ(platform::RunChildProgram(temp.Path() + "/missing", {}), -1);
  EXPECT_EQ(platform::RunChildProgram("relative/program", {}), -1) << "no PATH search";
  std::string not_executable = temp.WriteFile("plain", {'#', '!'});
  EXPECT_EQ(platform::RunChildProgram(not_executable, {}), -1);
  WriteExecutable(temp.Path() + "/seven", "#!/bin/sh\nexit 7\n");
  EXPECT_EQ(platform::RunChildProgram(temp.Path() + "/seven", {}), 7);
  WriteExecutable(temp.Path() + "/killed", "#!/bin/sh\nkill -TERM $$\n");
  EXPECT_EQ(platform::RunChildProgram(temp.Path() + "/killed", {}), 128 + SIGTERM);
}

// A stand-in for portmute: it reports what it was given and where it runs, changes the
// notebook's saved clock as a real child's run would, adds a trace line, and exits 7.
constexpr const char* kFakeChild = R"(#!/bin/sh
out="$KESTRAVO_MACHINE/child.txt"
echo "machine=$KESTRAVO_MACHINE" > "$out"
echo "child=$KESTRAVO_CHILD" >> "$out"
echo "args=$#" >> "$out"
echo "pid=$$" >> "$out"
read -r stat < /proc/self/stat
echo "stat=$stat" >> "$out"
grep -o '"virtual_us": [0-9]*' "$KESTRAVO_MACHINE/state.json" >> "$out"
echo "5 child line" >> "$KESTRAVO_MACHINE/trace.log"
sed -i 's/"virtual_us": [0-9]*/"virtual_us": 777777/' "$KESTRAVO_MACHINE/state.json"
exit 7
)";

// Gives the rest of the first line that starts with name, so "child=1" asked for "child=" gives
// "1". A missing line gives a text that names it, which then shows up in the failed comparison.
std::string Field(const std::string& text, const std::string& name) {
  for (const std::string& line : Lines(text))
    if (line.rfind(name, 0) == 0) return line.substr(name.size());
  return "<" + name + " missing>";
}

TEST(SessionChild, RunsBesideTheProgramWithTheNotebookSavedAndReadBack) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  fs::create_directory(temp.Path() + "/bin");
  // The name must be the one LinuxProgramName makes of PORTMUTE.EXE, or the session would find
  // nothing to run.
  WriteExecutable(temp.Path() + "/bin/portmute", kFakeChild);
  QuietOptions quiet(dir);
  quiet.options.program_dir = temp.Path() + "/bin";
  // The test's own environment already holds the variable with another value. The child must see
  // "1", so the session's entry has to replace the inherited one and not just stand beside it.
  test_support::ScopedEnv inherited("KESTRAVO_CHILD", "0");
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  // Moves the clock to 3000 in memory only. The child finds that number in state.json only if the
  // session saves before starting it.
  session->Delay().Wait(3);

  EXPECT_EQ(session->Dos().RunProgram("PORTMUTE.EXE"), 7);

  std::string report = ReadText(dir + "/child.txt");
  EXPECT_EQ(Field(report, "machine="), fs::absolute(dir).string());
  EXPECT_EQ(Field(report, "child="), "1");
  EXPECT_EQ(Field(report, "args="), "0");
  EXPECT_EQ(Field(report, "\"virtual_us\": "), "3000") << "saved before the child ran";
  // /proc/PID/stat: "pid (comm) state ppid pgrp ..."
  std::string stat = Field(report, "stat=");
  // The name in parentheses may itself hold spaces or parentheses, so the fields are counted from
  // the last ')'. From "41 (sh) S 40 41" this reads state S, parent 40 and group 41.
  std::istringstream after_comm(stat.substr(stat.rfind(')') + 1));
  std::string state, ppid, pgrp;
  after_comm >> state >> ppid >> pgrp;
  // A group number equal to the child's own pid makes the child the leader of a new group, apart
  // from the one the tests run in.
  EXPECT_EQ(pgrp, Field(report, "pid=")) << "a process group of its own";
  EXPECT_NE(pgrp, std::to_string(getpgrp()));

  // The script wrote this value into the saved state. A session that kept its own clock would
  // still say 3000, and would overwrite the child's changes at its next save.
  EXPECT_EQ(session->Notebook().Clock().NowUs(), 777777u) << "read back after the child";
  EXPECT_EQ(session->Finish(0), 0);
  std::vector<std::string> lines = Lines(ReadText(dir + "/trace.log"));
  // The order shows the handover: the exec line is in the file before the child adds its own, and
  // the session then continues behind it without overwriting it. The exit line carries the clock
  // read back from the child, 777777.
  std::vector<std::string> expected = {"0 begin KESTRAVO", "3000 exec PORTMUTE.EXE",
                                       "5 child line", "777777 exit 7"};
  EXPECT_EQ(lines, expected);
}

TEST(SessionChild, AMissingChildReturnsMinusOneAndTheRunGoesOn) {
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  QuietOptions quiet(dir);
  quiet.options.program_dir = temp.Path();  // no portmute here
  auto session = platform::Session::Open(quiet.options, nullptr);
  ASSERT_NE(session, nullptr);
  session->Video().WriteCharAttr('K', 0x07);
  // The failed start is reported to the caller as -1 and is no reason to end the run. The checks
  // below show that the page and the clock carry on from where they were.
  EXPECT_EQ(session->Dos().RunProgram("PORTMUTE.EXE"), -1);
  session->Delay().Wait(2);
  EXPECT_EQ(session->Notebook().Page().At(0, 0).character, 'K') << "its own state kept";
  EXPECT_EQ(session->Notebook().Clock().NowUs(), 2000u);
  EXPECT_EQ(session->Finish(0), 0);
  // The write of 'K' is traced with its character, 0x4b, and its attribute, 07. The failed start
  // still leaves both an exec line and an exit line.
  std::vector<std::string> expected = {"begin KESTRAVO", "int10 09 4b 07", "exec PORTMUTE.EXE",
                                       "exit -1"};
  EXPECT_EQ(TraceOps(dir), expected);
}

// ---- the built programs ----

struct ProgramRun {
  // Stays -1 when the shell did not end normally, a value no test expects of a program.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command line through the shell with its output in files (so not a terminal) and
// its input from input (an empty file in temp when none is given).
ProgramRun RunCommand(const TempDirectory& temp, const std::string& command,
                      const std::string& input = "") {
  // Every call in one temp directory uses the same two files, so the results are read into the
  // struct before the next command overwrites them.
  std::string out = temp.Path() + "/stdout", err = temp.Path() + "/stderr";
  const std::string in = input.empty() ? test_support::EmptyInput(temp.Path()) : input;
  // The command and the paths go into the shell's line unquoted, so they must hold no spaces or
  // shell characters. Variable settings at the front of the command apply to that one program
  // only.
  int raw = std::system((command + " >" + out + " 2>" + err + " <" + in).c_str());
  ProgramRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

// An empty string means the program is not there or can't be run. The tests then skip themselves,
// so this file can also be run without the programs built.
std::string Program(const char* name) {
  std::string path = std::string(KESTRAVO_BIN_DIR) + "/" + name;
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

TEST(Programs, UnusableNotebooksEndWithStatusThree) {
  std::string kestravo = Program("kestravo"), portmute = Program("portmute");
  if (kestravo.empty() || portmute.empty()) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  std::string file = temp.WriteFile("plain-file", {0x5A});
  // Four ways to an unusable notebook: a plain file named to each of the two programs, a named
  // directory that does not exist, and a state directory that is really a plain file. The last two
  // clear KESTRAVO_MACHINE so that a value set outside can't decide instead.
  for (const std::string& command :
       {"KESTRAVO_MACHINE=" + file + " " + portmute, "KESTRAVO_MACHINE=" + file + " " + kestravo,
        "KESTRAVO_MACHINE= " + kestravo + " --machine " + temp.Path() + "/none img.bin",
        "KESTRAVO_MACHINE= XDG_STATE_HOME=" + file + " " + kestravo}) {
    SCOPED_TRACE(command);
    ProgramRun run = RunCommand(temp, command);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    // Exactly one line break: the message is a single, finished line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST(Programs, PortmuteAloneAndAsTheChild) {
  std::string portmute = Program("portmute");
  if (portmute.empty()) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  // KESTRAVO_CHILD is cleared here in case it is set where the tests run, since it would silence
  // the page this part looks for.
  ProgramRun alone = RunCommand(temp, "KESTRAVO_CHILD= KESTRAVO_MACHINE=" + dir + " " + portmute);
  EXPECT_EQ(alone.status, 0) << alone.err;
  std::vector<std::string> page = Lines(alone.out);
  ASSERT_EQ(page.size(), 13u) << alone.out;  // down to its message row
  EXPECT_EQ(page[12].rfind("   Disable USB Port", 0), 0u) << page[12];
  ProgramRun child = RunCommand(temp, "KESTRAVO_CHILD=1 KESTRAVO_MACHINE=" + dir + " " + portmute);
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "") << "the child's output is the page, which the parent shows";
}

TEST(Programs, KestravoPrintsTheFinalPageWhenNotOnATerminal) {
  std::string kestravo = Program("kestravo");
  if (kestravo.empty()) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  // No file argument: the usage box.
  ProgramRun run = RunCommand(temp, "KESTRAVO_MACHINE= " + kestravo + " --machine " + dir + " --fast");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 10u) << run.out;  // the box's ten rows, no blank rows after
  EXPECT_NE(run.out.find("\u2550"), std::string::npos) << "box lines as Unicode: " << run.out;
  std::vector<std::string> ops = TraceOps(dir);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), "begin KESTRAVO");
}

TEST(Programs, AFlashRunsPortmuteOnceAndShowsTheOutcome) {
  std::string kestravo = Program("kestravo");
  if (kestravo.empty() || Program("portmute").empty()) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir);
  // Markers that match the default notebook's identity.
  std::vector<uint8_t> image = test_support::FilledImage(65536);
  test_support::PutText(image, 0x1000, "VER:02.16$");
  // The project is taken from the default profile and not written out, so the image keeps matching
  // the notebook if that default changes. A different project would bring up a prompt.
  test_support::PutText(image, 0x2000, "PRJ:" + sim::Profile{}.project + "$");
  test_support::PutText(image, 0x3000, "QV6342");
  std::string file = temp.WriteFile("ec.bin", image);

  ProgramRun run = RunCommand(temp, "KESTRAVO_MACHINE=" + dir + " " + kestravo + " " + file);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Flash Completely !"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("System auto shutdown......"), std::string::npos) << run.out;

  // Only the program starts and the child's run, in the order they happened.
  std::vector<std::string> runs;
  std::ifstream trace(dir + "/trace.log");
  // Both programs write to this one trace. Keeping only their starts and ends gives a list that is
  // exact: a second run of portmute, or a begin before its exec, would change it.
  for (std::string line; std::getline(trace, line);) {
    std::string op = line.substr(line.find(' ') + 1);
    if (op.rfind("begin ", 0) == 0 || op.rfind("exec ", 0) == 0 || op.rfind("exit ", 0) == 0)
      runs.push_back(op);
  }
  std::vector<std::string> expected = {"begin KESTRAVO", "exec PORTMUTE.EXE", "begin PORTMUTE",
                                       "exit 0"};
  EXPECT_EQ(runs, expected);
  std::string flashed = ReadText(dir + "/flash.bin");
  // Compared inside EXPECT_TRUE so that a failure does not print two images of 65536 bytes each.
  EXPECT_TRUE(flashed == std::string(image.begin(), image.end())) << "the flash holds the image";
}

// An image whose project differs from the default notebook's: one prompt before it flashes.
std::string OtherProjectImage(const TempDirectory& temp, const std::string& name, uint8_t fill,
                              const std::string& project = "K204V") {
  // The fill byte makes two images differ throughout, so the flash shows which of them it holds.
  // The project decides whether a prompt comes up, as it is compared with the one the notebook has
  // at that time.
  std::vector<uint8_t> image = test_support::FilledImage(65536, fill);
  test_support::PutText(image, 0x1000, "VER:02.17$");
  test_support::PutText(image, 0x2000, "PRJ:" + project + "$");
  test_support::PutText(image, 0x3000, "QV6342");
  return temp.WriteFile(name, image);
}

TEST(Programs, AKeyLeftQueuedDoesNotAnswerTheNextRun) {
  std::string kestravo = Program("kestravo");
  if (kestravo.empty() || Program("portmute").empty()) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir, /*trace=*/false);
  // The first run needs one Y for its one prompt. The second Y is the one that must not reach the
  // next run.
  QueueKeys(dir, {kKeyY, kKeyY});
  std::string first = OtherProjectImage(temp, "first.bin", 0xA5);
  // The EC runs the first image once it is flashed: the second differs from that too.
  std::string second = OtherProjectImage(temp, "second.bin", 0x5A, "K205V");

  ProgramRun accepted = RunCommand(temp, "KESTRAVO_MACHINE=" + dir + " " + kestravo + " " + first);
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  EXPECT_EQ(QueuedKeys(dir), std::deque<uint16_t>{});

  ProgramRun asked = RunCommand(temp, "KESTRAVO_MACHINE=" + dir + " " + kestravo + " " + second);
  // Had the second Y stayed queued, it would have accepted this image and the status would be 0.
  EXPECT_EQ(asked.status, 2) << "declined with Escape, nobody at a terminal: " << asked.out;
  EXPECT_TRUE(ReadText(dir + "/flash.bin") == ReadText(first)) << "the second image not flashed";
}

TEST(Programs, PortmuteLeavesTheQueueForKestravo) {
  std::string portmute = Program("portmute");
  if (portmute.empty()) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir, /*trace=*/false);
  // Queued once for both runs below, so the key must survive the run alone as well as the run as a
  // child.
  QueueKeys(dir, {kKeyY});
  for (const char* child : {"", "1"}) {
    SCOPED_TRACE(*child ? "as the child" : "alone");
    ProgramRun run = RunCommand(
        temp, std::string("KESTRAVO_CHILD=") + child + " KESTRAVO_MACHINE=" + dir + " " + portmute);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(QueuedKeys(dir), std::deque<uint16_t>{kKeyY});
  }
}

TEST(Programs, APersonAtTheTerminalAnswersThoughTheOutputIsPiped) {
  std::string kestravo = Program("kestravo");
  if (kestravo.empty() || Program("portmute").empty()) GTEST_SKIP() << "programs not built";
  test_support::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  const termios before = terminal.Mode();
  TempDirectory temp;
  std::string dir = temp.Path() + "/nb";
  MakeNotebook(dir, /*trace=*/false);
  std::string image = OtherProjectImage(temp, "other.bin", 0xA5);

  terminal.Type("y");  // typed ahead: kept by the terminal until the run reads it
  // The terminal is the program's standard input while its output goes to files. The queue is
  // empty, so the 'y' that accepts the image can only come from the terminal.
  ProgramRun run = RunCommand(temp, "KESTRAVO_MACHINE=" + dir + " " + kestravo + " " + image,
                              terminal.SlavePath());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Flash Completely !"), std::string::npos) << run.out;
  EXPECT_EQ(terminal.Mode().c_lflag, before.c_lflag) << "the terminal's mode put back";
}

}  // namespace
