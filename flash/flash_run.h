#pragma once
#include "flash/machine.h"
#include "flash/run_state.h"

namespace kestravo {

// The flash run's phases of a run; they run only when the system check let flashing go
// ahead.

// Phase 11: obtain the block buffers, quiet keyboard and mouse, EC flash-update mode,
// flash identification, then the block loop (PORTMUTE.EXE, erase, program and verify).
void FlashRun(Machine& machine, RunState& run);

// Program-and-verify attempts of one block.
constexpr int kMaxAttempts = 11;
// The child that switches legacy USB emulation off before each block is erased.
constexpr const char* kChildProgram = "PORTMUTE.EXE";

// Phase 13: take the EC out of flash-update mode and report "Flash Completely !" or
// "Flash Error !"; nothing for a refused run.
void FlashRunOutcomeEnding(Machine& machine, RunState& run);

}  // namespace kestravo
