#include "platform/terminal_display.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "platform/terminal_type.h"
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

std::string PageText(const TextPage& page, bool trailing_rows) {
  std::string text;
  size_t carried = 0;  // length of text up to the last row that carries something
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
    if (kept != 0) carried = text.size();
  }
  if (!trailing_rows) text.resize(carried == 0 ? 1 : carried);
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

namespace {

std::string SizeText(int columns, int rows) {
  return std::to_string(columns) + " x " + std::to_string(rows);
}

}  // namespace

bool TerminalDisplay::Start() {
  if (screen_ != nullptr) return true;
  off_.clear();
  std::setlocale(LC_ALL, "");
  // Numbers are written the way the programs were, whatever the user's locale says.
  std::setlocale(LC_NUMERIC, "C");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row != 0 &&
      (size.ws_row < kMinRows || size.ws_col < TextPage::kColumns)) {
    off_ = "the terminal is " + SizeText(size.ws_col, size.ws_row) + ", smaller than " +
           SizeText(TextPage::kColumns, kMinRows);
    return false;
  }
  off_ = TerminalTypeUnfit();
  if (!off_.empty()) return false;
  // The mode curses finds, which it puts back itself at Stop and a crash puts back without it.
  termios shell_mode{};
  const bool have_shell_mode = tcgetattr(STDOUT_FILENO, &shell_mode) == 0;
  screen_ = newterm(nullptr, stdout, stdin);
  if (screen_ == nullptr) {
    off_ = "curses cannot drive the terminal";
    return false;
  }
  set_term(screen_);
  // A terminal that says nothing of its size has the one its entry gives.
  if (LINES < kMinRows || COLS < TextPage::kColumns) {
    const int lines = LINES;
    const int columns = COLS;
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
    off_ = "the terminal is " + SizeText(columns, lines) + ", smaller than " +
           SizeText(TextPage::kColumns, kMinRows);
    return false;
  }
  fewest_rows_ = TextPage::kRows;
  rows_left_out_held_ = narrow_ = false;
  kept_lines_.clear();
  kept_partial_.clear();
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
  KeepStandardError();
  return true;
}

void TerminalDisplay::KeepStandardError() {
  if (!isatty(STDERR_FILENO)) return;
  std::fflush(stderr);
  kept_fd_ = memfd_create("kestravo-standard-error", MFD_CLOEXEC);
  if (kept_fd_ < 0) return;
  saved_stderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_stderr_ < 0 || dup2(kept_fd_, STDERR_FILENO) < 0) {
    if (saved_stderr_ >= 0) ::close(saved_stderr_);
    ::close(kept_fd_);
    saved_stderr_ = kept_fd_ = -1;
    return;
  }
  kept_read_ = 0;
}

void TerminalDisplay::ReleaseStandardError() {
  if (saved_stderr_ < 0) return;
  std::fflush(stderr);
  (void)dup2(saved_stderr_, STDERR_FILENO);
  ::close(saved_stderr_);
  saved_stderr_ = -1;
  // What was kept goes out now, below the shell's prompt and into the scrollback.
  char bytes[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(kept_fd_, bytes, sizeof bytes, at);
    if (got <= 0) break;
    at += got;
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(STDERR_FILENO, bytes + written, static_cast<size_t>(got - written));
      if (put <= 0) break;
      written += put;
    }
  }
  ::close(kept_fd_);
  kept_fd_ = -1;
}

void TerminalDisplay::DrawKeptLines() {
  if (kept_fd_ < 0) return;
  std::fflush(stderr);
  char bytes[1024];
  for (;;) {
    const ssize_t got = ::pread(kept_fd_, bytes, sizeof bytes, kept_read_);
    if (got <= 0) break;
    kept_read_ += got;
    for (ssize_t i = 0; i < got; ++i) {
      if (bytes[i] == '\n') {
        // A line longer than the terminal is wide goes on as many rows as it needs, cut
        // between characters.
        const size_t width = COLS > 0 ? static_cast<size_t>(COLS) : 80u;
        std::string_view rest = kept_partial_;
        do {
          size_t cut = rest.size() <= width ? rest.size() : width;
          while (cut > 0 && cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80)
            --cut;
          if (cut == 0) cut = rest.size();
          kept_lines_.emplace_back(rest.substr(0, cut));
          rest.remove_prefix(cut);
        } while (!rest.empty());
        kept_partial_.clear();
      } else if (bytes[i] != '\r') {
        kept_partial_ += bytes[i];
      }
    }
  }
  // The page's rows are 0-24; the rows below them are the display's own, the last lines
  // kept shown there in the terminal's own colours.
  const int room = LINES - TextPage::kRows;
  if (room <= 0) return;
  while (kept_lines_.size() > static_cast<size_t>(room)) kept_lines_.erase(kept_lines_.begin());
  for (int i = 0; i < room; ++i) {
    move(TextPage::kRows + i, 0);
    clrtoeol();
    if (static_cast<size_t>(i) < kept_lines_.size())
      addnstr(kept_lines_[static_cast<size_t>(i)].c_str(), COLS);
  }
}

void TerminalDisplay::FollowSize() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
    return;
  if (size.ws_row == LINES && size.ws_col == COLS) return;
  resize_term(size.ws_row, size.ws_col);
  clearok(curscr, TRUE);
}

void TerminalDisplay::Stop() {
  if (screen_ == nullptr) return;
  endwin();
  rescue_.Disarm();
  delscreen(screen_);
  screen_ = nullptr;
  if (g_active == this) g_active = nullptr;
  std::fflush(stdout);
  ReleaseStandardError();
  if (fewest_rows_ < TextPage::kRows) {
    const std::string left_out =
        fewest_rows_ == TextPage::kRows - 1
            ? "the page's 25th row was"
            : "the page's rows " + std::to_string(fewest_rows_ + 1) + " to 25 were";
    std::fprintf(stderr, "%s: the terminal had %d rows: %s left out (%s)\n", program_.c_str(),
                 fewest_rows_, left_out.c_str(),
                 rows_left_out_held_ ? "not blank" : "blank");
  }
  if (narrow_) {
    std::fprintf(stderr, "%s: the terminal was narrower than 80 columns for a while: the page "
                         "was cut at its right\n",
                 program_.c_str());
  }
}

void TerminalDisplay::Invalidate() {
  if (screen_ != nullptr) clearok(curscr, TRUE);
}

void TerminalDisplay::Note(const std::string& line) {
  // While the screen holds the terminal, standard error is kept and shown below the page.
  std::fprintf(stderr, "%s\n", line.c_str());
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
  FollowSize();
  int rows = LINES < TextPage::kRows ? LINES : TextPage::kRows;
  int columns = COLS < TextPage::kColumns ? COLS : TextPage::kColumns;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column) DrawCell(column, row, page.At(column, row));
  if (rows < fewest_rows_) fewest_rows_ = rows;
  for (int row = rows; row < TextPage::kRows; ++row)
    for (int column = 0; column < TextPage::kColumns; ++column)
      if (sim::Cp437ToUnicode(page.At(column, row).character) != U' ') rows_left_out_held_ = true;
  if (columns < TextPage::kColumns) narrow_ = true;
  DrawKeptLines();
  int visibility = page.CursorHidden() ? 0 : 1;
  if (page.cursor_row >= rows || page.cursor_column >= columns) visibility = 0;
  if (visibility != cursor_visibility_) {
    curs_set(visibility);
    cursor_visibility_ = visibility;
  }
  if (page.cursor_row < rows && page.cursor_column < columns)
    move(page.cursor_row, page.cursor_column);
  refresh();
}

}  // namespace platform
