#include "flash/driver.h"

#include <cstdio>
#include <cstring>

#include "flash/flash_run.h"
#include "flash/image_identification.h"
#include "flash/run_state.h"
#include "flash/screens.h"
#include "flash/system_check.h"

namespace kestravo {
namespace {

// Phase 1: a fresh run state, a cleared screen.
void StartRun(Machine& machine, RunState& run) {
  run = RunState{};
  ClearScreen(machine.screen);
}

// Phase 7: keep the argument for display and open the file under its full name. On
// failure the message is shown and the run is refused.
[[nodiscard]] bool OpenImageFile(Machine& machine, RunState& run, const char* argument) {
  run.argument = argument;
  // The field on the screen is 15 columns wide; a longer name shows its first 15.
  std::strncpy(run.file_name, argument, kFileNameWidth);
  run.file_name[kFileNameWidth] = '\0';
  run.image_file = std::fopen(argument, "rb");
  if (run.image_file != nullptr) return true;
  machine.screen.SetForeground(kLightRed);
  machine.screen.MoveTo(kMessageAt.column, kMessageAt.row);
  machine.screen.Write(kMsgCanNotOpen);
  run.outcome = Refused;
  return false;
}

// Phase 8: read and scan the image, then the identity screen. Without a scan buffer
// nothing was found and the logo screen stays.
void IdentifyImage(Machine& machine, RunState& run) {
  if (!ReadAndScanImage(machine.dos, run.image_file, run.identity, run.ImageLength)) return;
  run.version_found = run.identity.version_found;
  MainScreen(machine.screen, kIdentityMode);
  ShowIdentity(machine.screen, run);
}

// Phase 9: true when the file is over 64 KB (the message is shown); the run is refused.
[[nodiscard]] bool RefuseOversizeImage(Machine& machine, RunState& run) {
  if (!ImageSizeCheck(machine.screen, run.argument)) return false;
  run.outcome = Refused;
  return true;
}

void ReleaseBlock(Machine& machine, uint8_t*& block) {
  if (block == nullptr) return;
  machine.dos.FreeBlock(block);
  block = nullptr;
}

// Phase 12: release the block buffers the flash run obtained and close the image file;
// only what is open is closed.
void ReleaseAndClose(Machine& machine, RunState& run) {
  ReleaseBlock(machine, run.ImageLow);
  ReleaseBlock(machine, run.ImageHigh);
  ReleaseBlock(machine, run.ReadBackLow);
  ReleaseBlock(machine, run.ReadBackHigh);
  if (run.image_file != nullptr) {
    std::fclose(run.image_file);
    run.image_file = nullptr;
  }
}

int ExitStatus(RunOutcome outcome) {
  switch (outcome) {
    case Completed: return kExitCompleted;
    case FlashError: return kExitFlashError;
    case Refused: return kExitRefused;
  }
  return kExitRefused;
}

// Phase 14, the common ending of every run past the usage check. Returns the exit status.
int CommonEnding(Machine& machine, RunState& run) {
  machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  SystemCheckClosing(machine, run);
  machine.screen.SetForeground(kLightGrey);
  machine.screen.SetBackground(kBlack);
  SystemCheckShowCursor(machine);
  // The end of the program: DOS closes a file the run left open (the oversize path).
  if (run.image_file != nullptr) {
    std::fclose(run.image_file);
    run.image_file = nullptr;
  }
  return ExitStatus(run.outcome);
}

}  // namespace

int KestravoRun(Machine& machine, int argc, const char* const argv[]) {
  RunState run;
  StartRun(machine, run);                     // 1
  SystemCheckStartUp(machine);                // 2
  if (argc < 2 || argv[1] == nullptr) {       // 3
    UsageScreen(machine.screen);
    return kExitCompleted;
  }
  SystemCheckHideCursor(machine);             // 4
  MainScreen(machine.screen, kLogoMode);      // 5
  SystemCheckReadIdentity(machine, run);      // 6
  if (!OpenImageFile(machine, run, argv[1])) {  // 7
    ReleaseAndClose(machine, run);            // 12
    return CommonEnding(machine, run);        // 14
  }
  IdentifyImage(machine, run);                // 8
  if (RefuseOversizeImage(machine, run))      // 9: the file stays open to the end
    return CommonEnding(machine, run);        // 14
  if (SystemCheckValidate(machine, run))      // 10
    FlashRun(machine, run);                   // 11
  ReleaseAndClose(machine, run);              // 12
  FlashRunOutcomeEnding(machine, run);        // 13
  return CommonEnding(machine, run);          // 14
}

}  // namespace kestravo
