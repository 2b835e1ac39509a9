#pragma once
#include "flash/machine.h"
#include "flash/run_guards.h"
#include "flash/run_state.h"

namespace kestravo {

// The flash run's phases of a run; they run only when the system check let flashing go
// ahead.

// Phase 11: obtain the block buffers, quiet keyboard and mouse, EC flash-update mode,
// flash identification, then the block loop (PORTMUTE.EXE, erase, program and verify).
// Opens the guards of the 8042's interface and of the flash-update window.
void FlashRun(Machine& machine, RunState& run, RunGuards& guards);

// Program-and-verify attempts of one block.
constexpr int kMaxAttempts = 11;
// The child that switches legacy USB emulation off before each block is erased.
constexpr const char* kChildProgram = "PORTMUTE.EXE";

// Phase 13: take the EC out of flash-update mode, enable the 8042's keyboard interface and
// report "Flash Completely !" or "Flash Error !". A run that never reached the EC does
// nothing here; one refused inside the flash run shows its own message.
void FlashRunOutcomeEnding(Machine& machine, RunState& run, RunGuards& guards);

}  // namespace kestravo
