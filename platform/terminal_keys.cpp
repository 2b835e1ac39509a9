#include "platform/terminal_keys.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Scan codes of the US keyboard's character keys, by row; the shifted characters share
// their key's scan code.
struct KeyRow {
  uint8_t first_scan;
  const char* plain;
  const char* shifted;
};
constexpr KeyRow kRows[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
};

constexpr uint16_t Key(uint8_t scan, uint8_t character) {
  return static_cast<uint16_t>(scan << 8 | character);
}

std::optional<uint8_t> ScanOfCharacter(char c) {
  for (const KeyRow& row : kRows) {
    if (const char* at = std::strchr(row.plain, c); at != nullptr)
      return static_cast<uint8_t>(row.first_scan + (at - row.plain));
    if (const char* at = std::strchr(row.shifted, c); at != nullptr)
      return static_cast<uint8_t>(row.first_scan + (at - row.shifted));
  }
  return std::nullopt;
}

struct SpecialKey {
  int curses_key;
  uint16_t bios;
};
constexpr SpecialKey kSpecial[] = {
    {27, Key(0x01, 0x1B)},        // Esc
    {'\r', Key(0x1C, 0x0D)},      // Enter
    {'\n', Key(0x1C, 0x0D)},
    {KEY_ENTER, Key(0x1C, 0x0D)},
    {' ', Key(0x39, 0x20)},
    {'\t', Key(0x0F, 0x09)},
    {KEY_BTAB, Key(0x0F, 0x00)},  // Shift+Tab
    {'\b', Key(0x0E, 0x08)},      // Backspace, as terminals send it either way
    {0x7F, Key(0x0E, 0x08)},
    {KEY_BACKSPACE, Key(0x0E, 0x08)},
    {0x00, Key(0x03, 0x00)},      // Ctrl+@
    {0x1C, Key(0x2B, 0x1C)},      // Ctrl+backslash
    {0x1D, Key(0x1B, 0x1D)},      // Ctrl+]
    {0x1E, Key(0x07, 0x1E)},      // Ctrl+^
    {0x1F, Key(0x0C, 0x1F)},      // Ctrl+_
    {KEY_HOME, Key(0x47, 0)},
    {KEY_UP, Key(0x48, 0)},
    {KEY_PPAGE, Key(0x49, 0)},
    {KEY_LEFT, Key(0x4B, 0)},
    {KEY_RIGHT, Key(0x4D, 0)},
    {KEY_END, Key(0x4F, 0)},
    {KEY_DOWN, Key(0x50, 0)},
    {KEY_NPAGE, Key(0x51, 0)},
    {KEY_IC, Key(0x52, 0)},
    {KEY_DC, Key(0x53, 0)},
    {KEY_F(11), Key(0x85, 0)},
    {KEY_F(12), Key(0x86, 0)},
};

}  // namespace

std::optional<uint16_t> BiosKeyFromCurses(int key) {
  for (const SpecialKey& special : kSpecial)
    if (special.curses_key == key) return special.bios;
  if (key >= KEY_F(1) && key <= KEY_F(10))
    return Key(static_cast<uint8_t>(0x3B + (key - KEY_F(1))), 0);
  if (key >= 0x01 && key <= 0x1A) {
    // Ctrl+letter: the letter's key with the control character.
    auto scan = ScanOfCharacter(static_cast<char>('a' + key - 1));
    return Key(*scan, static_cast<uint8_t>(key));
  }
  if (key > 0x20 && key < 0x7F) {
    if (auto scan = ScanOfCharacter(static_cast<char>(key)))
      return Key(*scan, static_cast<uint8_t>(key));
  }
  return std::nullopt;
}

std::optional<uint16_t> TerminalKeyReader::WaitForKey() {
  for (;;) {
    // Curses may hold bytes already read (the rest of a key sequence, keys typed ahead).
    int key = getch();
    if (key != ERR) {
      if (key == KEY_RESIZE) {
        if (resized_) resized_();
        continue;
      }
      if (auto bios = BiosKeyFromCurses(key)) return bios;
      continue;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&input, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
        (input.revents & POLLIN) == 0)
      return std::nullopt;
    if (idle_) idle_();
  }
}

}  // namespace platform
