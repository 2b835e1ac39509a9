#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "common/bios_video.h"
#include "common/key_input.h"
#include "common/text_page.h"
#include "tracing/trace.h"

// The BIOS services a session gives its program on either machine: the screen is a text
// page (the notebook's, or the one the terminal shows on the real machine), and keys come
// from the session's sources. Every call is traced.

namespace platform {

// The BIOS video service writing a text page (the notebook's, or the real machine's, which
// the terminal shows), each call traced.
class TextPageVideo : public BiosVideo {
 public:
  TextPageVideo(TextPage& page, tracing::Trace& trace) : page_(page), trace_(trace) {}
  void SetCursorType(uint8_t start, uint8_t end) override;
  void SetCursorPosition(uint8_t column, uint8_t row) override;
  void WriteCharAttr(uint8_t character, uint8_t attribute) override;

 private:
  TextPage& page_;
  tracing::Trace& trace_;
};

// The BIOS keyboard service: queued keys first (the notebook's queue; a real machine has
// none), then the terminal's (when a terminal reader is set), else an Escape key, so that
// a run never hangs on a prompt.
class SessionKeyInput : public KeyInput {
 public:
  static constexpr uint16_t kEscape = 0x011B;

  SessionKeyInput(std::deque<uint16_t>* queue, tracing::Trace& trace) : queue_(queue), trace_(trace) {}
  // A reader that waits for a key on the terminal and returns its BIOS code.
  void SetTerminalReader(std::function<std::optional<uint16_t>()> reader) {
    terminal_ = std::move(reader);
  }
  // --yes / --no: every key read is the Y or the N key, before queued and typed keys.
  void SetAnswer(std::optional<bool> yes) { answer_ = yes; }
  uint16_t ReadKey() override;
  bool NobodyWasAsked() const override { return nobody_asked_; }

  static constexpr uint16_t kKeyY = 0x1579;
  static constexpr uint16_t kKeyN = 0x316E;

 private:
  std::optional<bool> answer_;
  std::deque<uint16_t>* queue_;
  tracing::Trace& trace_;
  std::function<std::optional<uint16_t>()> terminal_;
  bool nobody_asked_ = false;
};

}  // namespace platform
