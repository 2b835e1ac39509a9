#pragma once
#include <cstdint>

// The BIOS keyboard service (interrupt 0x16). ReadKey is function 00h: it waits until a
// keystroke is available, removes it from the BIOS buffer and returns AX, that is the
// scan code in the high byte and the character code in the low byte.
class KeyInput {
 public:
  virtual ~KeyInput() = default;
  virtual uint16_t ReadKey() = 0;
  // Whether the last key read stood in for an answer nobody could give: no key was queued,
  // no answer was set and there was no terminal to ask.
  virtual bool NobodyWasAsked() const { return false; }
};
