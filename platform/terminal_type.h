#pragma once
#include <string>

namespace platform {

// Why the terminal on standard output cannot carry the live screen, from $TERM and its
// terminfo entry: "TERM is not set", an unknown type, or one that cannot move the cursor
// (dumb, a hard-copy terminal). Empty when it can. Looked at before curses takes the
// terminal over, so that a terminal unfit for the screen is never switched to it and back.
std::string TerminalTypeUnfit();

}  // namespace platform
