#include "flash/system_check.h"

#include <cstring>
#include <string>

#include "flash/ec_host.h"
#include "flash/kbc_control.h"
#include "flash/report_text.h"
#include "flash/screens.h"
#include "flash/spi_bridge.h"

namespace kestravo {

namespace {

constexpr uint8_t kScanCodeY = 0x15;  // the Y key of a US layout, either case
// The system project names for which keyboard and mouse are left running during a flash.
constexpr const char* kExemptProjects[] = {"K204V", "B7730"};

// A text of the image or the EC, quoted, with what is not printable shown as \xNN.
std::string Shown(const char* text) { return "\"" + ReportText(text, false) + "\""; }

// One mismatch prompt: exactly one key, IRQ1 open only while it waits.
bool AskToContinue(Machine& machine, RunPrompt prompt, ReportRecorder& recorder) {
  WriteMessage(machine.screen, prompt == RunPrompt::kChip ? kMsgChipPrompt : kMsgProjectPrompt);
  UnmaskKeyboardIrq(machine.hw.io);
  const uint8_t scan_code = ReadScanCode(machine.keys);
  const bool yes = scan_code == kScanCodeY;
  recorder.PromptAnswered(prompt, scan_code, yes);
  if (yes) WriteMessage(machine.screen, kMsgPromptCleared);
  (void)MaskKeyboardIrq(machine.hw.io);
  return yes;
}

}  // namespace

void SystemCheckStartUp(Machine& machine) { LpcDecodeOpen(machine.hw.io); }

void SystemCheckDrainPorts(Hardware& hw) {
  // A read takes a pending byte out of the port's output buffer, so stale answers of an
  // earlier program do not reach the first EC command.
  for (int round = 0; round < 10; ++round) {
    (void)hw.io.In8(EC_DATA);
    (void)hw.io.In8(KBC_DATA);
    hw.delay.Wait(100);
  }
}

void SystemCheckHideCursor(Machine& machine, RunGuards& guards) { guards.console.emplace(machine); }

void SystemCheckReadIdentity(Machine& machine, RunState& run, RunGuards& guards) {
  Hardware& hw = machine.hw;
  guards.interrupt_masks.emplace(machine);  // IRQ1, then IRQ12
  // Whatever happens from here, the keyboard is told to scan again at the end.
  guards.keyboard_scan.emplace(machine);
  SystemCheckDrainPorts(hw);
  // An EC that does not take a command leaves the texts as whatever its port gave; the
  // comparison with the image and the prompts decide what happens next.
  (void)EcReadFirmwareVersion(hw, run.SystemVersion);
  (void)EcReadProjectName(hw, run.SystemProject);
  (void)EcReadChipId(hw, &run.SystemChipId[4]);
}

bool SystemCheckValidate(Machine& machine, RunState& run) {
  ReportRecorder unreported;
  return SystemCheckValidate(machine, run, unreported);
}

bool SystemCheckValidate(Machine& machine, RunState& run, ReportRecorder& recorder) {
  const ImageIdentity& image = run.ImageIdentity;
  if (image.project_found) {
    run.ProjectAccepted = std::strcmp(run.SystemProject, image.ImageProject) == 0;
    for (const char* exempt : kExemptProjects)
      if (std::strcmp(run.SystemProject, exempt) == 0) run.ExemptProject = true;
  }
  if (image.chip_found) {
    if (std::strcmp(run.SystemChipId, image.ImageChipId) == 0) {
      run.ChipAccepted = true;
    } else if (AskToContinue(machine, RunPrompt::kChip, recorder)) {
      run.ChipAccepted = true;
    } else {
      run.RunOutcome = RunOutcome::Refused;
      machine.dos.Report(std::string("the image's chip id ") + Shown(image.ImageChipId) +
                         " differs from the system's " + Shown(run.SystemChipId) +
                         "; declined at the prompt: nothing was flashed");
    }
  } else {
    run.ChipAccepted = true;
  }
  if (!run.ProjectAccepted && run.VersionFound) {
    if (AskToContinue(machine, RunPrompt::kProject, recorder)) {
      run.ProjectAccepted = true;
    } else {
      run.RunOutcome = RunOutcome::Refused;
      machine.dos.Report(
          image.project_found
              ? std::string("the image's project ") + Shown(image.ImageProject) +
                    " differs from the system's " + Shown(run.SystemProject) +
                    "; declined at the prompt: nothing was flashed"
              : std::string("the image names no project (the system's is ") +
                    Shown(run.SystemProject) + "); declined at the prompt: nothing was flashed");
    }
  }
  if (!run.VersionFound) {
    WriteMessage(machine.screen, kLightRed, kMsgNotCorrect);
    run.RunOutcome = RunOutcome::Refused;
    machine.dos.Report(std::string(run.FilePath != nullptr ? run.FilePath : "the image") +
                       ": no version marker (VER:) in its first 64 KB; nothing was flashed");
  }
  return run.VersionFound && run.ProjectAccepted && run.ChipAccepted &&
         run.RunOutcome != RunOutcome::Refused;
}

void SystemCheckClosing(Machine& machine, const RunState& run, RunGuards& guards) {
  Hardware& hw = machine.hw;
  if (!machine.dos.PowerOffEndsOtherWork()) {
    hw.delay.Wait(5000);
    // The last EC command: nothing is read back, and a silent EC cannot hold the run here.
    (void)EcWriteCommand(hw, EC_CMD_FINAL);
  } else if (run.RunOutcome == RunOutcome::Completed) {
    // Under a running system the power-off the EC is told to make is the point of the run
    // only after a completed flash; the file systems are made safe first.
    machine.dos.FlushFileSystems();
    machine.dos.Report("the file systems are synced; the EC now switches the notebook off");
    hw.delay.Wait(5000);
    (void)EcWriteCommand(hw, EC_CMD_FINAL);
  } else if (run.RunOutcome == RunOutcome::FlashError) {
    // Switching off now would end the only chance to flash again before the EC has to
    // start from a broken image.
    machine.dos.Report(
        "the flash did not complete: the notebook is left running; do not switch it off "
        "before a run has completed");
  } else {
    machine.dos.Report("nothing was flashed: the notebook is left running");
  }
  if (guards.keyboard_scan) guards.keyboard_scan->Close();      // EnableKeyboard
  if (guards.interrupt_masks) guards.interrupt_masks->Close();  // UnmaskKeyboardIrq
}

void SystemCheckShowCursor(RunGuards& guards) {
  if (guards.console) guards.console->Close();
}

}  // namespace kestravo
