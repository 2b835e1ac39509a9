#include "flash/flash_run.h"

namespace kestravo {

// Both phases drive the 8042, the EC's flash-update mode and the flash engine; they are
// empty until those layers are in place.

void FlashRun(Machine& /*machine*/, RunState& /*run*/) {
  // The preparation and the block loop go here.
}

void FlashRunOutcomeEnding(Machine& /*machine*/, RunState& /*run*/) {
  // EC_CMD_FLASH_EXIT, the keyboard interface enabled (0xAE) and the outcome message go
  // here.
}

}  // namespace kestravo
