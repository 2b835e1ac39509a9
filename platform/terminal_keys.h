#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

// The BIOS keyboard service's answer (scan code * 256 + character, US layout) for a key as
// curses reports it: a byte for the character keys, KEY_* for the others. Keys without a
// character (function keys, arrows, the editing block) come with character 0x00, as
// function 00h reports them. Nothing for what is no keystroke (a resize, a mouse event) or
// has no key on a US keyboard.
std::optional<uint16_t> BiosKeyFromCurses(int key);

// Waits for a keystroke on the terminal that a TerminalDisplay holds. The wait polls, so
// that idle runs every few milliseconds: the session looks at signals there (a prompt
// stays interruptible by Ctrl-C) and keeps the screen drawn. Nothing when the terminal
// went away.
class TerminalKeyReader {
 public:
  static constexpr int kPollMs = 50;

  explicit TerminalKeyReader(std::function<void()> idle) : idle_(std::move(idle)) {}
  std::optional<uint16_t> WaitForKey();
  // Set when curses reported a changed terminal size, for the display to redraw.
  void SetResizeHandler(std::function<void()> resized) { resized_ = std::move(resized); }

 private:
  std::function<void()> idle_;
  std::function<void()> resized_;
};

}  // namespace platform
