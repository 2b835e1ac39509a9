#pragma once
#include "common/bios_video.h"
#include "common/hardware.h"
#include "common/key_input.h"
#include "common/text_screen.h"
#include "common/dos_services.h"
#include "common/signal_gate.h"

namespace kestravo {

// Everything a run of the flash utility reaches: the hardware, the BIOS services, the
// screen and DOS. Built by the platform (virtual notebook or machine) or by a test.
struct Machine {
  Hardware hw;
  KeyInput& keys;
  BiosVideo& video;
  TextScreen& screen;
  DosServices& dos;
  SignalGate& signals;
};

// Exit statuses of kestravo.
constexpr int kExitCompleted = 0;    // a completed run, and the usage screen
constexpr int kExitFlashError = 1;
constexpr int kExitRefused = 2;
constexpr int kExitNoMachine = 3;    // the machine cannot be reached
// A run that did all it was asked but keep its report (--report FILE).
constexpr int kExitReportLost = 4;
// kestravo --verify: the flash does not hold the image.
constexpr int kExitDiffers = 1;

}  // namespace kestravo
