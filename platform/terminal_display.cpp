#include "platform/terminal_display.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "sim/cp437.h"

namespace platform {

namespace {

// The display that holds the terminal, for the exit handler.
TerminalDisplay* g_active = nullptr;

void RestoreTerminalAtExit() {
  if (g_active != nullptr) g_active->Stop();
}

// What curses writes when it gives the terminal back, from the terminal's own entry:
// attributes and colours reset, the cursor shown, the keypad's local mode, the alternate
// screen left. Read while the screen is set up, for a crash handler that may only write.
std::string LeaveSequence() {
  std::string leave;
  for (const char* capability : {"sgr0", "op", "cnorm", "rmkx", "rmcup"}) {
    const char* bytes = tigetstr(capability);
    if (bytes != nullptr && bytes != reinterpret_cast<char*>(-1)) leave += bytes;
  }
  return leave;
}

// Code page 437 on a terminal whose locale cannot show Unicode: the line-drawing and block
// characters as the terminal's alternate character set, printable ASCII as it is, the rest
// as '?'.
chtype NarrowGlyph(uint8_t byte) {
  if (byte >= 0x20 && byte < 0x7F) return byte;
  switch (byte) {
    case 0x00: return ' ';
    case 0xB3: case 0xBA: return ACS_VLINE;
    case 0xC4: case 0xCD: return ACS_HLINE;
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
    case 0xBF: case 0xBB: case 0xB8: case 0xB7: return ACS_URCORNER;
    case 0xC0: case 0xC8: case 0xD4: case 0xD3: return ACS_LLCORNER;
    case 0xD9: case 0xBC: case 0xBE: case 0xBD: return ACS_LRCORNER;
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
    case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
    case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
    case 0xF9: case 0xFA: case 0xFE: case 0x07: return ACS_BULLET;
    case 0x18: case 0x1E: return ACS_UARROW;
    case 0x19: case 0x1F: return ACS_DARROW;
    case 0x1A: case 0x10: return ACS_RARROW;
    case 0x1B: case 0x11: return ACS_LARROW;
    case 0xF8: return ACS_DEGREE;
    case 0xF1: return ACS_PLMINUS;
    case 0xF2: return ACS_GEQUAL;
    case 0xF3: return ACS_LEQUAL;
    case 0xE3: return ACS_PI;
    case 0x9C: return ACS_STERLING;
    default: return '?';
  }
}

}  // namespace

std::string PageText(const TextPage& page) {
  std::string text;
  for (int row = 0; row < TextPage::kRows; ++row) {
    std::string line;
    size_t kept = 0;  // length of line up to its last non-blank cell
    for (int column = 0; column < TextPage::kColumns; ++column) {
      uint8_t byte = page.At(column, row).character;
      line += sim::Cp437ToUtf8(byte);
      if (sim::Cp437ToUnicode(byte) != U' ') kept = line.size();
    }
    line.resize(kept);
    text += line;
    text += '\n';
  }
  return text;
}

short CursesColour(uint8_t pc_colour) {
  static constexpr short kBase[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                     COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
  return static_cast<short>(kBase[pc_colour & 7] + ((pc_colour & 8) ? 8 : 0));
}

ColourPlan ColourPlan::For(int colors, int pairs) {
  ColourPlan plan;
  if (colors >= 16 && pairs >= 1 + 16 * 8)
    plan.kind = Kind::kSixteen;
  else if (colors >= 8 && pairs >= 8 * 8)
    plan.kind = Kind::kEight;
  else
    plan.kind = Kind::kMono;
  return plan;
}

short ColourPlan::Pair(uint8_t attribute) const {
  int foreground = attribute & 0x0F;
  int background = (attribute >> 4) & 0x07;
  switch (kind) {
    case Kind::kSixteen:
      return static_cast<short>(1 + background * 16 + foreground);
    case Kind::kEight:
      // Numbered so that light grey on black, the page's usual colours, is pair 0: the
      // terminal's default pair, which is the only one an 8 x 8 table has no room for.
      return static_cast<short>(background * 8 + ((foreground & 7) ^ 7));
    case Kind::kMono:
      break;
  }
  return 0;
}

bool ColourPlan::Bold(uint8_t attribute) const {
  return kind != Kind::kSixteen && (attribute & 0x08) != 0;
}

bool ColourPlan::Reverse(uint8_t attribute) const {
  return kind == Kind::kMono && (attribute & 0x70) != 0;
}

TerminalDisplay::~TerminalDisplay() { Stop(); }

bool TerminalDisplay::Start() {
  if (screen_ != nullptr) return true;
  std::setlocale(LC_ALL, "");
  // Numbers are written the way the programs were, whatever the user's locale says.
  std::setlocale(LC_NUMERIC, "C");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  // The size is looked at before curses takes the terminal over, so that a small one is
  // never switched to the alternate screen and back.
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row != 0 &&
      (size.ws_row < TextPage::kRows || size.ws_col < TextPage::kColumns)) {
    too_small_ = std::to_string(size.ws_col) + " x " + std::to_string(size.ws_row);
    return false;
  }
  // The mode curses finds, which it puts back itself at Stop and a crash puts back without it.
  termios shell_mode{};
  const bool have_shell_mode = tcgetattr(STDOUT_FILENO, &shell_mode) == 0;
  screen_ = newterm(nullptr, stdout, stdin);
  if (screen_ == nullptr) return false;
  set_term(screen_);
  // A terminal smaller than the 80 x 25 screen would crop it: the plain output instead.
  if (LINES < TextPage::kRows || COLS < TextPage::kColumns) {
    const int lines = LINES;
    const int columns = COLS;
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
    too_small_ = std::to_string(columns) + " x " + std::to_string(lines);
    return false;
  }
  // cbreak, not raw: Ctrl-C stays the terminal's interrupt and reaches the signal watch.
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  plan_ = ColourPlan{};
  if (has_colors() && start_color() == OK) {
    plan_ = ColourPlan::For(COLORS, COLOR_PAIRS);
    if (plan_.kind == ColourPlan::Kind::kEight) assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    for (int background = 0; background < 8; ++background) {
      for (int foreground = 0; foreground < 16; ++foreground) {
        auto attribute = static_cast<uint8_t>(background << 4 | foreground);
        short pair = plan_.Pair(attribute);
        if (pair == 0) continue;
        short fg = plan_.kind == ColourPlan::Kind::kSixteen
                       ? CursesColour(static_cast<uint8_t>(foreground))
                       : CursesColour(static_cast<uint8_t>(foreground & 7));
        init_pair(pair, fg, CursesColour(static_cast<uint8_t>(background)));
      }
    }
  }
  cursor_visibility_ = -1;
  erase();
  // Without a rescue slot a crash leaves the terminal to the shell's reset, as it always did.
  if (have_shell_mode) (void)rescue_.Arm(STDOUT_FILENO, shell_mode, STDOUT_FILENO, LeaveSequence());
  static bool exit_handler_registered = false;
  if (!exit_handler_registered) {
    std::atexit(RestoreTerminalAtExit);
    exit_handler_registered = true;
  }
  g_active = this;
  return true;
}

void TerminalDisplay::Stop() {
  if (screen_ == nullptr) return;
  endwin();
  rescue_.Disarm();
  delscreen(screen_);
  screen_ = nullptr;
  if (g_active == this) g_active = nullptr;
  std::fflush(stdout);
  for (const std::string& line : notes_) std::fprintf(stderr, "%s\n", line.c_str());
  notes_.clear();
}

void TerminalDisplay::Invalidate() {
  if (screen_ != nullptr) clearok(curscr, TRUE);
}

void TerminalDisplay::Note(const std::string& line) {
  if (screen_ == nullptr) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  notes_.push_back(line);
  // The page's rows are 0-24; a row below them is the display's own and Show leaves it.
  if (LINES > TextPage::kRows) {
    move(TextPage::kRows, 0);
    clrtoeol();
    addnstr(line.c_str(), COLS);
  }
}

void TerminalDisplay::DrawCell(int column, int row, const TextPage::Cell& cell) {
  attr_t attributes = A_NORMAL;
  if (plan_.Bold(cell.attribute)) attributes |= A_BOLD;
  if (plan_.Reverse(cell.attribute)) attributes |= A_REVERSE;
  short pair = plan_.Pair(cell.attribute);
  if (utf8_) {
    wchar_t glyph = static_cast<wchar_t>(sim::Cp437ToUnicode(cell.character));
    if (wcwidth(glyph) != 1) glyph = L'?';
    wchar_t text[2] = {glyph, L'\0'};
    cchar_t drawn;
    setcchar(&drawn, text, attributes, pair, nullptr);
    mvadd_wch(row, column, &drawn);
  } else {
    mvaddch(row, column, NarrowGlyph(cell.character) | attributes | COLOR_PAIR(pair));
  }
}

void TerminalDisplay::Show(const TextPage& page) {
  if (screen_ == nullptr) return;
  int rows = LINES < TextPage::kRows ? LINES : TextPage::kRows;
  int columns = COLS < TextPage::kColumns ? COLS : TextPage::kColumns;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column) DrawCell(column, row, page.At(column, row));
  int visibility = page.CursorHidden() ? 0 : 1;
  if (visibility != cursor_visibility_) {
    curs_set(visibility);
    cursor_visibility_ = visibility;
  }
  if (page.cursor_row < rows && page.cursor_column < columns)
    move(page.cursor_row, page.cursor_column);
  refresh();
}

}  // namespace platform
