#include "flash/flash_engine.h"

#include "flash/ec_host.h"
#include "flash/screens.h"
#include "flash/spi_bridge.h"

namespace kestravo {

namespace {

constexpr uint8_t kCellCharacter = 0xDB;
constexpr uint8_t SPI_BLOCK_ERASE_64K = 0xD8;  // what the EC is asked to erase a block with

void DrawCell(TextScreen& screen, int& column) {
  const char cell[2] = {static_cast<char>(kCellCharacter), '\0'};
  screen.MoveTo(column, ProgressBar);
  screen.Write(cell);
  if (column < kLastCellColumn) ++column;
}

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

// An attempt the hardware stopped answering in fails like one whose bytes differed: the
// marker turns light red and the flash run erases the block and tries again. The result
// keeps the reason, for the message if the block is given up.
EngineResult FailAttempt(TextScreen& screen, RunState& run, EngineResult why) {
  run.VerifyFailed = 1;
  ShowVerifyMarker(screen, run);
  return why;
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

// Direct path: chip erases until the first 64 KB read blank. A pass the part does not
// answer (a moment's glitch on the bridge) is followed by the next one; only a part that
// stays unreachable through every pass ends the erase as silent.
EngineResult EraseDirect(Hardware& hw) {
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

}  // namespace

void AdvanceFlashedBytes(RunState& run) {
  if (run.FlashedBytes < run.ImageLength) ++run.FlashedBytes;
}

EngineResult EraseBlock(Machine& machine, RunState& run, uint16_t block) {
  if (run.DirectSpiPath) return EraseDirect(machine.hw);
  const uint8_t request[] = {EC_CMD_FLASH_ERASE, SPI_BLOCK_ERASE_64K,
                             static_cast<uint8_t>(block & 0xFF), 0x00, 0x00};
  for (uint8_t byte : request)
    if (!EcWriteCommand(machine.hw, byte)) return EngineResult::kEcTimeout;
  return EngineResult::kOk;
}

EngineResult EcProgramStart(Machine& machine, const RunState& run, uint16_t block) {
  // 0xAD is SST's auto-address-increment programming; every other maker gets page program.
  const uint8_t opcode = run.FlashMakerId == 0xBF ? 0xAD : 0x02;
  const uint8_t request[] = {EC_CMD_FLASH_PROGRAM, opcode, static_cast<uint8_t>(block & 0xFF),
                             0x00, 0x00};
  for (uint8_t byte : request)
    if (!EcWriteCommand(machine.hw, byte)) return EngineResult::kEcTimeout;
  return EngineResult::kOk;
}

EngineResult ProgramAndVerify(Machine& machine, RunState& run) {
  Hardware& hw = machine.hw;
  TextScreen& screen = machine.screen;

  // Program phase.
  screen.SetForeground(kWhite);
  screen.MoveTo(1, ProgressBar);
  screen.Write(MainScreenRowText(ProgressBar, kIdentityMode));
  if (!run.DirectSpiPath) {
    EngineResult started = EcProgramStart(machine, run, run.BlockIndex);
    if (started != EngineResult::kOk) return FailAttempt(screen, run, started);
  }
  uint16_t step = 0;
  int column = kFirstCellColumn;
  uint16_t address = 0;
  screen.SetForeground(kLightRed);
  screen.MoveTo(kMessageAt.column, kMessageAt.row);
  screen.Write(kMsgProgram);
  screen.SetForeground(kYellow);
  const uint32_t step_bytes = run.ImageLength / kStepDivisor + kStepAddend;
  for (const uint8_t* half : {run.ImageLow, run.ImageHigh}) {
    step = 0;
    for (uint32_t i = 0; i < kHalfBytes; ++i) {
      if (run.DirectSpiPath) {
        if (!SpiProgramByte(hw, 0x00, address, half[i]))
          return FailAttempt(screen, run, EngineResult::kSpiTimeout);
        ++address;
      } else if (!EcWriteData(hw, half[i])) {
        return FailAttempt(screen, run, EngineResult::kEcTimeout);
      }
      AdvanceFlashedBytes(run);
      ++step;
      if (uint32_t{step} >= step_bytes) {
        step = 0;
        DrawCell(screen, column);
        ShowFlashedBytes(screen, run);
      }
    }
  }
  ShowFlashedBytes(screen, run);

  // Verify phase. After 65,536 increments the direct-path address has wrapped to 0.
  if (run.DirectSpiPath) SpiReadStart(hw, 0x00, address);
  screen.SetForeground(kLightRed);
  screen.MoveTo(kMessageAt.column, kMessageAt.row);
  screen.Write(kMsgVerify);
  if (!run.DirectSpiPath) {
    if (!EcWriteCommand(hw, EC_CMD_FLASH_READ) ||
        !EcWriteCommand(hw, static_cast<uint8_t>(run.BlockIndex & 0xFF)))
      return FailAttempt(screen, run, EngineResult::kEcTimeout);
  }
  step = 0;
  column = kFirstCellColumn;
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
    step = 0;
    bool cell_mismatch = false;
    for (uint32_t i = 0; i < kHalfBytes; ++i) {
      uint8_t byte = 0;
      if (run.DirectSpiPath) {
        byte = SpiReadByte(hw);
      } else {
        bool answered = false;
        byte = EcReadData(hw, &answered);
        unanswered = answered ? 0 : unanswered + 1;
        any_answered = any_answered || answered;
        if (unanswered == kMaxUnansweredReadBacks)
          return FailAttempt(screen, run,
                             any_answered ? EngineResult::kMismatch : EngineResult::kEcTimeout);
      }
      read_backs[h][i] = byte;
      if (byte != images[h][i]) {
        run.VerifyFailed = 1;
        cell_mismatch = true;
      }
      if (++step == kVerifyCellBytes) {
        step = 0;
        screen.SetForeground(cell_mismatch ? kRed : kWhite);
        cell_mismatch = false;
        DrawCell(screen, column);
      }
    }
  }
  ShowVerifyMarker(screen, run);
  return run.VerifyFailed == 0 ? EngineResult::kOk : EngineResult::kMismatch;
}

}  // namespace kestravo
