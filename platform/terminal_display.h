#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/text_page.h"
#include "platform/signals.h"

struct screen;  // curses' SCREEN

namespace platform {

// The page as 25 lines of UTF-8 text (code page 437 shown as Unicode), each line ended by
// '\n' and without its trailing blanks: what the programs print at the end when their
// output is not a terminal, so that `kestravo IMG | cat` shows the outcome. Without
// trailing_rows the blank rows below the last one that carries something are left out
// (a blank page is then one empty line).
std::string PageText(const TextPage& page, bool trailing_rows = true);


// How the 16 colours of the PC's text attributes (foreground bits 0-3, background bits
// 4-6) are drawn on a terminal that has `colors` colours and `pairs` colour pairs.
struct ColourPlan {
  enum class Kind {
    kSixteen,  // 16 colours: pair 1 + background * 16 + foreground, bright colours as such
    kEight,    // 8 colours: bright foregrounds drawn bold, light grey on black is pair 0
    kMono,     // no colours: bright drawn bold, a coloured background in reverse video
  };
  Kind kind = Kind::kMono;

  static ColourPlan For(int colors, int pairs);
  // The colour pair for attribute (0 in kMono).
  short Pair(uint8_t attribute) const;
  bool Bold(uint8_t attribute) const;
  bool Reverse(uint8_t attribute) const;
};

// The curses colour (COLOR_BLACK ... COLOR_WHITE, +8 for the bright ones) of PC colour
// 0-15, whose order is black, blue, green, cyan, red, magenta, brown, light grey, then the
// same bright.
short CursesColour(uint8_t pc_colour);

// The notebook's text page shown live on the terminal through curses. Start takes the
// terminal over; Stop (also run at process exit, whatever way the process leaves through
// exit) gives it back as it was. A crash signal gives it back too: the alternate screen
// left, the cursor shown and the terminal's mode as Start found it.
class TerminalDisplay {
 public:
  TerminalDisplay() = default;
  ~TerminalDisplay();
  TerminalDisplay(const TerminalDisplay&) = delete;
  TerminalDisplay& operator=(const TerminalDisplay&) = delete;

  // The smallest terminal the page is drawn on: 80 x 24, the usual size of a terminal
  // window, leaves out the page's 25th row.
  static constexpr int kMinRows = TextPage::kRows - 1;

  // False when the terminal cannot be driven: Off() then says why.
  bool Start();
  void Stop();
  bool Active() const { return screen_ != nullptr; }
  // After a Start that failed: why the live screen is off, for the user ("the terminal is
  // 60 x 20, smaller than 80 x 24", "the terminal type \"dumb\" cannot move the cursor").
  const std::string& Off() const { return off_; }
  // How the notes Stop writes to standard error are signed ("kestravo").
  void SetProgramName(std::string name) { program_ = std::move(name); }

  // Draws the page: every cell, then the cursor at the page cursor, shown or hidden as the
  // page's cursor shape says.
  void Show(const TextPage& page);
  // Forgets what the terminal shows (after a resize), so that the next Show draws it all.
  void Invalidate();
  // A line for the person at the terminal while the screen holds it: written to standard
  // error, which the screen keeps (below).
  void Note(const std::string& line);

 private:
  void DrawCell(int column, int row, const TextPage::Cell& cell);
  // Takes the terminal's size again when it changed (a resize seen without a key read).
  void FollowSize();
  // Standard error on the terminal the screen holds would be drawn over at once: while
  // the screen holds it, what is written there is kept (and shown on the rows below the
  // page when the terminal has any), and written out when Stop gives the terminal back.
  void KeepStandardError();
  void ReleaseStandardError();
  void DrawKeptLines();

  ::screen* screen_ = nullptr;
  TerminalRescue rescue_;
  std::string off_;
  std::string program_ = "kestravo";
  ColourPlan plan_;
  bool utf8_ = false;
  int cursor_visibility_ = -1;
  int saved_stderr_ = -1;  // the real standard error while it is kept
  int kept_fd_ = -1;       // where it is kept
  long kept_read_ = 0;     // how much of it the rows below the page have seen
  std::string kept_partial_;  // a kept line not yet ended
  std::vector<std::string> kept_lines_;  // the last kept lines, for the rows below the page
  int fewest_rows_ = TextPage::kRows;  // the fewest of the page's rows drawn at once
  bool rows_left_out_held_ = false;    // ... and the rows left out held something then
  bool narrow_ = false;         // drawn on fewer than 80 columns after a resize
};

}  // namespace platform
