#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/signals.h"

struct termios;

namespace platform {

// The BIOS keyboard service's answer (scan code * 256 + character, US layout) for a key as
// curses reports it: a byte for the character keys, KEY_* for the others. Keys without a
// character (function keys, arrows, the editing block) come with character 0x00, as
// function 00h reports them. Nothing for what is no keystroke (a resize, a mouse event) or
// has no key on a US keyboard.
std::optional<uint16_t> BiosKeyFromCurses(int key);

// Waits for a keystroke on the terminal that a TerminalDisplay holds. The wait polls, so
// that idle runs every few milliseconds and at once when a signal arrives (the wake
// descriptor): the session looks at signals there (a prompt stays interruptible by Ctrl-C)
// and keeps the screen drawn. Nothing when the terminal went away.
class TerminalKeyReader {
 public:
  static constexpr int kPollMs = 50;

  explicit TerminalKeyReader(std::function<void()> idle) : idle_(std::move(idle)) {}
  std::optional<uint16_t> WaitForKey();
  // Set when curses reported a changed terminal size, for the display to redraw.
  void SetResizeHandler(std::function<void()> resized) { resized_ = std::move(resized); }
  // The descriptor that becomes readable when a signal arrives (SignalWatch::WakeFd); -1:
  // none, a signal is seen at the next poll.
  void SetWakeFd(int wake_fd) { wake_fd_ = wake_fd; }

 private:
  std::function<void()> idle_;
  std::function<void()> resized_;
  int wake_fd_ = -1;
};

// The first keystroke at the front of what a terminal sent, as curses would report it: a
// byte for the character keys, KEY_* for the keys that send an escape sequence (ESC [ ...,
// ESC O ..., in the forms of xterm, rxvt and the Linux console).
struct TerminalBytesKey {
  // Bytes the keystroke takes; 0 while an escape sequence has begun and may still go on.
  size_t length = 0;
  // Nothing for a sequence that is no key curses knows (one with Shift or Ctrl held, a
  // paste bracket): it is passed over whole.
  std::optional<int> curses_key;
};
// bytes is not empty. sequence_timed_out: nothing more came within the escape delay, so a
// lone ESC, or a sequence left unfinished, is the Escape key.
TerminalBytesKey DecodeTerminalBytes(std::string_view bytes, bool sequence_timed_out);

// Keys from a terminal that no curses screen holds (the program's output goes to a pipe or
// a file): Start switches it to hand over each byte as it is typed, without echo (Ctrl-C
// and Ctrl-\ stay the interrupt and quit keys), and Stop, or the destructor, puts its mode
// back as Start found it; a crash of the program puts it back too. The bytes are decoded
// as DecodeTerminalBytes says and mapped as BiosKeyFromCurses says. The wait polls, so that
// idle runs every poll_ms and at once when a signal arrives (the session looks at signals
// there).
class TermiosKeyReader {
 public:
  static constexpr int kPollMs = 50;
  // As long as the curses screen waits for the rest of a key's escape sequence.
  static constexpr int kEscapeDelayMs = 25;

  TermiosKeyReader(int fd, std::function<void()> idle, int poll_ms = kPollMs,
                   int escape_delay_ms = kEscapeDelayMs);
  ~TermiosKeyReader();
  TermiosKeyReader(const TermiosKeyReader&) = delete;
  TermiosKeyReader& operator=(const TermiosKeyReader&) = delete;

  // False when fd is no terminal, or one this process may not take: its controlling
  // terminal while the process runs in the background (reading it would stop the job).
  [[nodiscard]] bool Start();
  void Stop();
  bool Active() const { return saved_ != nullptr; }

  // Nothing when the reader is not started or the terminal went away.
  std::optional<uint16_t> WaitForKey();
  // As TerminalKeyReader::SetWakeFd.
  void SetWakeFd(int wake_fd) { wake_fd_ = wake_fd; }

 private:
  int fd_;
  std::function<void()> idle_;
  int poll_ms_;
  int escape_delay_ms_;
  int wake_fd_ = -1;
  std::unique_ptr<::termios> saved_;
  TerminalRescue rescue_;
  // Bytes read but not yet taken as keys: the rest of what was typed ahead.
  std::string pending_;
};

}  // namespace platform
