#pragma once
#include <cstdint>
#include <optional>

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

// How a block's bytes reach the flash and come back, and how the flash is erased: through
// the EC's own commands, or through SPI transactions the utility drives on the bridge.
struct BlockPath {
  EngineResult (*erase)(Hardware& hw, uint16_t block);
  // Opens the block's programming; its bytes then go one by one, in address order.
  EngineResult (*start_program)(Hardware& hw, const RunState& run);
  EngineResult (*program_byte)(Hardware& hw, uint16_t address, uint8_t byte);
  // Opens the read-back of the block from its first byte; its bytes then come one by one.
  EngineResult (*start_read_back)(Hardware& hw, const RunState& run);
  // kOk with the next byte; otherwise the byte did not come, and byte is what the port gave.
  EngineResult (*read_back_byte)(Hardware& hw, uint8_t& byte);
  // The next count bytes into out, each as read_back_byte reads it: kOk when every one
  // came, otherwise what read_back_byte gave for the first that did not, the last byte read.
  EngineResult (*read_back_bytes)(Hardware& hw, uint8_t* out, uint32_t count);
  // The direct path's read is opened before "Verify....   " is shown; the EC is asked for
  // its read-back after it.
  bool read_back_opens_before_label;
};

// The way to the flash for the run, chosen once the part is identified: the direct SPI
// path for a part SpiIdentify found on the bridge, the EC path for every other.
[[nodiscard]] const BlockPath& ChooseBlockPath(bool direct_spi_path);

// Chip-erase passes on the direct path before the erase is given up. A healthy part reads
// blank after the first; the others cover an erase disturbed once, or a pass that a
// moment's glitch kept from reaching the part.
constexpr int kMaxErasePasses = 4;

// Program-and-verify attempts of one block.
constexpr int kMaxAttempts = 11;

// EC read-back bytes in a row that may go unanswered before the EC counts as silent.
constexpr int kMaxUnansweredReadBacks = 16;

// Reads the whole block (65,536 bytes) as the flash holds it now along run.FlashPath into
// out, drawing nothing. kOk only when every byte came: a read-back that came up short (an
// SMI took a byte, the EC stopped answering) is kEcTimeout, and out is then no copy.
[[nodiscard]] EngineResult ReadFlashBlock(Machine& machine, const RunState& run, uint8_t* out);

// What one program-and-verify attempt did, step by step, as the run's report tells it.
struct AttemptSteps {
  EngineResult program = EngineResult::kOk;
  // Nothing when the program phase failed and nothing was read back.
  std::optional<EngineResult> verify;
  // The block address of the first read-back byte that differed from the image, with the
  // byte read and the image's; nothing when every byte read back matched.
  std::optional<uint32_t> first_mismatch;
  uint8_t flash_byte = 0;
  uint8_t image_byte = 0;
  uint64_t program_us = 0;
  uint64_t verify_us = 0;
};

// Adds one to FlashedBytes while it is below ImageLength.
void AdvanceFlashedBytes(RunState& run);
// Erases the block along run.FlashPath: on the EC path one EC erase request, on the direct
// path chip erases until the flash reads blank.
[[nodiscard]] EngineResult EraseBlock(Machine& machine, RunState& run, uint16_t block);
// Opens the EC's programming transfer for the block.
[[nodiscard]] EngineResult EcProgramStart(Hardware& hw, const RunState& run, uint16_t block);
// Programs all 65,536 bytes of ImageLow and ImageHigh along run.FlashPath, reads them back
// into ReadBackLow and ReadBackHigh and compares, drawing the progress bar, the
// flashed-byte counter and the block's verify marker. kOk when every byte verified;
// kMismatch when a byte differed; a time-out when the hardware stopped answering within the
// attempt (the marker then shows the attempt failed, too). steps, when given, is told what
// each phase of the attempt gave and how long it took.
[[nodiscard]] EngineResult ProgramAndVerify(Machine& machine, RunState& run,
                                            AttemptSteps* steps = nullptr);

}  // namespace kestravo
