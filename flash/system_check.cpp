#include "flash/system_check.h"

namespace kestravo {

// The steps of these phases speak to the EC host interface, the 8042 and the 8259s; each
// phase is empty until those protocol layers are in place.

void SystemCheckStartUp(Machine& /*machine*/) {
  // LpcDecodeOpen goes here.
}

void SystemCheckHideCursor(Machine& /*machine*/) {
  // SetCursorVisible(0) goes here.
}

void SystemCheckReadIdentity(Machine& /*machine*/, RunState& /*run*/) {
  // MaskKeyboardIrq, MaskMouseIrq, ten drains of ports 0x62 and 0x60 with Delay(100),
  // EcReadFirmwareVersion, EcReadProjectName and EcReadChipId go here.
}

bool SystemCheckValidate(Machine& /*machine*/, RunState& /*run*/) {
  // The project, chip id and version checks with their prompts go here. Until they are,
  // no image is let through to the flash run.
  return false;
}

void SystemCheckClosing(Machine& /*machine*/, RunState& /*run*/) {
  // Delay(5000), EC_CMD_FINAL, EnableKeyboard and UnmaskKeyboardIrq go here.
}

void SystemCheckShowCursor(Machine& /*machine*/) {
  // SetCursorVisible(1) goes here.
}

}  // namespace kestravo
