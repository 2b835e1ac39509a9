#include "flash/kbc_control.h"

namespace kestravo {

namespace {

// Whether the poll's last read, when it too finds the controller not ready, is followed by
// its millisecond like the others (the answer and command waits) or ends the wait at once
// (the wait for the input buffer, which waits only before reading again).
enum class LastMiss : uint8_t { kWaits, kEndsAtOnce };

// The one poll of the controller: reads KBC_STATUS up to max_reads times and is done as
// soon as (status & mask) == wanted. The controller's firmware services its buffers at its
// own pace, so a read that finds it not ready is followed by a millisecond's wait rather
// than a tight loop on the port.
[[nodiscard]] bool KbcPollStatus(Hardware& hw, uint8_t mask, uint8_t wanted, uint32_t max_reads,
                                 LastMiss last = LastMiss::kWaits) {
  for (uint32_t reads = 1; reads <= max_reads; ++reads) {
    if ((hw.io.In8(KBC_STATUS) & mask) == wanted) return true;
    if (reads < max_reads || last == LastMiss::kWaits) hw.delay.Wait(1);
  }
  return false;
}

// Waits for the answer of a PS/2 device to the command just written and reads it once.
// Its value is never looked at: an acknowledge, a resend request or anything else all mean
// the device has been heard.
[[nodiscard]] bool TakeDeviceResponse(Hardware& hw) {
  if (!KbcPollStatus(hw, KBC_STATUS_OBF, KBC_STATUS_OBF, KBC_RESPONSE_READS)) return false;
  static_cast<void>(hw.io.In8(KBC_DATA));
  return true;
}

uint8_t ReadModifyWrite(PortIo& io, uint16_t port, uint8_t set, uint8_t keep) {
  const uint8_t value = io.In8(port);
  io.Out8(port, static_cast<uint8_t>((value & keep) | set));
  return value;
}

}  // namespace

uint8_t MaskKeyboardIrq(PortIo& io) { return ReadModifyWrite(io, PIC1_IMR, PIC1_IRQ1_MASK, 0xFF); }

void UnmaskKeyboardIrq(PortIo& io) {
  (void)ReadModifyWrite(io, PIC1_IMR, 0x00, static_cast<uint8_t>(~PIC1_IRQ1_MASK));
}

uint8_t MaskMouseIrq(PortIo& io) { return ReadModifyWrite(io, PIC2_IMR, PIC2_IRQ12_MASK, 0xFF); }

bool WaitKbcInputEmpty(Hardware& hw) {
  return KbcPollStatus(hw, KBC_STATUS_IBF, 0, KBC_INPUT_EMPTY_READS, LastMiss::kEndsAtOnce);
}

void DisableKeyboard(Hardware& hw) {
  for (int attempt = 0; attempt < KBC_DEVICE_ATTEMPTS; ++attempt) {
    if (!WaitKbcInputEmpty(hw)) continue;
    hw.io.Out8(KBC_DATA, PS2_CMD_DISABLE);
    if (TakeDeviceResponse(hw)) return;
  }
}

void DisableMouse(Hardware& hw) {
  for (int attempt = 0; attempt < KBC_DEVICE_ATTEMPTS; ++attempt) {
    // Without the prefix the byte below reaches the keyboard instead; the attempt still
    // goes on, as long as the controller takes bytes again.
    if (WaitKbcInputEmpty(hw)) hw.io.Out8(KBC_COMMAND, KBC_CMD_WRITE_AUX);
    if (!WaitKbcInputEmpty(hw)) continue;
    hw.io.Out8(KBC_DATA, PS2_CMD_DISABLE);
    if (TakeDeviceResponse(hw)) return;
  }
}

void EnableKeyboard(Hardware& hw) {
  for (int attempt = 0; attempt < KBC_DEVICE_ATTEMPTS; ++attempt) {
    if (!WaitKbcInputEmpty(hw)) continue;
    hw.io.Out8(KBC_DATA, PS2_CMD_ENABLE);
    // A keyboard that does not answer is left alone: the program is ending either way.
    static_cast<void>(TakeDeviceResponse(hw));
    return;
  }
}

int SendKbcCommand(Hardware& hw, uint8_t command) {
  // A controller that keeps its input buffer full gets the command anyway: the flash run
  // must go on, and the command costs nothing if it is lost.
  static_cast<void>(KbcPollStatus(hw, KBC_STATUS_IBF, 0, KBC_COMMAND_READS));
  hw.io.Out8(KBC_COMMAND, command);
  return 1;
}

uint8_t ReadScanCode(KeyInput& keys) { return static_cast<uint8_t>(keys.ReadKey() >> 8); }

void SetCursorVisible(BiosVideo& video, int mode) {
  video.SetCursorType(mode == 0 ? CURSOR_START_HIDDEN : CURSOR_START_VISIBLE, CURSOR_END);
}

}  // namespace kestravo
