#include "platform/terminal_keys.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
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

// The escape sequences terminals send for the keys without a character, in the forms that
// xterm (normal and application cursor mode), rxvt and the Linux console use. No sequence is
// the beginning of another.
struct KeySequence {
  std::string_view bytes;
  int curses_key;
};
const KeySequence kSequences[] = {
    {"\x1b[A", KEY_UP},      {"\x1b[B", KEY_DOWN},     {"\x1b[C", KEY_RIGHT},
    {"\x1b[D", KEY_LEFT},    {"\x1bOA", KEY_UP},       {"\x1bOB", KEY_DOWN},
    {"\x1bOC", KEY_RIGHT},   {"\x1bOD", KEY_LEFT},     {"\x1b[H", KEY_HOME},
    {"\x1b[F", KEY_END},     {"\x1bOH", KEY_HOME},     {"\x1bOF", KEY_END},
    {"\x1b[1~", KEY_HOME},   {"\x1b[7~", KEY_HOME},    {"\x1b[4~", KEY_END},
    {"\x1b[8~", KEY_END},    {"\x1b[2~", KEY_IC},      {"\x1b[3~", KEY_DC},
    {"\x1b[5~", KEY_PPAGE},  {"\x1b[6~", KEY_NPAGE},   {"\x1b[Z", KEY_BTAB},
    {"\x1bOM", KEY_ENTER},   {"\x1bOP", KEY_F(1)},     {"\x1bOQ", KEY_F(2)},
    {"\x1bOR", KEY_F(3)},    {"\x1bOS", KEY_F(4)},     {"\x1b[11~", KEY_F(1)},
    {"\x1b[12~", KEY_F(2)},  {"\x1b[13~", KEY_F(3)},   {"\x1b[14~", KEY_F(4)},
    {"\x1b[[A", KEY_F(1)},   {"\x1b[[B", KEY_F(2)},    {"\x1b[[C", KEY_F(3)},
    {"\x1b[[D", KEY_F(4)},   {"\x1b[[E", KEY_F(5)},    {"\x1b[15~", KEY_F(5)},
    {"\x1b[17~", KEY_F(6)},  {"\x1b[18~", KEY_F(7)},   {"\x1b[19~", KEY_F(8)},
    {"\x1b[20~", KEY_F(9)},  {"\x1b[21~", KEY_F(10)},  {"\x1b[23~", KEY_F(11)},
    {"\x1b[24~", KEY_F(12)},
};

constexpr char kEsc = 0x1B;
// A control sequence (ESC [) is parameter and intermediate bytes, then one final byte; one
// longer than this is no key and is passed over as far as it has come.
constexpr size_t kLongestSequence = 32;

bool IsSequenceFinal(char c) { return c >= 0x40 && c <= 0x7E; }
bool IsSequenceMiddle(char c) { return c >= 0x20 && c <= 0x3F; }

// A process may not set the mode of its controlling terminal from the background without
// being stopped by SIGTTOU; with the signal blocked the change is let through, so that a
// run put into the background meanwhile still gives the terminal back on its way out.
bool SetModeAnyway(int fd, const termios& mode) {
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  bool set = tcsetattr(fd, TCSANOW, &mode) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return set;
}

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
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = poll(waits, wake_fd_ >= 0 ? 2 : 1, kPollMs);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    const pollfd& input = waits[0];
    if (ready > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
        (input.revents & POLLIN) == 0)
      return std::nullopt;
    if (ready > 0 && (waits[1].revents & POLLIN) != 0) ClearSignalWake(wake_fd_);
    if (idle_) idle_();
  }
}

TerminalBytesKey DecodeTerminalBytes(std::string_view bytes, bool sequence_timed_out) {
  if (bytes.empty()) return {};
  if (bytes[0] != kEsc) return {1, static_cast<unsigned char>(bytes[0])};
  // The Escape key alone, or ESC before what a sequence cannot hold (Alt with a character
  // key): Escape, and the bytes after it are keys of their own.
  const TerminalBytesKey escape{1, 27};
  bool may_go_on = false;
  for (const KeySequence& sequence : kSequences) {
    if (bytes.substr(0, sequence.bytes.size()) == sequence.bytes)
      return {sequence.bytes.size(), sequence.curses_key};
    if (bytes.size() < sequence.bytes.size() && sequence.bytes.substr(0, bytes.size()) == bytes)
      may_go_on = true;
  }
  if (may_go_on && !sequence_timed_out) return {};
  if (bytes.size() >= 2 && bytes[1] == '[') {
    size_t end = 2;
    while (end < bytes.size() && end < kLongestSequence && IsSequenceMiddle(bytes[end])) ++end;
    if (end == kLongestSequence) return {end, std::nullopt};
    if (end == bytes.size()) return sequence_timed_out ? escape : TerminalBytesKey{};
    if (IsSequenceFinal(bytes[end])) return {end + 1, std::nullopt};
  } else if (bytes.size() >= 3 && bytes[1] == 'O' && IsSequenceFinal(bytes[2])) {
    return {3, std::nullopt};
  }
  return escape;
}

TermiosKeyReader::TermiosKeyReader(int fd, std::function<void()> idle, int poll_ms,
                                   int escape_delay_ms)
    : fd_(fd), idle_(std::move(idle)), poll_ms_(poll_ms), escape_delay_ms_(escape_delay_ms) {}

TermiosKeyReader::~TermiosKeyReader() { Stop(); }

bool TermiosKeyReader::Start() {
  if (saved_ != nullptr) return true;
  if (!isatty(fd_)) return false;
  // Only the controlling terminal has a foreground group; another terminal (a
  // pseudo-terminal handed in) answers ENOTTY and may be read from any group.
  pid_t foreground = tcgetpgrp(fd_);
  if (foreground != -1 && foreground != getpgrp()) return false;
  auto saved = std::make_unique<termios>();
  if (tcgetattr(fd_, saved.get()) != 0) return false;
  termios mode = *saved;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (tcsetattr(fd_, TCSANOW, &mode) != 0) return false;
  // Without a rescue slot a crash would leave the terminal as it is now, as it always did.
  (void)rescue_.Arm(fd_, *saved, -1, {});
  saved_ = std::move(saved);
  return true;
}

void TermiosKeyReader::Stop() {
  if (saved_ == nullptr) return;
  (void)SetModeAnyway(fd_, *saved_);
  rescue_.Disarm();
  saved_.reset();
}

std::optional<uint16_t> TermiosKeyReader::WaitForKey() {
  if (saved_ == nullptr) return std::nullopt;
  bool sequence_timed_out = false;
  for (;;) {
    while (!pending_.empty()) {
      TerminalBytesKey next = DecodeTerminalBytes(pending_, sequence_timed_out);
      if (next.length == 0) break;
      pending_.erase(0, next.length);
      sequence_timed_out = false;
      if (next.curses_key)
        if (auto bios = BiosKeyFromCurses(*next.curses_key)) return bios;
    }
    // The rest of a sequence that has begun comes at once or not at all.
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = poll(waits, wake_fd_ >= 0 ? 2 : 1, pending_.empty() ? poll_ms_ : escape_delay_ms_);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    const pollfd& input = waits[0];
    if (ready > 0 && (waits[1].revents & POLLIN) != 0) ClearSignalWake(wake_fd_);
    if (ready > 0 && (input.revents & POLLIN) != 0) {
      char bytes[64];
      ssize_t got = read(fd_, bytes, sizeof bytes);
      if (got > 0) {
        pending_.append(bytes, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        return std::nullopt;  // hung up
      }
    } else if (ready > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return std::nullopt;
    } else if (ready == 0 && !pending_.empty()) {
      sequence_timed_out = true;
    }
    if (idle_) idle_();
  }
}

}  // namespace platform
