#include "flash/flash_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/ec_host.h"
#include "flash/flash_engine.h"
#include "flash/image_identification.h"
#include "flash/kbc_control.h"
#include "flash/screens.h"
#include "flash/spi_bridge.h"

namespace kestravo {

namespace {

// How the flashing of one block ended. A block none of whose attempts verified is given
// up, and the loop goes on with the next; an erase that could not be done (the EC or the
// part did not answer through it, or the flash would not read blank) ends the flash.
struct BlockResult {
  enum class End : uint8_t { kVerified, kGivenUp, kEraseFailed };
  End end;
  EngineResult why;  // for a block not verified: what failed its last attempt, or the erase
};

// Why the hardware could not be reached, as a sentence for standard error; nothing more to
// say for a block that did not verify, which "Flash Error !" itself tells.
std::string FailureCause(EngineResult why) {
  switch (why) {
    case EngineResult::kEcTimeout: return " The EC does not answer.";
    case EngineResult::kSpiTimeout: return " The flash part does not answer.";
    case EngineResult::kNotBlank: return " The flash does not erase.";
    default: return "";
  }
}

// The flash is given up: FlashError, with the cause its ending says on standard error.
// The first cause is kept: it is the one that ended the flash.
void GiveUp(RunContext& context, FlashRunResult& flashed, EngineResult why) {
  if (context.run.RunOutcome != RunOutcome::FlashError) {
    flashed.cause = why;
    context.recorder.FlashGivenUp(why);
  }
  context.run.RunOutcome = RunOutcome::FlashError;
}

// A maker byte read without OBF is what the data port still held. The legacy-USB SMI
// handler may have taken the EC's answer off the port before the host looked, and the
// register then still holds the right code; but 0x00 and 0xFF are no JEDEC maker code
// (a code has odd parity), only what an EC that never answered leaves there.
bool NoMakerAnswer(bool answered, uint8_t maker) {
  return !answered && (maker == 0x00 || maker == 0xFF);
}

// The flash as it is, read along the run's path and written durably to the backup file.
// False (and a line on standard error) when it could not be read whole or written.
bool SaveBackup(RunContext& context) {
  Machine& machine = context.machine;
  const RunState& run = context.run;
  std::vector<uint8_t> copy(kBlockBytes);
  if (ReadFlashBlock(machine, run, copy.data()) != EngineResult::kOk) {
    machine.dos.Report(std::string(run.BackupPath) +
                       ": the flash could not be read whole; nothing was erased");
    return false;
  }
  std::string why;
  if (!machine.dos.WriteFileDurably(run.BackupPath, copy.data(), kBlockBytes, &why)) {
    machine.dos.Report(std::string(run.BackupPath) + ": " + why + "; nothing was erased");
    return false;
  }
  return true;
}

// Preparation step 1: the four block buffers. Without all of them nothing has reached the
// keyboard controller or the EC since the identity reads and the flash is untouched: the
// run declines (phase 12 releases what it got).
[[nodiscard]] bool ObtainBlockBuffers(RunContext& context) {
  Machine& machine = context.machine;
  RunGuards& guards = context.guards;
  guards.block_buffers.emplace(machine.dos, context.run);
  if (guards.block_buffers->Obtained()) return true;
  context.run.RunOutcome = RunOutcome::Refused;
  WriteMessage(machine.screen, kLightRed, kMsgNoMemory);
  machine.dos.Report("no memory for the block buffers: nothing was flashed");
  return false;
}

// Preparation steps 2 to 10, before the flash is written or read (work). A time-out of
// the EC or the flash ends it early.
EngineResult Prepare(RunContext& context, SignalGate::HeldWork work) {
  Machine& machine = context.machine;
  RunState& run = context.run;
  RunGuards& guards = context.guards;
  Hardware& hw = machine.hw;
  if (!run.ExemptProject) DisableKeyboard(hw);
  if (!run.ExemptProject) DisableMouse(hw);
  (void)hw.io.In8(KBC_DATA);
  hw.delay.Wait(100);
  guards.kbc_interface.emplace(machine);  // 0xAD: the interface stays off while flashing
  hw.delay.Wait(500);

  // From here the EC may be in flash-update mode: a signal waits for the run to end.
  guards.flash_window.emplace(machine, work);  // EC_CMD_FLASH_ENTER
  if (!guards.flash_window->Entered()) return EngineResult::kEcTimeout;
  hw.delay.Wait(100);
  SpiBridgeConfigure(hw, SIO_LDN_SPI_BRIDGE);
  SpiPartId part;
  if (!SpiIdentify(hw, run.DirectSpiPath, &part)) return EngineResult::kSpiTimeout;
  context.recorder.FlashPartIdentified(run.DirectSpiPath, part);
  run.FlashPath = &ChooseBlockPath(run.DirectSpiPath);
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
    context.recorder.FlashMakerRead(run.FlashMakerId);
  }
  run.BlockIndex = 0;
  machine.screen.SetForeground(kYellow);
  return EngineResult::kOk;
}

// Block loop steps 1 and 2: the four buffers filled with 0xFF, then the block's two halves
// taken from the copy the scan kept; what the copy does not fill stays 0xFF. Gives the
// counts taken.
void ReadBlock(RunState& run, uint32_t& low, uint32_t& high) {
  std::memset(run.ImageLow, 0xFF, kHalfBytes);
  std::memset(run.ImageHigh, 0xFF, kHalfBytes);
  std::memset(run.ReadBackLow, 0xFF, kHalfBytes);
  std::memset(run.ReadBackHigh, 0xFF, kHalfBytes);
  const uint32_t start = uint32_t{run.BlockIndex} * kBlockBytes;
  const auto size = static_cast<uint32_t>(run.ImageBytes.size());
  const uint32_t remaining = size > start ? size - start : 0;
  low = std::min(remaining, kHalfBytes);
  high = std::min(remaining - low, kHalfBytes);
  if (low != 0) std::memcpy(run.ImageLow, run.ImageBytes.data() + start, low);
  if (high != 0) std::memcpy(run.ImageHigh, run.ImageBytes.data() + start + low, high);
  run.FirstHalfCount = static_cast<uint16_t>(low);
}

// How the image's block BlockIndex was had.
enum class BlockRead : uint8_t {
  kRead,       // the bytes the scan saw, padded with 0xFF
  kPastImage,  // past the bytes the scan saw: nothing more to flash
  kUnscanned,  // the scan kept no copy (it had no buffer): refused
};

// Block loop steps 1 and 2 for block BlockIndex, from the bytes the scan read and showed.
// A file that holds other bytes by now (rewritten while a prompt waited) is named in a
// note, and the copy is used all the same (done: "flashed", "compared"). Without a copy
// the run is refused, with the message shown and said on standard error, ending in what
// was therefore not done.
BlockRead ReadImageBlock(RunContext& context, const char* done, const char* not_done) {
  Machine& machine = context.machine;
  RunState& run = context.run;
  const char* name = run.FilePath != nullptr ? run.FilePath : "the image";
  if (!run.ImageCopied) {
    run.RunOutcome = RunOutcome::Refused;
    WriteMessage(machine.screen, kLightRed, kMsgCanNotOpen);
    machine.dos.Report(std::string(name) + ": was never read whole; " + not_done);
    return BlockRead::kUnscanned;
  }
  // Past the bytes the scan saw there is nothing to flash, whatever the file holds now;
  // for an image of at most 64 KB this is the short pass after block 0 that ends the loop.
  if (run.BlockIndex > 0 && uint32_t{run.BlockIndex} * kBlockBytes >= run.ImageBytes.size())
    return BlockRead::kPastImage;
  if (run.BlockIndex == 0 && run.ImageFile != nullptr &&
      !FileStillHolds(run.ImageFile, run.ImageBytes))
    machine.dos.Report(std::string(name) + ": changed since it was scanned; the bytes scanned and "
                       "shown are " + done + ", not the file as it is now");
  uint32_t low = 0;
  uint32_t high = 0;
  ReadBlock(run, low, high);
  return BlockRead::kRead;
}

// An erase of the block along the run's path, timed and told to the recorder.
EngineResult RecordedErase(RunContext& context) {
  Machine& machine = context.machine;
  RunState& run = context.run;
  const uint64_t started_us = machine.hw.delay.NowUs();
  const EngineResult erased = EraseBlock(machine, run, run.BlockIndex);
  context.recorder.BlockErased(run.BlockIndex, erased, machine.hw.delay.NowUs() - started_us);
  return erased;
}

// One pass of the block loop for a block already read into the buffers: erase, then up
// to kMaxAttempts program-and-verify attempts, each failed one followed by an erase.
BlockResult FlashBlock(RunContext& context) {
  Machine& machine = context.machine;
  RunState& run = context.run;
  TextScreen& screen = machine.screen;
  screen.SetForeground(kYellow);
  screen.MoveTo(kBlockMarkerColumn + run.BlockIndex, kEraseRow);
  screen.Write("*");
  screen.MoveTo(kBlockMarkerColumn + run.BlockIndex, kProgramRow);
  screen.Write("*");

  run.SavedFlashedBytes = run.FlashedBytes;
  WriteMessage(screen, kYellow, kMsgWaitErase);
  EngineResult erased = RecordedErase(context);
  if (erased != EngineResult::kOk) return {BlockResult::End::kEraseFailed, erased};
  WriteMessage(screen, kYellow, kMsgEraseCleared);
  run.RetryCount = 0;
  machine.hw.delay.Wait(1000);

  for (;;) {
    AttemptSteps steps;
    const EngineResult attempt = ProgramAndVerify(machine, run, &steps);
    context.recorder.AttemptEnded(run.BlockIndex, steps);
    if (attempt == EngineResult::kOk) return {BlockResult::End::kVerified, attempt};
    // A byte that differed and a moment in which the part or the EC did not answer fail
    // the attempt alike: the block is erased and programmed again.
    run.FlashedBytes = run.SavedFlashedBytes;
    ++run.RetryCount;
    erased = RecordedErase(context);
    if (erased != EngineResult::kOk) return {BlockResult::End::kEraseFailed, erased};
    if (run.RetryCount > kMaxAttempts - 1) return {BlockResult::End::kGivenUp, attempt};
  }
}

}  // namespace

FlashRunResult FlashRun(RunContext& context) {
  Machine& machine = context.machine;
  RunState& run = context.run;
  FlashRunResult flashed;
  if (!ObtainBlockBuffers(context)) return flashed;
  flashed.began = true;
  const EngineResult prepared = Prepare(context, SignalGate::HeldWork::kWriting);
  if (prepared != EngineResult::kOk) {
    GiveUp(context, flashed, prepared);
    return flashed;
  }
  for (;;) {
    if (ReadImageBlock(context, "flashed", "nothing was flashed") != BlockRead::kRead) break;
    // The child switches legacy USB emulation off; what it returns does not matter.
    (void)machine.dos.RunProgram(kChildProgram);
    // Once the emulation can no longer take the EC's answers, the flash is copied before
    // anything of it is erased; without a copy nothing is erased.
    if (run.BackupPath != nullptr && run.BlockIndex == 0 && !SaveBackup(context)) {
      run.RunOutcome = RunOutcome::Refused;
      WriteMessage(machine.screen, kLightRed, kMsgBackupFailed);
      break;
    }
    const BlockResult block = FlashBlock(context);
    if (block.end != BlockResult::End::kVerified) GiveUp(context, flashed, block.why);
    if (block.end == BlockResult::End::kEraseFailed) break;
    ++run.BlockIndex;
    // A signal that came during the block ends the run once the block's attempts are over.
    if (machine.signals.Pending()) break;
  }
  return flashed;
}

bool FlashReadRun(RunContext& context, uint8_t* out) {
  Machine& machine = context.machine;
  RunGuards& guards = context.guards;
  EngineResult result = Prepare(context, SignalGate::HeldWork::kReading);
  if (result == EngineResult::kOk) {
    // The legacy-USB emulation would take the EC's answers: off first, as before a flash.
    (void)machine.dos.RunProgram(kChildProgram);
    result = ReadFlashBlock(machine, context.run, out);
  }
  if (guards.flash_window) guards.flash_window->Close();  // EC_CMD_FLASH_EXIT
  machine.hw.delay.Wait(100);
  if (guards.kbc_interface) guards.kbc_interface->Close();  // 0xAE
  if (result != EngineResult::kOk) {
    context.recorder.FlashGivenUp(result);
    machine.dos.Report(std::string("the flash could not be read whole: ") + kMsgFlashError +
                       FailureCause(result));
  }
  return result == EngineResult::kOk;
}

VerifyEnd FlashVerifyRun(RunContext& context, FlashComparison& comparison) {
  RunState& run = context.run;
  // The image's block is had before the EC is touched: an image that cannot be compared
  // leaves the EC out of flash-update mode.
  if (!ObtainBlockBuffers(context)) return VerifyEnd::kImageRefused;
  run.BlockIndex = 0;
  if (ReadImageBlock(context, "compared", "nothing was compared") != BlockRead::kRead)
    return VerifyEnd::kImageRefused;
  std::vector<uint8_t> flash(kBlockBytes);
  if (!FlashReadRun(context, flash.data())) {
    run.RunOutcome = RunOutcome::FlashError;
    return VerifyEnd::kFlashUnread;
  }
  comparison = FlashComparison{};
  const uint8_t* halves[] = {run.ImageLow, run.ImageHigh};
  for (uint32_t address = 0; address < kBlockBytes; ++address) {
    const uint8_t image = halves[address / kHalfBytes][address % kHalfBytes];
    if (flash[address] == image) continue;
    if (comparison.differing_bytes++ == 0) {
      comparison.first_difference = address;
      comparison.flash_byte = flash[address];
      comparison.image_byte = image;
    }
  }
  context.recorder.FlashCompared(comparison);
  if (comparison.first_difference) {
    char line[64];
    std::snprintf(line, sizeof line, "differs at 0x%05x: flash 0x%02x, image 0x%02x",
                  static_cast<unsigned>(*comparison.first_difference), comparison.flash_byte,
                  comparison.image_byte);
    context.machine.dos.Report(line);
  }
  return VerifyEnd::kCompared;
}

void FlashRunOutcomeEnding(RunContext& context, const FlashRunResult& flashed) {
  Machine& machine = context.machine;
  const RunState& run = context.run;
  RunGuards& guards = context.guards;
  if (!flashed.began) return;
  if (guards.flash_window) guards.flash_window->Close();  // EC_CMD_FLASH_EXIT
  machine.hw.delay.Wait(100);
  if (guards.kbc_interface) guards.kbc_interface->Close();  // 0xAE
  TextScreen& screen = machine.screen;
  switch (run.RunOutcome) {
    case RunOutcome::Completed:
      WriteMessage(screen, kYellow, kMsgFlashCompleted);
      screen.SetBackground(kBlack);
      screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
      screen.Write(kMsgAutoShutdown);
      break;
    case RunOutcome::FlashError:
      WriteMessage(screen, kLightRed, kMsgFlashError);
      machine.dos.Report(std::string(kMsgFlashError) + FailureCause(flashed.cause) +
                         " The EC flash may not hold the image: flash again before the "
                         "notebook is switched off.");
      break;
    case RunOutcome::Refused:
      break;
  }
}

}  // namespace kestravo
