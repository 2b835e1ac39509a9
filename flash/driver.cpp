#include "flash/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/flash_run.h"
#include "flash/image_identification.h"
#include "flash/run_context.h"
#include "flash/run_guards.h"
#include "flash/run_report.h"
#include "flash/run_state.h"
#include "flash/screens.h"
#include "flash/system_check.h"

namespace kestravo {
namespace {

// Phase 1: a fresh run state, a cleared screen.
void StartRun(RunContext& context) {
  context.run = RunState{};
  ClearScreen(context.machine.screen);
}

void RefuseUnreadableFile(RunContext& context) {
  WriteMessage(context.machine.screen, kLightRed, kMsgCanNotOpen);
  context.run.RunOutcome = RunOutcome::Refused;
}

// Phase 7: keep the argument for display and open the file under its full name. Only a
// regular file is an image: a pipe or a device has no length to check and cannot be read
// a second time from its start, a directory holds no image. On failure the message is
// shown and the run is refused.
[[nodiscard]] bool OpenImageFile(RunContext& context, const char* argument) {
  RunState& run = context.run;
  // The field on the screen is 15 columns wide; a longer name shows its first 15.
  std::strncpy(run.FileName, argument, kFileNameWidth);
  run.FileName[kFileNameWidth] = '\0';
  run.FilePath = argument;
  std::string why;
  run.ImageFile = context.machine.dos.OpenRegularFile(argument, &why);
  if (run.ImageFile != nullptr) return true;
  RefuseUnreadableFile(context);
  context.machine.dos.Report(std::string(argument) + ": " + why);
  return false;
}

// Phase 8: read and scan the image, then the identity screen. Without a scan buffer
// nothing was found and the logo screen stays. False when the file could not be put back
// to its start after the scan: the run is refused, since the blocks would not be the
// bytes scanned.
[[nodiscard]] bool IdentifyImage(RunContext& context) {
  Machine& machine = context.machine;
  RunState& run = context.run;
  ScannedImage scanned;
  const ImageScan scan = ReadAndScanImage(machine.dos, run.ImageFile, scanned, run.ImageLength,
                                          run.ImageBytes, run.ImageOversize);
  run.ImageIdentity = scanned.identity;
  run.ImageChecksum = scanned.checksum;
  if (scan == ImageScan::kNoBuffer) return true;
  run.ImageCopied = true;
  context.recorder.ImageIdentified(run);
  run.VersionFound = run.ImageIdentity.HasVersion();
  MainScreen(machine.screen, kIdentityMode);
  ShowIdentity(machine.screen, run);
  if (scan == ImageScan::kScanned) return true;
  RefuseUnreadableFile(context);
  machine.dos.Report(std::string(run.FilePath) + ": cannot be read again from its start");
  return false;
}

// Phase 9: true when the file is over 64 KB (the message is shown); the run is refused.
[[nodiscard]] bool RefuseOversizeImage(RunContext& context) {
  Machine& machine = context.machine;
  RunState& run = context.run;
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
void ReleaseAndClose(RunContext& context) {
  if (context.guards.block_buffers) context.guards.block_buffers->Release();
  CloseImageFile(context.run);
}

// Phases 7 to 9 as far as they go: the image opened, identified and shown, its size checked.
enum class ImageCheck : uint8_t {
  kPassed,
  kUnreadable,  // refused at phase 7 or 8: the run goes on with phase 12
  kOversize,    // refused at phase 9: straight to phase 14, the file still open
};

ImageCheck CheckImage(RunContext& context, const char* argument) {
  ReportRecorder& recorder = context.recorder;
  recorder.PhaseBegins(RunPhase::kOpenImage);
  if (!OpenImageFile(context, argument)) return ImageCheck::kUnreadable;  // 7
  recorder.PhaseBegins(RunPhase::kIdentifyImage);
  if (!IdentifyImage(context)) return ImageCheck::kUnreadable;            // 8
  recorder.PhaseBegins(RunPhase::kSizeCheck);
  if (RefuseOversizeImage(context)) return ImageCheck::kOversize;         // 9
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
int CommonEnding(RunContext& context) {
  context.recorder.PhaseBegins(RunPhase::kCommonEnding);
  const int status = ExitStatus(context.run.RunOutcome);
  const bool reported = context.recorder.RunEnds(context.run, status);
  context.machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  SystemCheckClosing(context);
  SystemCheckShowCursor(context.guards);  // after colours 7 on 0, the last step
  // The end of the program: DOS closes a file the run left open (the oversize path).
  CloseImageFile(context.run);
  return StatusWithReport(status, reported);
}

// The opening of a run that flashes nothing (--read, --verify): phases 1, 2 and 4 to 6 of
// a flash. False when the run was refused at phase 6 for want of an EC identity.
[[nodiscard]] bool OpenReadOnlyRun(RunContext& context) {
  ReportRecorder& recorder = context.recorder;
  recorder.PhaseBegins(RunPhase::kStart);
  StartRun(context);
  recorder.PhaseBegins(RunPhase::kLpcDecode);
  SystemCheckStartUp(context.machine);
  recorder.PhaseBegins(RunPhase::kHideCursor);
  SystemCheckHideCursor(context);
  recorder.PhaseBegins(RunPhase::kLogoScreen);
  MainScreen(context.machine.screen, kLogoMode);
  recorder.PhaseBegins(RunPhase::kSystemIdentity);
  SystemCheckReadIdentity(context);
  recorder.SystemIdentified(context.run);
  return !context.run.EcIdentityMissing;
}

// The ending of a run that flashed nothing: the report, then the cursor to the end of the
// run, the keyboard told to scan and IRQ1 unmasked, the colours reset and the cursor
// shown; no pause and no final EC command, which would power the notebook off for nothing.
int ReadOnlyEnding(RunContext& context, int status) {
  RunGuards& guards = context.guards;
  context.recorder.PhaseBegins(RunPhase::kCommonEnding);
  const bool reported = context.recorder.RunEnds(context.run, status);
  context.machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  if (guards.keyboard_scan) guards.keyboard_scan->Close();      // EnableKeyboard
  if (guards.interrupt_masks) guards.interrupt_masks->Close();  // UnmaskKeyboardIrq
  SystemCheckShowCursor(guards);
  return StatusWithReport(status, reported);
}

// What one run holds while it lasts, made in the order a signal's restore needs: the
// report's guard is enlisted before the run's own guards, so that a signal puts the machine
// back first and keeps the report last.
struct RunFrame {
  RunFrame(Machine& machine, ReportRecorder& recorder)
      : report(machine, run, recorder), context{machine, run, guards, recorder} {}
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;

  RunState run;
  ReportGuard report;
  // What the run changes on the machine from phase 4 on, put back at phases 13 and 14, or
  // at once when a signal ends the run earlier; and the flash run's block buffers,
  // released at phase 12.
  RunGuards guards;
  RunContext context;
};

}  // namespace

int KestravoReadRun(Machine& machine, const char* path, ReportRecorder& recorder) {
  RunFrame frame(machine, recorder);
  RunContext& context = frame.context;
  if (!OpenReadOnlyRun(context)) return SystemCheckNoIdentityEnding(context);
  recorder.PhaseBegins(RunPhase::kFlash);
  std::vector<uint8_t> flash(kBlockBytes);
  bool done = FlashReadRun(context, flash.data());
  std::string why;
  if (done && !machine.dos.WriteFileDurably(path, flash.data(), kBlockBytes, &why)) {
    machine.dos.Report(std::string(path) + ": " + why);
    done = false;
  }
  if (!done) frame.run.RunOutcome = RunOutcome::FlashError;
  return ReadOnlyEnding(context, done ? kExitCompleted : kExitFlashError);
}

int KestravoVerifyRun(Machine& machine, const char* image_path, ReportRecorder& recorder) {
  RunFrame frame(machine, recorder);
  RunContext& context = frame.context;
  if (!OpenReadOnlyRun(context)) return SystemCheckNoIdentityEnding(context);
  int status = kExitRefused;
  if (CheckImage(context, image_path) == ImageCheck::kPassed) {
    recorder.PhaseBegins(RunPhase::kFlash);
    FlashComparison comparison;
    if (FlashVerifyRun(context, comparison) == VerifyEnd::kCompared)
      status = comparison.first_difference ? kExitDiffers : kExitCompleted;
  }
  recorder.PhaseBegins(RunPhase::kReleaseAndClose);
  ReleaseAndClose(context);
  return ReadOnlyEnding(context, status);
}

int KestravoRun(Machine& machine, int argc, const char* const argv[], const char* backup_path,
                ReportRecorder& recorder) {
  RunFrame frame(machine, recorder);
  RunContext& context = frame.context;
  RunState& run = frame.run;
  FlashRunResult flashed;
  recorder.PhaseBegins(RunPhase::kStart);
  StartRun(context);                                               // 1
  run.BackupPath = backup_path;
  recorder.PhaseBegins(RunPhase::kLpcDecode);
  SystemCheckStartUp(machine);                                     // 2
  if (argc < 2 || argv[1] == nullptr) {                            // 3
    recorder.PhaseBegins(RunPhase::kUsage);
    UsageScreen(machine.screen);
    return kExitCompleted;
  }
  recorder.PhaseBegins(RunPhase::kHideCursor);
  SystemCheckHideCursor(context);                                  // 4
  recorder.PhaseBegins(RunPhase::kLogoScreen);
  MainScreen(machine.screen, kLogoMode);                           // 5
  recorder.PhaseBegins(RunPhase::kSystemIdentity);
  SystemCheckReadIdentity(context);                                // 6
  recorder.SystemIdentified(run);
  if (run.EcIdentityMissing) return SystemCheckNoIdentityEnding(context);
  switch (CheckImage(context, argv[1])) {                          // 7 to 9
    case ImageCheck::kUnreadable:
      recorder.PhaseBegins(RunPhase::kReleaseAndClose);
      ReleaseAndClose(context);                                    // 12
      return CommonEnding(context);                                // 14
    case ImageCheck::kOversize:                                    // the file stays open
      return CommonEnding(context);                                // 14
    case ImageCheck::kPassed:
      break;
  }
  recorder.PhaseBegins(RunPhase::kValidate);
  if (SystemCheckValidate(context)) {                              // 10
    recorder.PhaseBegins(RunPhase::kFlash);
    flashed = FlashRun(context);                                   // 11
  }
  recorder.PhaseBegins(RunPhase::kReleaseAndClose);
  ReleaseAndClose(context);                                        // 12
  recorder.PhaseBegins(RunPhase::kOutcomeEnding);
  FlashRunOutcomeEnding(context, flashed);                         // 13
  return CommonEnding(context);                                    // 14
}

}  // namespace kestravo
