#include "flash/flash_run.h"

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

// Preparation steps 2 to 10. A time-out of the EC ends it early.
EngineResult Prepare(Machine& machine, RunState& run) {
  Hardware& hw = machine.hw;
  if (!run.ExemptProject) DisableKeyboard(hw);
  if (!run.ExemptProject) DisableMouse(hw);
  (void)hw.io.In8(KBC_DATA);
  hw.delay.Wait(100);
  (void)SendKbcCommand(hw, KBC_CMD_DISABLE_KEYBOARD);  // the interface stays off while flashing
  hw.delay.Wait(500);

  // From here the EC may be in flash-update mode: a signal now waits for the run to end.
  machine.signals.Hold();
  if (!EcWriteCommand(hw, EC_CMD_FLASH_ENTER)) return EngineResult::kEcTimeout;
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
    if (!answered) return EngineResult::kEcTimeout;
  }
  run.BlockIndex = 0;
  machine.screen.SetForeground(kYellow);
  return EngineResult::kOk;
}

// One pass of the block loop for a block already read into the buffers: erase, then up
// to kMaxAttempts program-and-verify attempts, each failed one followed by an erase.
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
    if (result != EngineResult::kMismatch) return result;
    run.FlashedBytes = run.saved_flashed_bytes;
    ++run.retry_count;
    result = EraseBlock(machine, run, run.BlockIndex);
    if (result != EngineResult::kOk) return result;
    if (run.retry_count > kMaxAttempts - 1) {
      run.outcome = FlashError;
      return EngineResult::kOk;
    }
  }
}

}  // namespace

void FlashRun(Machine& machine, RunState& run) {
  if (!ObtainBlockBuffers(machine, run)) {
    // Nothing has reached the keyboard controller or the EC since the identity reads and
    // the flash is untouched: the run declines to flash (phase 12 releases what it got).
    run.outcome = Refused;
    Message(machine, kLightRed, kMsgNoMemory);
    return;
  }
  run.flash_started = true;
  EngineResult result = Prepare(machine, run);
  while (result == EngineResult::kOk) {
    std::memset(run.ImageLow, 0xFF, kHalfBytes);
    std::memset(run.ImageHigh, 0xFF, kHalfBytes);
    std::memset(run.ReadBackLow, 0xFF, kHalfBytes);
    std::memset(run.ReadBackHigh, 0xFF, kHalfBytes);
    run.first_half_count =
        static_cast<uint16_t>(std::fread(run.ImageLow, 1, kHalfBytes, run.image_file));
    (void)std::fread(run.ImageHigh, 1, kHalfBytes, run.image_file);
    if (run.first_half_count < kHalfBytes && run.BlockIndex > 0) break;
    // The child switches legacy USB emulation off; what it returns does not matter.
    (void)machine.dos.RunProgram(kChildProgram);
    result = FlashBlock(machine, run);
    ++run.BlockIndex;
    // A signal that came during the block ends the run once the block's attempts are over.
    if (machine.signals.Pending()) break;
  }
  if (result != EngineResult::kOk) {
    run.outcome = FlashError;
    run.fault_message = FaultMessage(result);
  }
}

void FlashRunOutcomeEnding(Machine& machine, RunState& run) {
  if (!run.flash_started || run.outcome == Refused) return;
  Hardware& hw = machine.hw;
  // The EC leaves flash-update mode; an EC that no longer takes bytes cannot be helped.
  (void)EcWriteCommand(hw, EC_CMD_FLASH_EXIT);
  machine.signals.Release();
  hw.delay.Wait(100);
  (void)SendKbcCommand(hw, KBC_CMD_ENABLE_KEYBOARD);
  TextScreen& screen = machine.screen;
  if (run.outcome == Completed) {
    Message(machine, kYellow, kMsgFlashCompleted);
    screen.SetBackground(kBlack);
    screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
    screen.Write(kMsgAutoShutdown);
  } else {
    Message(machine, kLightRed, run.fault_message != nullptr ? run.fault_message : kMsgFlashError);
  }
}

}  // namespace kestravo
