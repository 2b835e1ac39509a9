#pragma once
#include <cstdint>

#include "flash/machine.h"
#include "flash/run_state.h"

namespace kestravo {

// How a step of the flash engine ended. Besides a verified or mismatching block, the
// engine can find the hardware not answering within its time bounds, or (direct path) a
// flash that will not read blank. A program-and-verify attempt that ends in a time-out has
// failed like a mismatch: the block is erased and tried again. An erase that ends in a
// time-out or not blank gives the block up: the part could not be reached through a whole
// erase.
enum class EngineResult : uint8_t {
  kOk,          // erased / verified
  kMismatch,    // a read-back byte differed from the image
  kEcTimeout,   // the EC did not take a byte in time
  kSpiTimeout,  // the flash did not show WEL or ready in time
  kNotBlank,    // the chip erase did not leave the flash blank within its passes
};

// Chip-erase passes on the direct path before the erase is given up. A healthy part reads
// blank after the first; the others cover an erase disturbed once, or a pass that a
// moment's glitch kept from reaching the part.
constexpr int kMaxErasePasses = 4;

// EC read-back bytes in a row that may go unanswered before the EC counts as silent.
constexpr int kMaxUnansweredReadBacks = 16;

// Progress display of the program and verify phases.
constexpr uint32_t kStepDivisor = 74;
constexpr uint32_t kStepAddend = 37;
constexpr uint16_t kVerifyCellBytes = 885;
constexpr int kFirstCellColumn = 4;
constexpr int kLastCellColumn = 77;

// Adds one to FlashedBytes while it is below ImageLength.
void AdvanceFlashedBytes(RunState& run);
// Erases the block: on the EC path one EC erase request, on the direct path chip erases
// until the flash reads blank.
[[nodiscard]] EngineResult EraseBlock(Machine& machine, RunState& run, uint16_t block);
// Opens the EC's programming transfer for the block.
[[nodiscard]] EngineResult EcProgramStart(Machine& machine, const RunState& run, uint16_t block);
// Programs all 65,536 bytes of ImageLow and ImageHigh, reads them back into ReadBackLow
// and ReadBackHigh and compares, drawing the progress bar, the flashed-byte counter and the
// block's verify marker. kOk when every byte verified; kMismatch when a byte differed; a
// time-out when the hardware stopped answering within the attempt (the marker then shows
// the attempt failed, too).
[[nodiscard]] EngineResult ProgramAndVerify(Machine& machine, RunState& run);

}  // namespace kestravo
