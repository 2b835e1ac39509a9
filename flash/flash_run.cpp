#include "flash/flash_run.h"

#include <algorithm>
#include <cstring>

#include "flash/ec_host.h"
#include "flash/flash_engine.h"
#include "flash/kbc_control.h"
#include "flash/screens.h"
#include "flash/spi_bridge.h"

namespace kestravo {

namespace {

const char* FaultMessage(EngineResult result) {
  switch (result) {
    case EngineResult::kEcTimeout: return kMsgEcSilent;
    case EngineResult::kSpiTimeout: return kMsgFlashSilent;
    case EngineResult::kNotBlank: return kMsgNotBlank;
    default: return kMsgFlashError;
  }
}

bool ObtainBlockBuffers(Machine& machine, RunState& run) {
  run.ImageLow = machine.dos.AllocBlock(kHalfBytes);
  run.ImageHigh = machine.dos.AllocBlock(kHalfBytes);
  run.ReadBackLow = machine.dos.AllocBlock(kHalfBytes);
  run.ReadBackHigh = machine.dos.AllocBlock(kHalfBytes);
  return run.ImageLow && run.ImageHigh && run.ReadBackLow && run.ReadBackHigh;
}

void Message(Machine& machine, uint8_t colour, const char* text) {
  machine.screen.SetForeground(colour);
  machine.screen.MoveTo(kMessageAt.column, kMessageAt.row);
  machine.screen.Write(text);
}

// A maker byte read without OBF is what the data port still held. The legacy-USB SMI
// handler may have taken the EC's answer off the port before the host looked, and the
// register then still holds the right code; but 0x00 and 0xFF are no JEDEC maker code
// (a code has odd parity), only what an EC that never answered leaves there.
bool NoMakerAnswer(bool answered, uint8_t maker) {
  return !answered && (maker == 0x00 || maker == 0xFF);
}

// Preparation steps 2 to 10. A time-out of the EC or the flash ends it early.
EngineResult Prepare(Machine& machine, RunState& run, RunGuards& guards) {
  Hardware& hw = machine.hw;
  if (!run.ExemptProject) DisableKeyboard(hw);
  if (!run.ExemptProject) DisableMouse(hw);
  (void)hw.io.In8(KBC_DATA);
  hw.delay.Wait(100);
  guards.kbc_interface.emplace(machine);  // 0xAD: the interface stays off while flashing
  hw.delay.Wait(500);

  // From here the EC may be in flash-update mode: a signal waits for the run to end.
  guards.flash_window.emplace(machine);  // EC_CMD_FLASH_ENTER
  if (!guards.flash_window->Entered()) return EngineResult::kEcTimeout;
  hw.delay.Wait(100);
  SpiBridgeConfigure(hw, SIO_LDN_SPI_BRIDGE);
  if (!SpiIdentify(hw, run.DirectSpiPath)) return EngineResult::kSpiTimeout;
  if (!EcWriteCommand(hw, EC_CMD_FLASH_EXIT)) return EngineResult::kEcTimeout;
  hw.delay.Wait(500);
  if (!EcWriteCommand(hw, EC_CMD_FLASH_ENTER)) return EngineResult::kEcTimeout;
  hw.delay.Wait(100);
  if (!run.DirectSpiPath) {
    if (!EcWriteCommand(hw, EC_CMD_FLASH_MAKER)) return EngineResult::kEcTimeout;
    // An EC that does not answer here would not program the flash either: stop before the
    // erase, while the flash still holds the old firmware.
    bool answered = false;
    run.FlashMakerId = EcReadData(hw, &answered);
    if (NoMakerAnswer(answered, run.FlashMakerId)) return EngineResult::kEcTimeout;
  }
  run.BlockIndex = 0;
  machine.screen.SetForeground(kYellow);
  return EngineResult::kOk;
}

// The bytes the scan found for each half of block: the file must give exactly these.
void ExpectedHalves(const RunState& run, uint32_t& low, uint32_t& high) {
  const uint32_t start = uint32_t{run.BlockIndex} * kBlockBytes;
  const uint32_t remaining = run.ImageLength > start ? run.ImageLength - start : 0;
  low = std::min(remaining, kHalfBytes);
  high = std::min(remaining - low, kHalfBytes);
}

// One pass of the block loop for a block already read into the buffers: erase, then up
// to kMaxAttempts program-and-verify attempts, each failed one followed by an erase. kOk
// when the block verified; otherwise why its last attempt failed, or why an erase could
// not be done.
EngineResult FlashBlock(Machine& machine, RunState& run) {
  TextScreen& screen = machine.screen;
  screen.SetForeground(kYellow);
  screen.MoveTo(kBlockMarkerColumn + run.BlockIndex, kEraseRow);
  screen.Write("*");
  screen.MoveTo(kBlockMarkerColumn + run.BlockIndex, kProgramRow);
  screen.Write("*");

  run.saved_flashed_bytes = run.FlashedBytes;
  Message(machine, kYellow, kMsgWaitErase);
  EngineResult result = EraseBlock(machine, run, run.BlockIndex);
  if (result != EngineResult::kOk) return result;
  Message(machine, kYellow, kMsgEraseCleared);
  run.retry_count = 0;
  machine.hw.delay.Wait(1000);

  for (;;) {
    result = ProgramAndVerify(machine, run);
    if (result == EngineResult::kOk) return result;
    // A byte that differed and a moment in which the part or the EC did not answer fail
    // the attempt alike: the block is erased and programmed again.
    run.FlashedBytes = run.saved_flashed_bytes;
    ++run.retry_count;
    EngineResult erased = EraseBlock(machine, run, run.BlockIndex);
    if (erased != EngineResult::kOk) return erased;
    if (run.retry_count > kMaxAttempts - 1) return result;
  }
}

}  // namespace

void FlashRun(Machine& machine, RunState& run, RunGuards& guards) {
  if (!ObtainBlockBuffers(machine, run)) {
    // Nothing has reached the keyboard controller or the EC since the identity reads and
    // the flash is untouched: the run declines to flash (phase 12 releases what it got).
    run.outcome = Refused;
    Message(machine, kLightRed, kMsgNoMemory);
    return;
  }
  run.flash_started = true;
  EngineResult result = Prepare(machine, run, guards);
  while (result == EngineResult::kOk) {
    std::memset(run.ImageLow, 0xFF, kHalfBytes);
    std::memset(run.ImageHigh, 0xFF, kHalfBytes);
    std::memset(run.ReadBackLow, 0xFF, kHalfBytes);
    std::memset(run.ReadBackHigh, 0xFF, kHalfBytes);
    const auto low = static_cast<uint32_t>(std::fread(run.ImageLow, 1, kHalfBytes, run.image_file));
    const auto high = static_cast<uint32_t>(std::fread(run.ImageHigh, 1, kHalfBytes, run.image_file));
    run.first_half_count = static_cast<uint16_t>(low);
    // The block must be the bytes the scan saw: a file that came back shorter or longer
    // (changed, or a read error) is not flashed, whatever the erase would have left.
    uint32_t low_expected = 0;
    uint32_t high_expected = 0;
    ExpectedHalves(run, low_expected, high_expected);
    // Past the bytes the scan saw there is nothing to flash, whatever the file holds now.
    if (run.BlockIndex > 0 && low_expected == 0) break;
    if (low != low_expected || high != high_expected) {
      run.outcome = Refused;
      Message(machine, kLightRed, kMsgCanNotOpen);
      break;
    }
    if (low < kHalfBytes && run.BlockIndex > 0) break;
    // The child switches legacy USB emulation off; what it returns does not matter.
    (void)machine.dos.RunProgram(kChildProgram);
    result = FlashBlock(machine, run);
    // A block whose bytes never verified is given up; the loop goes on with the next. One
    // the hardware stopped answering for ends the flash.
    if (result == EngineResult::kMismatch) {
      run.outcome = FlashError;
      result = EngineResult::kOk;
    }
    ++run.BlockIndex;
    // A signal that came during the block ends the run once the block's attempts are over.
    if (machine.signals.Pending()) break;
  }
  if (result != EngineResult::kOk) {
    run.outcome = FlashError;
    run.fault_message = FaultMessage(result);
  }
}

void FlashRunOutcomeEnding(Machine& machine, RunState& run, RunGuards& guards) {
  if (!run.flash_started) return;
  if (guards.flash_window) guards.flash_window->Close();  // EC_CMD_FLASH_EXIT
  machine.hw.delay.Wait(100);
  if (guards.kbc_interface) guards.kbc_interface->Close();  // 0xAE
  if (run.outcome == Completed) {
    Message(machine, kYellow, kMsgFlashCompleted);
    machine.screen.SetBackground(kBlack);
    machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
    machine.screen.Write(kMsgAutoShutdown);
  } else if (run.outcome == FlashError) {
    Message(machine, kLightRed, run.fault_message != nullptr ? run.fault_message : kMsgFlashError);
  }
}

}  // namespace kestravo
