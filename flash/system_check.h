#pragma once
#include "flash/machine.h"
#include "flash/run_context.h"
#include "flash/run_guards.h"

namespace kestravo {

// The system check's phases of a run: setting the machine up for the EC, the system's
// identity, the validation of the image against it, and the hardware steps of the ending.

// Phase 2, before the argument is looked at: open the LPC decoding (LpcDecodeOpen).
void SystemCheckStartUp(Machine& machine);

// Phase 4, runs with a file argument only: hide the cursor (the console guard).
void SystemCheckHideCursor(RunContext& context);

// Phase 6, after the logo screen: mask IRQ1 and IRQ12, drain the EC and 8042 data ports,
// read the system's identity from the EC (EcReadIdentity). Opens the guards of the
// interrupt masks and of the keyboard's scanning.
//
// On a machine that requires an EC identity (DosServices::EcIdentityRequired), an EC that
// gave none (SystemCheckIsEcIdentity) refuses the run here, whatever the prompts would be
// answered: EcIdentityMissing is set, the interrupt masks are put back as they were found,
// one line says what was read, and the run writes no port after; it ends through
// SystemCheckNoIdentityEnding. There the keyboard-scan guard is opened only once the EC
// has answered, since nothing of the keyboard was changed before.
void SystemCheckReadIdentity(RunContext& context);

// Whether the EC gave an identity: its version or project is a text of printable ASCII
// (neither empty, nor 0xFF, nor anything else), or its chip byte (given as the chip id's
// two characters, FirmwareIdentity::ChipCharacters) is two decimal digits other than 00.
// An EC that is not there leaves the data port at 0xFF, which gives "\xFF" texts and the
// chip id characters "??".
[[nodiscard]] bool SystemCheckIsEcIdentity(const char* version, const char* project,
                                           const char* chip_characters);

// The ending of a run refused for want of an EC identity: the report kept, the cursor to
// the end of the run and shown; no port is written. Returns kExitNoMachine.
int SystemCheckNoIdentityEnding(RunContext& context);

// Part of phase 6: ten rounds of reading the EC's and the 8042's data ports, 100 ms apart,
// so that no stale answer reaches the first EC command.
void SystemCheckDrainPorts(Hardware& hw);

// Phase 10, after the size check: compare the image with the system, ask the prompts,
// refuse an image without a version marker. True when flashing goes ahead. Each prompt and
// its answer are told to the recorder.
[[nodiscard]] bool SystemCheckValidate(RunContext& context);

// Phase 14, with the cursor at column 1, row 15: the 5-second pause, EC_CMD_FINAL, the
// keyboard enabled and IRQ1 unmasked (closing their guards). EC_CMD_FINAL powers the
// notebook off: on a machine where that ends other work (a running Linux) it is sent only
// after a completed flash, and as the run's very last write: after the pause the keyboard
// is enabled and IRQ1 unmasked first, then DosServices::BeforePowerOff puts back what the
// machine keeps and syncs the trace and the file systems (the report was kept as the
// ending began), and only then the final command goes out. Otherwise the notebook is left
// running and the user told why.
void SystemCheckClosing(RunContext& context);

// Phase 14, the very last steps of a run: colours 7 on 0 and the cursor shown (closing the
// console guard).
void SystemCheckShowCursor(RunGuards& guards);

}  // namespace kestravo
