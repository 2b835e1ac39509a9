#include "platform/terminal_type.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

std::string TerminalTypeUnfit() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return "TERM is not set";
  const std::string type = std::string("the terminal type \"") + term + "\"";
  int found = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &found) != OK) return type + " is unknown here (no terminfo entry)";
  const char* cup_bytes = tigetstr("cup");
  const bool can_move = cup_bytes != nullptr && cup_bytes != reinterpret_cast<char*>(-1);
  const bool paper_only = tigetflag("hc") > 0 || tigetflag("gn") > 0;
  // The entry was read only to be looked at: curses reads its own when it starts.
  (void)del_curterm(cur_term);
  if (!can_move || paper_only) return type + " cannot move the cursor";
  return "";
}

}  // namespace platform
