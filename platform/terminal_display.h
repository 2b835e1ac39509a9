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
// output is not a terminal, so that `kestravo IMG | cat` shows the outcome.
std::string PageText(const TextPage& page);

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

  // False when the terminal cannot be driven (no terminfo entry for $TERM).
  bool Start();
  void Stop();
  bool Active() const { return screen_ != nullptr; }
  // After a Start that found the terminal smaller than 80 x 25: its size ("60 x 20").
  const std::string& TooSmall() const { return too_small_; }

  // Draws the page: every cell, then the cursor at the page cursor, shown or hidden as the
  // page's cursor shape says.
  void Show(const TextPage& page);
  // Forgets what the terminal shows (after a resize), so that the next Show draws it all.
  void Invalidate();
  // A line for the person at the terminal while the screen holds it, where standard error
  // cannot be seen: shown on the terminal's row below the page when it has one (from the
  // next Show on), and written to standard error once Stop has given the terminal back.
  void Note(const std::string& line);

 private:
  void DrawCell(int column, int row, const TextPage::Cell& cell);

  ::screen* screen_ = nullptr;
  TerminalRescue rescue_;
  std::vector<std::string> notes_;
  std::string too_small_;
  ColourPlan plan_;
  bool utf8_ = false;
  int cursor_visibility_ = -1;
};

}  // namespace platform
