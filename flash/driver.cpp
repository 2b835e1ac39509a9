#include "flash/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/flash_run.h"
#include "flash/image_identification.h"
#include "flash/run_guards.h"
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

void RefuseUnreadableFile(Machine& machine, RunState& run) {
  WriteMessage(machine.screen, kLightRed, kMsgCanNotOpen);
  run.RunOutcome = RunOutcome::Refused;
}

// Phase 7: keep the argument for display and open the file under its full name. Only a
// regular file is an image: a pipe or a device has no length to check and cannot be read
// a second time from its start, a directory holds no image. On failure the message is
// shown and the run is refused.
[[nodiscard]] bool OpenImageFile(Machine& machine, RunState& run, const char* argument) {
  // The field on the screen is 15 columns wide; a longer name shows its first 15.
  std::strncpy(run.FileName, argument, kFileNameWidth);
  run.FileName[kFileNameWidth] = '\0';
  run.FilePath = argument;
  std::string why;
  run.ImageFile = machine.dos.OpenRegularFile(argument, &why);
  if (run.ImageFile != nullptr) return true;
  RefuseUnreadableFile(machine, run);
  machine.dos.Report(std::string(argument) + ": " + why);
  return false;
}

// Phase 8: read and scan the image, then the identity screen. Without a scan buffer
// nothing was found and the logo screen stays. False when the file could not be put back
// to its start after the scan: the run is refused, since the blocks would not be the
// bytes scanned.
[[nodiscard]] bool IdentifyImage(Machine& machine, RunState& run) {
  const ImageScan scan =
      ReadAndScanImage(machine.dos, run.ImageFile, run.ImageIdentity, run.ImageLength);
  if (scan == ImageScan::kNoBuffer) return true;
  run.VersionFound = run.ImageIdentity.version_found;
  MainScreen(machine.screen, kIdentityMode);
  ShowIdentity(machine.screen, run);
  if (scan == ImageScan::kScanned) return true;
  RefuseUnreadableFile(machine, run);
  machine.dos.Report(std::string(run.FilePath) + ": cannot be read again from its start");
  return false;
}

// Phase 9: true when the file is over 64 KB (the message is shown); the run is refused.
[[nodiscard]] bool RefuseOversizeImage(Machine& machine, RunState& run) {
  if (!ImageSizeCheck(machine.dos, machine.screen, run.ImageFile)) return false;
  run.RunOutcome = RunOutcome::Refused;
  uint64_t length = 0;
  (void)machine.dos.FileLength(run.ImageFile, length);
  machine.dos.Report(std::string(run.FilePath) + ": " + std::to_string(length) +
                     " bytes, over the 65,536 an image may have; nothing was flashed");
  return true;
}

void CloseImageFile(RunState& run) {
  if (run.ImageFile == nullptr) return;
  std::fclose(run.ImageFile);
  run.ImageFile = nullptr;
}

// Phase 12: release the block buffers the flash run obtained and close the image file;
// only what is open is closed.
void ReleaseAndClose(RunState& run, RunGuards& guards) {
  if (guards.block_buffers) guards.block_buffers->Release();
  CloseImageFile(run);
}

int ExitStatus(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Completed: return kExitCompleted;
    case RunOutcome::FlashError: return kExitFlashError;
    case RunOutcome::Refused: return kExitRefused;
  }
  return kExitRefused;
}

// Phase 14, the common ending of every run past the usage check. Returns the exit status.
int CommonEnding(Machine& machine, RunState& run, RunGuards& guards) {
  machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  SystemCheckClosing(machine, run, guards);
  SystemCheckShowCursor(guards);  // after colours 7 on 0, the last step
  // The end of the program: DOS closes a file the run left open (the oversize path).
  CloseImageFile(run);
  return ExitStatus(run.RunOutcome);
}

}  // namespace

int KestravoReadRun(Machine& machine, const char* path) {
  RunState run;
  RunGuards guards;
  StartRun(machine, run);
  SystemCheckStartUp(machine);
  SystemCheckHideCursor(machine, guards);
  MainScreen(machine.screen, kLogoMode);
  SystemCheckReadIdentity(machine, run, guards);
  std::vector<uint8_t> flash(kBlockBytes);
  bool done = FlashReadRun(machine, run, guards, flash.data());
  std::string why;
  if (done && !machine.dos.WriteFileDurably(path, flash.data(), kBlockBytes, &why)) {
    machine.dos.Report(std::string(path) + ": " + why);
    done = false;
  }
  machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  if (guards.keyboard_scan) guards.keyboard_scan->Close();      // EnableKeyboard
  if (guards.interrupt_masks) guards.interrupt_masks->Close();  // UnmaskKeyboardIrq
  SystemCheckShowCursor(guards);
  return done ? 0 : 1;
}

int KestravoRun(Machine& machine, int argc, const char* const argv[], const char* backup_path) {
  RunState run;
  // What the run changes on the machine from phase 4 on, put back at phases 13 and 14, or
  // at once when a signal ends the run earlier; and the flash run's block buffers, released
  // at phase 12.
  RunGuards guards;
  FlashRunResult flashed;
  StartRun(machine, run);                                // 1
  run.BackupPath = backup_path;
  SystemCheckStartUp(machine);                           // 2
  if (argc < 2 || argv[1] == nullptr) {                  // 3
    UsageScreen(machine.screen);
    return kExitCompleted;
  }
  SystemCheckHideCursor(machine, guards);                // 4
  MainScreen(machine.screen, kLogoMode);                 // 5
  SystemCheckReadIdentity(machine, run, guards);         // 6
  if (!OpenImageFile(machine, run, argv[1]) ||           // 7
      !IdentifyImage(machine, run)) {                    // 8
    ReleaseAndClose(run, guards);                        // 12
    return CommonEnding(machine, run, guards);           // 14
  }
  if (RefuseOversizeImage(machine, run))                 // 9: the file stays open to the end
    return CommonEnding(machine, run, guards);           // 14
  if (SystemCheckValidate(machine, run))                 // 10
    flashed = FlashRun(machine, run, guards);            // 11
  ReleaseAndClose(run, guards);                          // 12
  FlashRunOutcomeEnding(machine, run, guards, flashed);  // 13
  return CommonEnding(machine, run, guards);             // 14
}

}  // namespace kestravo
