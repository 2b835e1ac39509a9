// The live screen on terminals of the sizes and types people have: kestravo run on a
// pseudo-terminal as its standard streams, and the display driven directly for resizes.
#include <curses.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text_page.h"
#include "platform/terminal_display.h"
#include "tests/support/image_files.h"
#include "tests/support/run_recorder.h"
#include "tests/support/pseudo_terminal.h"

namespace {

using test_support::PseudoTerminal;

const std::string kBin = KESTRAVO_BIN_DIR;
constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";  // xterm's smcup
constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";  // xterm's rmcup

bool Built() { return ::access((kBin + "/kestravo").c_str(), X_OK) == 0; }

struct Shown {
  int status = -1;
  std::string bytes;  // everything the terminal received, standard output and error alike
  // What came before the screen was left, and after; all of it in before when it never was.
  std::string Before() const { return bytes.substr(0, bytes.find(kLeaveAlternateScreen)); }
  std::string After() const {
    const size_t at = bytes.find(kLeaveAlternateScreen);
    return at == std::string::npos ? "" : bytes.substr(at + kLeaveAlternateScreen.size());
  }
  bool Entered() const { return bytes.find(kEnterAlternateScreen) != std::string::npos; }
};

// kestravo --fast on a terminal of the given size and type (nullptr: TERM unset), the
// terminal its standard input, output and error.
Shown RunOnTerminal(unsigned short columns, unsigned short rows, const char* term,
                    const std::vector<std::string>& args, const char* no_color = nullptr) {
  test_support::TempDirectory temp;
  const std::string nb = temp.Path() + "/nb";
  const std::string make = kBin + "/kestravo-sim new " + nb + " >" + temp.Path() + "/new.out 2>&1";
  Shown shown;
  if (std::system(make.c_str()) != 0) return shown;
  temp.WriteFile("img.bin", test_support::MarkedImage(65536));
  test_support::Markers other;
  other.project = "OTHER";
  temp.WriteFile("other.bin", test_support::MarkedImage(65536, other));
  PseudoTerminal terminal;
  if (!terminal.Opened()) return shown;
  terminal.SetSize(columns, rows);
  std::vector<std::string> argv = {kBin + "/kestravo", "--fast", "--machine", nb};
  for (const std::string& arg : args) argv.push_back(arg[0] == '-' ? arg : temp.Path() + "/" + arg);
  const pid_t child = ::fork();
  if (child < 0) return shown;
  if (child == 0) {
    if (!terminal.BecomeControllingTerminal(true)) ::_exit(90);
    if (term != nullptr) ::setenv("TERM", term, 1); else ::unsetenv("TERM");
    if (no_color != nullptr) ::setenv("NO_COLOR", no_color, 1); else ::unsetenv("NO_COLOR");
    ::setenv("LANG", "C.UTF-8", 1);
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) shown.bytes += terminal.Shown();
  shown.bytes += terminal.Shown();
  shown.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

// The live screen on every terminal of at least 80 x 24; the 25th row left out on 24 rows,
// and said at the end. Smaller ones get the plain output and the reason. The final page
// printed at the end stops at its last row that carries something.
TEST(LiveScreen, TakesEveryTerminalOfAtLeast80By24) {
  if (!Built()) GTEST_SKIP() << "programs not built";
  struct Case {
    unsigned short columns, rows;
    bool live;
    const char* note;  // on standard error; nullptr: none
  };
  const Case cases[] = {
      {80, 24, true, "kestravo: the terminal had 24 rows: the page's 25th row was left out (blank)\r\n"},
      {80, 25, true, nullptr},
      {100, 40, true, nullptr},
      {79, 30, false,
       "kestravo: the live screen is off: the terminal is 79 x 30, smaller than 80 x 24: the "
       "plain output instead\r\n"},
      {80, 23, false,
       "kestravo: the live screen is off: the terminal is 80 x 23, smaller than 80 x 24: the "
       "plain output instead\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
    const Shown shown = RunOnTerminal(c.columns, c.rows, "xterm", {"img.bin"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.Entered(), c.live);
    const std::string plain = c.live ? shown.After() : shown.bytes;
    if (c.note != nullptr) {
      EXPECT_NE(plain.find(c.note), std::string::npos) << plain;
    } else {
      EXPECT_EQ(plain.find("kestravo:"), std::string::npos) << plain;
    }
    EXPECT_NE(plain.find("Flash Completely !"), std::string::npos);
    const std::string last_row = "System auto shutdown......\r\n";
    ASSERT_GE(plain.size(), last_row.size());
    EXPECT_EQ(plain.substr(plain.size() - last_row.size()), last_row) << "no blank rows after it";
  }
}

// A terminal whose type cannot carry the screen: the reason, then the plain output, at once.
TEST(LiveScreen, AnUnfitTerminalTypeIsSaidAndGetsThePlainOutput) {
  if (!Built()) GTEST_SKIP() << "programs not built";
  struct Case {
    const char* term;
    const char* reason;
  };
  const Case cases[] = {
      {"dumb", "the terminal type \"dumb\" cannot move the cursor"},
      {"kestravo-no-such-terminal",
       "the terminal type \"kestravo-no-such-terminal\" is unknown here (no terminfo entry)"},
      {nullptr, "TERM is not set"},
      {"", "TERM is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term == nullptr ? "(unset)" : c.term);
    const Shown shown = RunOnTerminal(80, 25, c.term, {"img.bin"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_FALSE(shown.Entered());
    EXPECT_NE(shown.bytes.find(std::string("kestravo: the live screen is off: ") + c.reason +
                               ": the plain output instead\r\n"),
              std::string::npos)
        << shown.bytes;
    EXPECT_NE(shown.bytes.find("Flash Completely !"), std::string::npos);
  }
}

// What the run writes to standard error while the screen holds the terminal never lands on
// the page: it comes after the screen is left, and on the rows below the page while it
// is shown when the terminal has such rows.
TEST(LiveScreen, StandardErrorWaitsForTheScreenToClose) {
  if (!Built()) GTEST_SKIP() << "programs not built";
  const std::string declined = "declined at the prompt: nothing was flashed";
  for (const unsigned short rows : {static_cast<unsigned short>(24), static_cast<unsigned short>(25), static_cast<unsigned short>(40)}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    // The line is longer than 80 columns: the tall terminal is wide enough for it whole.
    const Shown shown = RunOnTerminal(rows == 40 ? 120 : 80, rows, "xterm", {"--no", "other.bin"});
    EXPECT_EQ(shown.status, 2);
    ASSERT_TRUE(shown.Entered());
    EXPECT_NE(shown.After().find("kestravo: the image's project \"OTHER\" differs"),
              std::string::npos)
        << shown.After();
    EXPECT_NE(shown.After().find(declined), std::string::npos);
    // Below the page on the 40-row terminal; nowhere on the shorter ones.
    EXPECT_EQ(shown.Before().find(declined) != std::string::npos, rows == 40);
  }
}

// Whether text holds a select-graphic-rendition sequence: ESC [, digits and semicolons, m.
bool HasGraphicRendition(const std::string& text) {
  for (size_t at = text.find("\x1b["); at != std::string::npos; at = text.find("\x1b[", at + 1)) {
    size_t end = at + 2;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';'))
      ++end;
    if (end < text.size() && text[end] == 'm') return true;
  }
  return false;
}

// NO_COLOR: what the programs add around the page (their notes, the final page as text)
// carries no colour; it never did, and it must not start to.
TEST(LiveScreen, NoColourAroundThePage) {
  if (!Built()) GTEST_SKIP() << "programs not built";
  const Shown shown = RunOnTerminal(80, 24, "xterm-256color", {"--no", "other.bin"}, "1");
  ASSERT_TRUE(shown.Entered());
  const std::string after = shown.After();
  EXPECT_NE(after.find("declined at the prompt"), std::string::npos);
  // Select-graphic-rendition sequences (colours, bold, reverse): none. The terminal's own
  // sequences for leaving the screen (keypad mode, title) may come.
  EXPECT_FALSE(HasGraphicRendition(after)) << after;
}

// A resize while the screen is up is followed at the next refresh, whether or not a key
// read saw it; rows left out on a shorter terminal are said when the screen closes.
TEST(LiveScreen, FollowsAResizeAtTheNextRefresh) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.Opened());
  terminal.SetSize(80, 25);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!terminal.BecomeControllingTerminal(true)) ::_exit(90);
    ::setenv("TERM", "xterm", 1);
    TextPage page;
    page.At(0, 24).character = 'Z';  // something on the 25th row
    platform::TerminalDisplay display;
    if (!display.Start()) ::_exit(91);
    display.Show(page);
    if (LINES != 25) ::_exit(92);
    terminal.SetSize(80, 24);
    display.Show(page);
    if (LINES != 24 || COLS != 80) ::_exit(93);
    terminal.SetSize(120, 50);
    display.Show(page);
    if (LINES != 50 || COLS != 120) ::_exit(94);
    display.Stop();
    ::_exit(0);
  }
  std::string shown;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) shown += terminal.Shown();
  shown += terminal.Shown();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(shown.find("kestravo: the terminal had 24 rows: the page's 25th row was left out "
                       "(not blank)\r\n"),
            std::string::npos)
      << shown;
}

// The final page as text: without its trailing blank rows when asked, whole otherwise.
TEST(PageText, TrailingBlankRowsLeftOutWhenAsked) {
  struct Case {
    std::vector<int> rows_with_text;
    size_t lines_without_trailing;
  };
  const Case cases[] = {{{}, 1}, {{0}, 1}, {{0, 15}, 16}, {{3, 24}, 25}, {{24}, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rows_with_text));
    TextPage page;
    for (int row : c.rows_with_text) page.At(7, row).character = 'x';
    page.At(1, 20).attribute = 0x1E;  // a colour alone carries nothing
    const std::string whole = platform::PageText(page);
    const std::string trimmed = platform::PageText(page, /*trailing_rows=*/false);
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 25);
    EXPECT_EQ(static_cast<size_t>(std::count(trimmed.begin(), trimmed.end(), '\n')),
              c.lines_without_trailing);
    EXPECT_EQ(whole.substr(0, trimmed.size()), trimmed) << "the same rows, fewer of them";
  }
}

}  // namespace
