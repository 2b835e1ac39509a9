#pragma once
#include <cstdint>
#include <optional>

#include "flash/machine.h"
#include "flash/run_state.h"

namespace kestravo {

// What a run changes on the machine, each change held by a guard from the phase that makes
// it to the phase that puts it back. While a guard is open it is enlisted with the signal
// gate: a signal that ends the run early has every open guard put back, the latest change
// first, so that the technician is never left with a dead keyboard or a hidden cursor. A
// guard that goes out of scope unclosed closes itself.
class EnlistedGuard : public RunGuard {
 public:
  EnlistedGuard(const EnlistedGuard&) = delete;
  EnlistedGuard& operator=(const EnlistedGuard&) = delete;

 protected:
  explicit EnlistedGuard(Machine& machine) : machine_(machine) { machine_.signals.Enlist(*this); }
  ~EnlistedGuard() = default;
  // Whether the change is still to be put back. A guard is closed once, by whichever
  // comes first: the close at its phase, a signal's restore, or the destructor. A signal
  // that comes while a close is under way restores the guard itself: putting back twice is
  // harmless, not putting back at all is not.
  [[nodiscard]] bool Open() const { return !closed_; }
  void MarkClosed();

  Machine& machine_;

 private:
  bool closed_ = false;
};

// The cursor hidden (phase 4) and the screen's colours changed: at the end, colours 7 on 0
// and the cursor shown, the program's very last steps.
class ConsoleGuard final : public EnlistedGuard {
 public:
  explicit ConsoleGuard(Machine& machine);
  ~ConsoleGuard() { Close(); }
  void Close();
  // A run ended by a signal also leaves the cursor where a normal ending leaves it.
  void Restore() override;
};

// IRQ1 and IRQ12 masked at the 8259s (phase 6). A normal ending unmasks IRQ1 and leaves
// the mouse's line masked; a run ended early puts both lines back as it found them.
class InterruptMaskGuard final : public EnlistedGuard {
 public:
  explicit InterruptMaskGuard(Machine& machine);
  ~InterruptMaskGuard() { Close(); }
  void Close();
  void Restore() override;

 private:
  // How each line was found, once the guard has masked it.
  std::optional<bool> keyboard_was_masked_;
  std::optional<bool> mouse_was_masked_;
};

// Every run past the usage check tells the keyboard to scan again at its end, whether or
// not the flash phase stopped it.
class KeyboardScanGuard final : public EnlistedGuard {
 public:
  explicit KeyboardScanGuard(Machine& machine) : EnlistedGuard(machine) {}
  ~KeyboardScanGuard() { Close(); }
  void Close();
  void Restore() override { Close(); }
};

// The 8042's keyboard interface disabled (0xAD) before the flash, enabled again (0xAE)
// once the EC has left flash-update mode.
class KbcInterfaceGuard final : public EnlistedGuard {
 public:
  explicit KbcInterfaceGuard(Machine& machine);
  ~KbcInterfaceGuard() { Close(); }
  void Close();
  void Restore() override { Close(); }
};

// While the EC may be in flash-update mode a signal waits; closing the window takes the EC
// out of the mode and lets a waiting signal act. The EC leaves and re-enters the mode once
// inside the window (after the flash identification); the window spans both stays.
class FlashUpdateWindow final : public EnlistedGuard {
 public:
  // Holds signals for work on the flash, then EC_CMD_FLASH_ENTER; Entered() tells whether
  // the EC took it.
  FlashUpdateWindow(Machine& machine, SignalGate::HeldWork work);
  ~FlashUpdateWindow() { Close(); }
  [[nodiscard]] bool Entered() const { return entered_; }
  // EC_CMD_FLASH_EXIT, then signals are let through again.
  void Close();
  void Restore() override { Close(); }

 private:
  bool held_ = false;
  bool entered_ = false;
};

// The flash run's four block buffers, ImageLow, ImageHigh, ReadBackLow and ReadBackHigh of
// the run state, each a 32 KB block from DOS: obtained in the flash run's preparation,
// released at phase 12, or by the destructor on any other way out. They change nothing on
// the machine, so they are not enlisted: a signal that ends the program leaves them to DOS,
// which takes back what a program held.
class BlockBuffers {
 public:
  BlockBuffers(DosServices& dos, RunState& run);
  BlockBuffers(const BlockBuffers&) = delete;
  BlockBuffers& operator=(const BlockBuffers&) = delete;
  ~BlockBuffers() { Release(); }
  // All four could be had.
  [[nodiscard]] bool Obtained() const;
  // Frees each buffer that was had, once; the run state's pointers become null.
  void Release();

 private:
  DosServices& dos_;
  RunState& run_;
};

// The guards of one run, in the order the run opens them; their destructors run in the
// reverse order, the order in which a run puts things back.
struct RunGuards {
  std::optional<ConsoleGuard> console;
  std::optional<InterruptMaskGuard> interrupt_masks;
  std::optional<KeyboardScanGuard> keyboard_scan;
  std::optional<BlockBuffers> block_buffers;
  std::optional<KbcInterfaceGuard> kbc_interface;
  std::optional<FlashUpdateWindow> flash_window;
};

}  // namespace kestravo
