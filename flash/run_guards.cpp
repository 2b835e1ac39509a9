#include "flash/run_guards.h"

#include <array>

#include "flash/ec_host.h"
#include "flash/kbc_control.h"
#include "flash/screens.h"

namespace kestravo {

namespace {

// Sets or clears the bits of mask in an interrupt mask register, keeping the others.
void PutMaskBits(PortIo& io, uint16_t port, uint8_t mask, bool masked) {
  const uint8_t value = io.In8(port);
  io.Out8(port, static_cast<uint8_t>(masked ? value | mask : value & ~mask));
}

// The run state's block buffers, in the order they are obtained and released.
std::array<uint8_t**, 4> Buffers(RunState& run) {
  return {&run.ImageLow, &run.ImageHigh, &run.ReadBackLow, &run.ReadBackHigh};
}

}  // namespace

BlockBuffers::BlockBuffers(DosServices& dos, RunState& run) : dos_(dos), run_(run) {
  for (uint8_t** buffer : Buffers(run_)) *buffer = dos_.AllocBlock(kHalfBytes);
}

bool BlockBuffers::Obtained() const {
  return run_.ImageLow && run_.ImageHigh && run_.ReadBackLow && run_.ReadBackHigh;
}

void BlockBuffers::Release() {
  for (uint8_t** buffer : Buffers(run_)) {
    if (*buffer == nullptr) continue;
    dos_.FreeBlock(*buffer);
    *buffer = nullptr;
  }
}

void EnlistedGuard::MarkClosed() {
  closed_ = true;
  machine_.signals.Discharge(*this);
}

ConsoleGuard::ConsoleGuard(Machine& machine) : EnlistedGuard(machine) {
  SetCursorVisible(machine_.video, 0);
}

void ConsoleGuard::Close() {
  if (!Open()) return;
  machine_.screen.SetForeground(kLightGrey);
  machine_.screen.SetBackground(kBlack);
  SetCursorVisible(machine_.video, 1);
  MarkClosed();
}

void ConsoleGuard::Restore() {
  machine_.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  Close();
}

InterruptMaskGuard::InterruptMaskGuard(Machine& machine) : EnlistedGuard(machine) {
  keyboard_was_masked_ = (MaskKeyboardIrq(machine_.hw.io) & PIC1_IRQ1_MASK) != 0;
  mouse_was_masked_ = (MaskMouseIrq(machine_.hw.io) & PIC2_IRQ12_MASK) != 0;
}

void InterruptMaskGuard::Close() {
  if (!Open()) return;
  UnmaskKeyboardIrq(machine_.hw.io);
  MarkClosed();
}

void InterruptMaskGuard::Restore() {
  if (!Open()) return;
  if (keyboard_was_masked_)
    PutMaskBits(machine_.hw.io, PIC1_IMR, PIC1_IRQ1_MASK, *keyboard_was_masked_);
  if (mouse_was_masked_)
    PutMaskBits(machine_.hw.io, PIC2_IMR, PIC2_IRQ12_MASK, *mouse_was_masked_);
  MarkClosed();
}

void KeyboardScanGuard::Close() {
  if (!Open()) return;
  EnableKeyboard(machine_.hw);
  MarkClosed();
}

KbcInterfaceGuard::KbcInterfaceGuard(Machine& machine) : EnlistedGuard(machine) {
  (void)SendKbcCommand(machine_.hw, KBC_CMD_DISABLE_KEYBOARD);
}

void KbcInterfaceGuard::Close() {
  if (!Open()) return;
  (void)SendKbcCommand(machine_.hw, KBC_CMD_ENABLE_KEYBOARD);
  MarkClosed();
}

FlashUpdateWindow::FlashUpdateWindow(Machine& machine, SignalGate::HeldWork work)
    : EnlistedGuard(machine) {
  // A signal that came before the window ends the run here, before the EC is touched.
  machine_.signals.Hold(work);
  held_ = true;
  entered_ = EcWriteCommand(machine_.hw, EC_CMD_FLASH_ENTER);
}

void FlashUpdateWindow::Close() {
  if (!Open()) return;
  if (!held_) {
    MarkClosed();
    return;
  }
  // An EC that no longer takes bytes cannot be helped; the run ends either way.
  (void)EcWriteCommand(machine_.hw, EC_CMD_FLASH_EXIT);
  machine_.signals.Release();
  MarkClosed();
}

}  // namespace kestravo
