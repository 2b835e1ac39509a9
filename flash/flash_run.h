#pragma once
#include "flash/run_context.h"
#include "flash/run_report.h"

namespace kestravo {

// The flash run's phases of a run; they run only when the system check let flashing go
// ahead.

// What the flash run leaves its outcome ending.
struct FlashRunResult {
  // The block buffers were had and the preparation began talking to the keyboard
  // controller and the EC: the ending takes the EC out of flash-update mode and enables the
  // 8042's keyboard interface again.
  bool began = false;
  // Why a flash was given up (RunOutcome FlashError), for standard error and the report;
  // the screen shows "Flash Error !" whatever the cause.
  EngineResult cause = EngineResult::kOk;
};

// Phase 11: obtain the block buffers, quiet keyboard and mouse, EC flash-update mode,
// flash identification (which chooses the run's FlashPath), then the block loop
// (PORTMUTE.EXE, erase, program and verify). Opens the guards of the block buffers, of the
// 8042's interface and of the flash-update window. The part, the erases and the attempts
// are told to the recorder.
[[nodiscard]] FlashRunResult FlashRun(RunContext& context);

// kestravo --read: the flash run's preparation and PORTMUTE.EXE, then the flash read whole
// along the path its identification chose into out (65,536 bytes), then the EC out of
// flash-update mode and the 8042's interface enabled again. Nothing is erased. False when
// the preparation or the read did not get through (the reason is said on standard error).
[[nodiscard]] bool FlashReadRun(RunContext& context, uint8_t* out);

// How kestravo --verify's comparison went.
enum class VerifyEnd : uint8_t {
  kCompared,      // the flash was read whole and compared: see the comparison
  kImageRefused,  // no block of the image to compare with (Refused, its message shown)
  kFlashUnread,   // the flash could not be read whole (FlashError, said on standard error)
};

// kestravo --verify: block 0 of the image read into the block buffers as a flash reads it
// (0xFF past the image's end, exactly the bytes the scan saw), then the flash read whole as
// FlashReadRun reads it, and the two compared; the first difference is said on standard
// error. Nothing is erased or programmed.
[[nodiscard]] VerifyEnd FlashVerifyRun(RunContext& context, FlashComparison& comparison);

// The child that switches legacy USB emulation off before each block is erased.
constexpr const char* kChildProgram = "PORTMUTE.EXE";

// Phase 13: take the EC out of flash-update mode, enable the 8042's keyboard interface and
// report "Flash Completely !" or the flash's error message. A run whose flash never began
// does nothing here; one refused inside the flash run has shown its own message.
void FlashRunOutcomeEnding(RunContext& context, const FlashRunResult& flashed);

}  // namespace kestravo
