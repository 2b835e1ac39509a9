#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bios_video.h"
#include "common/delay.h"
#include "common/key_input.h"
#include "sim/notebook.h"

namespace platform {

// Busy waits on the notebook's virtual clock.
class SimDelay : public Delay {
 public:
  explicit SimDelay(sim::Notebook& notebook) : notebook_(notebook) {}
  void Wait(uint32_t delay_ms) override { notebook_.Clock().Advance(uint64_t{delay_ms} * 1000); }
  uint64_t NowUs() override { return notebook_.Clock().NowUs(); }

 private:
  sim::Notebook& notebook_;
};

// The BIOS video service writing a text page (the notebook's, or the real machine's, which
// the terminal shows), each call traced.
class SimBiosVideo : public BiosVideo {
 public:
  SimBiosVideo(TextPage& page, tracing::Trace& trace) : page_(page), trace_(trace) {}
  explicit SimBiosVideo(sim::Notebook& notebook)
      : SimBiosVideo(notebook.Page(), notebook.GetTrace()) {}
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
class SimKeyInput : public KeyInput {
 public:
  static constexpr uint16_t kEscape = 0x011B;

  SimKeyInput(std::deque<uint16_t>* queue, tracing::Trace& trace) : queue_(queue), trace_(trace) {}
  explicit SimKeyInput(sim::Notebook& notebook)
      : SimKeyInput(&notebook.Keys(), notebook.GetTrace()) {}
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
