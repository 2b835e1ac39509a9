#include "flash/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/flash_run.h"
#include "flash/image_identification.h"
#include "flash/run_guards.h"
#include "flash/run_report.h"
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
[[nodiscard]] bool IdentifyImage(Machine& machine, RunState& run, ReportRecorder& recorder) {
  const ImageScan scan = ReadAndScanImage(machine.dos, run.ImageFile, run.ImageIdentity,
                                          run.ImageLength, run.ImageBytes, run.ImageOversize);
  if (scan == ImageScan::kNoBuffer) return true;
  run.ImageCopied = true;
  recorder.ImageIdentified(run);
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
  // The copy the scan kept tells; without one, the open file's length.
  if (run.ImageCopied ? !ImageSizeCheck(machine.screen, run.ImageOversize)
                      : !ImageSizeCheck(machine.dos, machine.screen, run.ImageFile))
    return false;
  run.RunOutcome = RunOutcome::Refused;
  uint64_t length = 0;
  (void)machine.dos.FileLength(run.ImageFile, length);
  // Under a running system the closing says that nothing was flashed, once for the run.
  machine.dos.Report(std::string(run.FilePath) + ": " + std::to_string(length) +
                     " bytes, over the 65,536 an image may have" +
                     (machine.dos.PowerOffEndsOtherWork() ? "" : "; nothing was flashed"));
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

// Phases 7 to 9 as far as they go: the image opened, identified and shown, its size checked.
enum class ImageCheck : uint8_t {
  kPassed,
  kUnreadable,  // refused at phase 7 or 8: the run goes on with phase 12
  kOversize,    // refused at phase 9: straight to phase 14, the file still open
};

ImageCheck CheckImage(Machine& machine, RunState& run, const char* argument,
                      ReportRecorder& recorder) {
  recorder.PhaseBegins(RunPhase::kOpenImage);
  if (!OpenImageFile(machine, run, argument)) return ImageCheck::kUnreadable;  // 7
  recorder.PhaseBegins(RunPhase::kIdentifyImage);
  if (!IdentifyImage(machine, run, recorder)) return ImageCheck::kUnreadable;  // 8
  recorder.PhaseBegins(RunPhase::kSizeCheck);
  if (RefuseOversizeImage(machine, run)) return ImageCheck::kOversize;         // 9
  return ImageCheck::kPassed;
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
// The report is kept first: on a machine where the final EC command switches the power off,
// nothing after it runs.
int CommonEnding(Machine& machine, RunState& run, RunGuards& guards, ReportRecorder& recorder) {
  recorder.PhaseBegins(RunPhase::kCommonEnding);
  const int status = ExitStatus(run.RunOutcome);
  const bool reported = recorder.RunEnds(run, status);
  machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  SystemCheckClosing(machine, run, guards);
  SystemCheckShowCursor(guards);  // after colours 7 on 0, the last step
  // The end of the program: DOS closes a file the run left open (the oversize path).
  CloseImageFile(run);
  return StatusWithReport(status, reported);
}

// The opening of a run that flashes nothing (--read, --verify): phases 1, 2 and 4 to 6 of
// a flash.
void OpenReadOnlyRun(Machine& machine, RunState& run, RunGuards& guards,
                     ReportRecorder& recorder) {
  recorder.PhaseBegins(RunPhase::kStart);
  StartRun(machine, run);
  recorder.PhaseBegins(RunPhase::kLpcDecode);
  SystemCheckStartUp(machine);
  recorder.PhaseBegins(RunPhase::kHideCursor);
  SystemCheckHideCursor(machine, guards);
  recorder.PhaseBegins(RunPhase::kLogoScreen);
  MainScreen(machine.screen, kLogoMode);
  recorder.PhaseBegins(RunPhase::kSystemIdentity);
  SystemCheckReadIdentity(machine, run, guards);
  recorder.SystemIdentified(run);
}

// The ending of a run that flashed nothing: the report, then the cursor to the end of the
// run, the keyboard told to scan and IRQ1 unmasked, the colours reset and the cursor
// shown; no pause and no final EC command, which would power the notebook off for nothing.
int ReadOnlyEnding(Machine& machine, const RunState& run, RunGuards& guards,
                   ReportRecorder& recorder, int status) {
  recorder.PhaseBegins(RunPhase::kCommonEnding);
  const bool reported = recorder.RunEnds(run, status);
  machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  if (guards.keyboard_scan) guards.keyboard_scan->Close();      // EnableKeyboard
  if (guards.interrupt_masks) guards.interrupt_masks->Close();  // UnmaskKeyboardIrq
  SystemCheckShowCursor(guards);
  return StatusWithReport(status, reported);
}

}  // namespace

int KestravoReadRun(Machine& machine, const char* path) {
  ReportRecorder unreported;
  return KestravoReadRun(machine, path, unreported);
}

int KestravoReadRun(Machine& machine, const char* path, ReportRecorder& recorder) {
  RunState run;
  // Enlisted before the run's guards, a signal's restore reaches the report last.
  ReportGuard report(machine, run, recorder);
  RunGuards guards;
  OpenReadOnlyRun(machine, run, guards, recorder);
  if (run.EcIdentityMissing) return SystemCheckNoIdentityEnding(machine, run, guards, recorder);
  recorder.PhaseBegins(RunPhase::kFlash);
  std::vector<uint8_t> flash(kBlockBytes);
  bool done = FlashReadRun(machine, run, guards, flash.data(), recorder);
  std::string why;
  if (done && !machine.dos.WriteFileDurably(path, flash.data(), kBlockBytes, &why)) {
    machine.dos.Report(std::string(path) + ": " + why);
    done = false;
  }
  if (!done) run.RunOutcome = RunOutcome::FlashError;
  return ReadOnlyEnding(machine, run, guards, recorder, done ? kExitCompleted : kExitFlashError);
}

int KestravoVerifyRun(Machine& machine, const char* image_path) {
  ReportRecorder unreported;
  return KestravoVerifyRun(machine, image_path, unreported);
}

int KestravoVerifyRun(Machine& machine, const char* image_path, ReportRecorder& recorder) {
  RunState run;
  ReportGuard report(machine, run, recorder);
  RunGuards guards;
  OpenReadOnlyRun(machine, run, guards, recorder);
  if (run.EcIdentityMissing) return SystemCheckNoIdentityEnding(machine, run, guards, recorder);
  int status = kExitRefused;
  if (CheckImage(machine, run, image_path, recorder) == ImageCheck::kPassed) {
    recorder.PhaseBegins(RunPhase::kFlash);
    FlashComparison comparison;
    if (FlashVerifyRun(machine, run, guards, recorder, comparison) == VerifyEnd::kCompared)
      status = comparison.first_difference ? kExitDiffers : kExitCompleted;
  }
  recorder.PhaseBegins(RunPhase::kReleaseAndClose);
  ReleaseAndClose(run, guards);
  return ReadOnlyEnding(machine, run, guards, recorder, status);
}

int KestravoRun(Machine& machine, int argc, const char* const argv[], const char* backup_path) {
  ReportRecorder unreported;
  return KestravoRun(machine, argc, argv, backup_path, unreported);
}

int KestravoRun(Machine& machine, int argc, const char* const argv[], const char* backup_path,
                ReportRecorder& recorder) {
  RunState run;
  // Enlisted before the run's guards, a signal's restore reaches the report last, once the
  // machine has been put back.
  ReportGuard report(machine, run, recorder);
  // What the run changes on the machine from phase 4 on, put back at phases 13 and 14, or
  // at once when a signal ends the run earlier; and the flash run's block buffers, released
  // at phase 12.
  RunGuards guards;
  FlashRunResult flashed;
  recorder.PhaseBegins(RunPhase::kStart);
  StartRun(machine, run);                                          // 1
  run.BackupPath = backup_path;
  recorder.PhaseBegins(RunPhase::kLpcDecode);
  SystemCheckStartUp(machine);                                     // 2
  if (argc < 2 || argv[1] == nullptr) {                            // 3
    recorder.PhaseBegins(RunPhase::kUsage);
    UsageScreen(machine.screen);
    return kExitCompleted;
  }
  recorder.PhaseBegins(RunPhase::kHideCursor);
  SystemCheckHideCursor(machine, guards);                          // 4
  recorder.PhaseBegins(RunPhase::kLogoScreen);
  MainScreen(machine.screen, kLogoMode);                           // 5
  recorder.PhaseBegins(RunPhase::kSystemIdentity);
  SystemCheckReadIdentity(machine, run, guards);                   // 6
  recorder.SystemIdentified(run);
  if (run.EcIdentityMissing) return SystemCheckNoIdentityEnding(machine, run, guards, recorder);
  switch (CheckImage(machine, run, argv[1], recorder)) {           // 7 to 9
    case ImageCheck::kUnreadable:
      recorder.PhaseBegins(RunPhase::kReleaseAndClose);
      ReleaseAndClose(run, guards);                                // 12
      return CommonEnding(machine, run, guards, recorder);         // 14
    case ImageCheck::kOversize:                                    // the file stays open
      return CommonEnding(machine, run, guards, recorder);         // 14
    case ImageCheck::kPassed:
      break;
  }
  recorder.PhaseBegins(RunPhase::kValidate);
  if (SystemCheckValidate(machine, run, recorder)) {               // 10
    recorder.PhaseBegins(RunPhase::kFlash);
    flashed = FlashRun(machine, run, guards, recorder);            // 11
  }
  recorder.PhaseBegins(RunPhase::kReleaseAndClose);
  ReleaseAndClose(run, guards);                                    // 12
  recorder.PhaseBegins(RunPhase::kOutcomeEnding);
  FlashRunOutcomeEnding(machine, run, guards, flashed);            // 13
  return CommonEnding(machine, run, guards, recorder);             // 14
}

}  // namespace kestravo
