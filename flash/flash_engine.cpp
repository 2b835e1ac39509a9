#include "flash/flash_engine.h"

#include <initializer_list>

#include "flash/ec_host.h"
#include "flash/screens.h"
#include "flash/spi_bridge.h"

namespace kestravo {

namespace {

constexpr uint8_t SPI_BLOCK_ERASE_64K = 0xD8;  // what the EC is asked to erase a block with

constexpr EngineResult OkOr(bool done, EngineResult failure) {
  return done ? EngineResult::kOk : failure;
}

// The bytes of one EC request, each on the command port.
EngineResult EcRequest(Hardware& hw, std::initializer_list<uint8_t> bytes) {
  for (uint8_t byte : bytes)
    if (!EcWriteCommand(hw, byte)) return EngineResult::kEcTimeout;
  return EngineResult::kOk;
}

// The EC erases a 64 KB block on one request; nothing is read back or waited for, the EC's
// pacing through IBF is the only handshake.
EngineResult EcEraseBlock(Hardware& hw, uint16_t block) {
  return EcRequest(hw, {EC_CMD_FLASH_ERASE, SPI_BLOCK_ERASE_64K,
                        static_cast<uint8_t>(block & 0xFF), 0x00, 0x00});
}

// One pass of the direct-path erase: the protection bits cleared, then a chip erase,
// waited for. False when the part did not answer within a wait's bound.
[[nodiscard]] bool ChipErasePass(Hardware& hw, uint8_t status) {
  if (!SpiWriteEnable(hw)) return false;
  // Block protection (status bits 2 and 3) must be clear, or the chip ignores the erase.
  SpiBegin(hw, WRSR);
  BridgeWrite(hw, BRIDGE_REG_DATA, static_cast<uint8_t>(status & 0xF3));
  // The first status poll closes the status write, which starts it. A part writing its
  // status register is busy for milliseconds and ignores everything but RDSR, so the
  // write-enable and the chip erase must wait until it is done.
  if (!SpiWaitReady(hw)) return false;
  if (!SpiWriteEnable(hw)) return false;
  SpiBegin(hw, SPI_CHIP_ERASE);
  SpiEnd(hw);  // its WRDI transaction closes the chip erase, which starts it
  return SpiWaitReady(hw);
}

// The direct path erases the whole chip, whatever the block: chip erases until the first
// 64 KB read blank. A pass the part does not answer (a moment's glitch on the bridge) is
// followed by the next one; only a part that stays unreachable through every pass ends the
// erase as silent.
EngineResult SpiEraseChip(Hardware& hw, uint16_t /*block*/) {
  SpiBegin(hw, RDSR);  // opens a status read whose answer is not needed
  uint8_t status = 0x00;
  bool reached_blank_check = false;
  for (int pass = 0; pass < kMaxErasePasses; ++pass) {
    if (ChipErasePass(hw, status)) {
      if (SpiBlankCheck(hw)) return EngineResult::kOk;
      reached_blank_check = true;
    }
    status = 0x01;  // later passes write 0x01: the protection bits stay clear as well
  }
  return reached_blank_check ? EngineResult::kNotBlank : EngineResult::kSpiTimeout;
}

EngineResult EcReadBackByte(Hardware& hw, uint8_t& byte) {
  bool answered = false;
  byte = EcReadData(hw, &answered);
  return OkOr(answered, EngineResult::kEcTimeout);
}

// The EC path: the EC programs and reads back its own flash on request, the data bytes
// going through its host interface.
constexpr BlockPath kEcPath = {
    .erase = EcEraseBlock,
    .start_program = [](Hardware& hw, const RunState& run) {
      return EcProgramStart(hw, run, run.BlockIndex);
    },
    .program_byte = [](Hardware& hw, uint16_t /*address*/, uint8_t byte) {
      return OkOr(EcWriteData(hw, byte), EngineResult::kEcTimeout);
    },
    .start_read_back = [](Hardware& hw, const RunState& run) {
      return EcRequest(hw, {EC_CMD_FLASH_READ, static_cast<uint8_t>(run.BlockIndex & 0xFF)});
    },
    .read_back_byte = EcReadBackByte,
    .read_back_bytes = [](Hardware& hw, uint8_t* out, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) {
        const EngineResult read = EcReadBackByte(hw, out[i]);
        if (read != EngineResult::kOk) return read;
      }
      return EngineResult::kOk;
    },
    .read_back_opens_before_label = false,
};

// The direct SPI path: each byte is its own page-program command, at the address the bytes
// have reached; the read-back is one read from the flash's first byte.
constexpr BlockPath kSpiPath = {
    .erase = SpiEraseChip,
    .start_program = [](Hardware&, const RunState&) { return EngineResult::kOk; },
    .program_byte = [](Hardware& hw, uint16_t address, uint8_t byte) {
      return OkOr(SpiProgramByte(hw, 0x00, address, byte), EngineResult::kSpiTimeout);
    },
    .start_read_back = [](Hardware& hw, const RunState&) {
      SpiReadStart(hw, 0x00, 0x0000);
      return EngineResult::kOk;
    },
    .read_back_byte = [](Hardware& hw, uint8_t& byte) {
      byte = SpiReadByte(hw);
      return EngineResult::kOk;
    },
    .read_back_bytes = [](Hardware& hw, uint8_t* out, uint32_t count) {
      SpiReadBytes(hw, out, count);
      return EngineResult::kOk;
    },
    .read_back_opens_before_label = true,
};

void ShowFlashedBytes(TextScreen& screen, const RunState& run) {
  screen.MoveTo(kFlashedBytesAt.column, kFlashedBytesAt.row);
  screen.Print("%-8.0f", static_cast<double>(run.FlashedBytes));
}

// The block's verify marker: yellow when the attempt verified, light red when it failed.
void ShowVerifyMarker(TextScreen& screen, const RunState& run) {
  screen.MoveTo(kBlockMarkerColumn + run.BlockIndex, kVerifyRow);
  screen.SetForeground(run.VerifyFailed == 0 ? kYellow : kLightRed);
  screen.Write("*");
}

// Every byte of both halves along the path, with a cell and the counter at each step of
// the bar. The step count starts again with each half.
EngineResult ProgramPhase(Machine& machine, RunState& run) {
  const BlockPath& path = *run.FlashPath;
  TextScreen& screen = machine.screen;
  screen.SetForeground(kWhite);
  DrawEmptyProgressBar(screen);  // clears the cells of an earlier attempt
  EngineResult result = path.start_program(machine.hw, run);
  if (result != EngineResult::kOk) return result;
  WriteMessage(screen, kLightRed, kMsgProgram);
  screen.SetForeground(kYellow);
  const uint32_t step_bytes = run.ImageLength / kStepDivisor + kStepAddend;
  int column = kProgressFirstColumn;
  uint16_t address = 0;
  for (const uint8_t* half : {run.ImageLow, run.ImageHigh}) {
    uint16_t step = 0;
    for (uint32_t i = 0; i < kHalfBytes; ++i) {
      result = path.program_byte(machine.hw, address, half[i]);
      if (result != EngineResult::kOk) return result;
      ++address;
      AdvanceFlashedBytes(run);
      ++step;
      if (uint32_t{step} >= step_bytes) {
        step = 0;
        DrawProgressCell(screen, column);
        ShowFlashedBytes(screen, run);
      }
    }
  }
  ShowFlashedBytes(screen, run);
  return EngineResult::kOk;
}

// Every byte read back along the path into the read-back buffers and compared, a white cell
// per stretch that matched and a red one per stretch with a mismatch. The first byte that
// differed goes into steps.
EngineResult VerifyPhase(Machine& machine, RunState& run, AttemptSteps& steps) {
  const BlockPath& path = *run.FlashPath;
  TextScreen& screen = machine.screen;
  EngineResult started = EngineResult::kOk;
  if (path.read_back_opens_before_label) started = path.start_read_back(machine.hw, run);
  WriteMessage(screen, kLightRed, kMsgVerify);
  if (!path.read_back_opens_before_label) started = path.start_read_back(machine.hw, run);
  if (started != EngineResult::kOk) return started;
  int column = kProgressFirstColumn;
  run.VerifyFailed = 0;
  const uint8_t* images[] = {run.ImageLow, run.ImageHigh};
  uint8_t* read_backs[] = {run.ReadBackLow, run.ReadBackHigh};
  // A read-back byte that did not come is compared like any other (a lost byte fails the
  // block, which is then tried again). A run of them ends the attempt at once rather than
  // spending the wait on each byte left: after answers, the stream came up short (bytes
  // taken by someone else), which fails the attempt like a wrong byte; without a single
  // answer the EC itself is silent.
  int unanswered = 0;
  bool any_answered = false;
  for (int h = 0; h < 2; ++h) {
    uint16_t step = 0;
    bool cell_mismatch = false;
    for (uint32_t i = 0; i < kHalfBytes; ++i) {
      uint8_t byte = 0;
      const EngineResult read = path.read_back_byte(machine.hw, byte);
      if (read == EngineResult::kOk) {
        unanswered = 0;
        any_answered = true;
      } else if (++unanswered == kMaxUnansweredReadBacks) {
        return any_answered ? EngineResult::kMismatch : read;
      }
      read_backs[h][i] = byte;
      if (byte != images[h][i]) {
        if (run.VerifyFailed == 0) {
          steps.first_mismatch = static_cast<uint32_t>(h) * kHalfBytes + i;
          steps.flash_byte = byte;
          steps.image_byte = images[h][i];
        }
        run.VerifyFailed = 1;
        cell_mismatch = true;
      }
      if (++step == kVerifyCellBytes) {
        step = 0;
        screen.SetForeground(cell_mismatch ? kRed : kWhite);
        cell_mismatch = false;
        DrawProgressCell(screen, column);
      }
    }
  }
  return run.VerifyFailed == 0 ? EngineResult::kOk : EngineResult::kMismatch;
}

}  // namespace

const BlockPath& ChooseBlockPath(bool direct_spi_path) {
  return direct_spi_path ? kSpiPath : kEcPath;
}

EngineResult ReadFlashBlock(Machine& machine, const RunState& run, uint8_t* out) {
  const BlockPath& path = *run.FlashPath;
  const EngineResult started = path.start_read_back(machine.hw, run);
  if (started != EngineResult::kOk) return started;
  return OkOr(path.read_back_bytes(machine.hw, out, kBlockBytes) == EngineResult::kOk,
              EngineResult::kEcTimeout);
}

void AdvanceFlashedBytes(RunState& run) {
  if (run.FlashedBytes < run.ImageLength) ++run.FlashedBytes;
}

EngineResult EraseBlock(Machine& machine, RunState& run, uint16_t block) {
  return run.FlashPath->erase(machine.hw, block);
}

EngineResult EcProgramStart(Hardware& hw, const RunState& run, uint16_t block) {
  // 0xAD is SST's auto-address-increment programming; every other maker gets page program.
  const uint8_t opcode = run.FlashMakerId == 0xBF ? 0xAD : 0x02;
  return EcRequest(hw, {EC_CMD_FLASH_PROGRAM, opcode, static_cast<uint8_t>(block & 0xFF),
                        0x00, 0x00});
}

EngineResult ProgramAndVerify(Machine& machine, RunState& run, AttemptSteps* steps) {
  AttemptSteps unreported;
  AttemptSteps& told = steps != nullptr ? *steps : unreported;
  Delay& clock = machine.hw.delay;
  uint64_t started_us = clock.NowUs();
  EngineResult result = ProgramPhase(machine, run);
  told.program = result;
  told.program_us = clock.NowUs() - started_us;
  if (result == EngineResult::kOk) {
    started_us = clock.NowUs();
    result = VerifyPhase(machine, run, told);
    told.verify = result;
    told.verify_us = clock.NowUs() - started_us;
  }
  // An attempt the hardware stopped answering in fails like one whose bytes differed: the
  // marker turns light red and the flash run erases the block and tries again. The result
  // keeps the reason, for the message if the block is given up.
  if (result != EngineResult::kOk) run.VerifyFailed = 1;
  ShowVerifyMarker(machine.screen, run);
  return result;
}

}  // namespace kestravo
