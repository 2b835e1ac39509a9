#pragma once
#include <cstdint>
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

// The BIOS video service writing the notebook's text page, each call traced.
class SimBiosVideo : public BiosVideo {
 public:
  explicit SimBiosVideo(sim::Notebook& notebook) : notebook_(notebook) {}
  void SetCursorType(uint8_t start, uint8_t end) override;
  void SetCursorPosition(uint8_t column, uint8_t row) override;
  void WriteCharAttr(uint8_t character, uint8_t attribute) override;

 private:
  sim::Notebook& notebook_;
};

// The BIOS keyboard service: queued keys first, then the terminal's (when a terminal
// reader is set), else an Escape key, so that a run never hangs on a prompt.
class SimKeyInput : public KeyInput {
 public:
  static constexpr uint16_t kEscape = 0x011B;

  explicit SimKeyInput(sim::Notebook& notebook) : notebook_(notebook) {}
  // A reader that waits for a key on the terminal and returns its BIOS code.
  void SetTerminalReader(std::function<std::optional<uint16_t>()> reader) {
    terminal_ = std::move(reader);
  }
  uint16_t ReadKey() override;

 private:
  sim::Notebook& notebook_;
  std::function<std::optional<uint16_t>()> terminal_;
};

}  // namespace platform
