#include "flash/system_check.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// How a mismatch prompt was answered.
enum class PromptAnswer : uint8_t { kYes, kDeclined, kNobodyAsked };

// One mismatch prompt: exactly one key, IRQ1 open only while it waits.
PromptAnswer AskToContinue(RunContext& context, RunPrompt prompt) {
  Machine& machine = context.machine;
  WriteMessage(machine.screen, prompt == RunPrompt::kChip ? kMsgChipPrompt : kMsgProjectPrompt);
  UnmaskKeyboardIrq(machine.hw.io);
  const uint8_t scan_code = ReadScanCode(machine.keys);
  const bool yes = scan_code == kScanCodeY;
  context.recorder.PromptAnswered(prompt, scan_code, yes);
  if (yes) WriteMessage(machine.screen, kMsgPromptCleared);
  (void)MaskKeyboardIrq(machine.hw.io);
  if (yes) return PromptAnswer::kYes;
  return machine.keys.NobodyWasAsked() ? PromptAnswer::kNobodyAsked : PromptAnswer::kDeclined;
}

// Why a prompt's mismatch refused the run.
const char* RefusedAnswer(PromptAnswer answer) {
  return answer == PromptAnswer::kNobodyAsked
             ? "; there was no terminal to ask and neither --yes nor --no was given"
             : "; declined at the prompt";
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

void SystemCheckHideCursor(RunContext& context) {
  context.guards.console.emplace(context.machine);
}

bool SystemCheckIsEcIdentity(const char* version, const char* project,
                             const char* chip_characters) {
  auto printable = [](const char* text) {
    if (text[0] == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool chip = digit(chip_characters[0]) && digit(chip_characters[1]) &&
                    !(chip_characters[0] == '0' && chip_characters[1] == '0');
  return printable(version) || printable(project) || chip;
}

namespace {

// The refusal's line: what each identity read gave, the empty ones together.
std::string NoIdentityLine(const FirmwareIdentity& system) {
  const char* chip = system.ChipCharacters();
  std::vector<std::string> empty;
  std::vector<std::string> read;
  for (const IdentityPart part : kIdentityParts) {
    const bool nothing = part == IdentityPart::kChipId ? chip[0] == '0' && chip[1] == '0'
                                                        : system.Text(part)[0] == '\0';
    if (nothing) {
      empty.emplace_back(IdentityWords(part));
    } else {
      read.push_back(std::string(IdentityWords(part)) + " " + Shown(system.Text(part)));
    }
  }
  std::string what;
  for (size_t i = 0; i < empty.size(); ++i)
    what += (i == 0 ? "" : i + 1 == empty.size() ? " and " : ", ") + empty[i];
  if (!empty.empty()) what += " empty";
  for (const std::string& item : read) what += (what.empty() ? "" : ", ") + item;
  return "the EC answered no identity (" + what +
         "): this is not the notebook the tool is for; nothing was flashed";
}

}  // namespace

void SystemCheckReadIdentity(RunContext& context) {
  Machine& machine = context.machine;
  RunState& run = context.run;
  RunGuards& guards = context.guards;
  const bool identity_required = machine.dos.EcIdentityRequired();
  guards.interrupt_masks.emplace(machine);  // IRQ1, then IRQ12
  // Whatever happens from here, the keyboard is told to scan again at the end; where the
  // EC must answer first, from the moment it has.
  if (!identity_required) guards.keyboard_scan.emplace(machine);
  SystemCheckDrainPorts(machine.hw);
  // An EC that does not take a command leaves the texts as whatever its port gave; the
  // comparison with the image and the prompts decide what happens next.
  run.SystemIdentity = EcReadIdentity(machine.hw);
  if (!identity_required) return;
  const FirmwareIdentity& system = run.SystemIdentity;
  if (SystemCheckIsEcIdentity(system.Version(), system.Project(), system.ChipCharacters())) {
    guards.keyboard_scan.emplace(machine);
    return;
  }
  // Not the notebook, or no EC at all: nothing more is sent to a controller that is not
  // the one the tool is for. The masks are the run's only change; they go back now.
  run.EcIdentityMissing = true;
  run.RunOutcome = RunOutcome::Refused;
  guards.interrupt_masks->Restore();
  machine.dos.Report(NoIdentityLine(system));
}

int SystemCheckNoIdentityEnding(RunContext& context) {
  context.recorder.PhaseBegins(RunPhase::kCommonEnding);
  // The run's status says the machine is not the one; a lost report is said on its own.
  (void)context.recorder.RunEnds(context.run, kExitNoMachine);
  context.machine.screen.MoveTo(kEndOfRunAt.column, kEndOfRunAt.row);
  SystemCheckShowCursor(context.guards);
  return kExitNoMachine;
}

bool SystemCheckValidate(RunContext& context) {
  Machine& machine = context.machine;
  RunState& run = context.run;
  const FirmwareIdentity& image = run.ImageIdentity;
  const FirmwareIdentity& system = run.SystemIdentity;
  // The refusal's lines, said once both prompts are done; "nothing was flashed" ends the
  // last of them, once for the run. Under a running system the closing says it instead.
  std::vector<std::string> refusals;
  if (image.HasProject()) {
    run.ProjectAccepted = std::strcmp(system.Project(), image.Project()) == 0;
    for (const char* exempt : kExemptProjects)
      if (std::strcmp(system.Project(), exempt) == 0) run.ExemptProject = true;
  }
  if (image.HasChipId()) {
    if (std::strcmp(system.ChipId(), image.ChipId()) == 0) {
      run.ChipAccepted = true;
    } else if (const PromptAnswer answer = AskToContinue(context, RunPrompt::kChip);
               answer == PromptAnswer::kYes) {
      run.ChipAccepted = true;
    } else {
      run.RunOutcome = RunOutcome::Refused;
      refusals.push_back(std::string("the image's chip id ") + Shown(image.ChipId()) +
                         " differs from the system's " + Shown(system.ChipId()) +
                         RefusedAnswer(answer));
    }
  } else {
    run.ChipAccepted = true;
  }
  if (!run.ProjectAccepted && run.VersionFound) {
    if (const PromptAnswer answer = AskToContinue(context, RunPrompt::kProject);
        answer == PromptAnswer::kYes) {
      run.ProjectAccepted = true;
    } else {
      run.RunOutcome = RunOutcome::Refused;
      refusals.push_back(
          (image.HasProject()
               ? std::string("the image's project ") + Shown(image.Project()) +
                     " differs from the system's " + Shown(system.Project())
               : std::string("the image names no project (the system's is ") +
                     Shown(system.Project()) + ")") +
          RefusedAnswer(answer));
    }
  }
  if (!run.VersionFound) {
    WriteMessage(machine.screen, kLightRed, kMsgNotCorrect);
    run.RunOutcome = RunOutcome::Refused;
    refusals.push_back(std::string(run.FilePath != nullptr ? run.FilePath : "the image") +
                       ": no version marker (VER:) in its first 64 KB");
  }
  for (size_t i = 0; i < refusals.size(); ++i) {
    // The version marker's line is a statement of its own ("; "), a prompt's ends in why
    // (": ").
    const bool version_line = !run.VersionFound && i + 1 == refusals.size();
    if (i + 1 == refusals.size() && !machine.dos.PowerOffEndsOtherWork())
      refusals[i] += version_line ? "; nothing was flashed" : ": nothing was flashed";
    machine.dos.Report(refusals[i]);
  }
  return run.VersionFound && run.ProjectAccepted && run.ChipAccepted &&
         run.RunOutcome != RunOutcome::Refused;
}

void SystemCheckClosing(RunContext& context) {
  Machine& machine = context.machine;
  const RunState& run = context.run;
  RunGuards& guards = context.guards;
  Hardware& hw = machine.hw;
  if (!machine.dos.PowerOffEndsOtherWork()) {
    hw.delay.Wait(5000);
    // The last EC command: nothing is read back, and a silent EC cannot hold the run here.
    (void)EcWriteCommand(hw, EC_CMD_FINAL);
  } else if (run.RunOutcome == RunOutcome::Completed) {
    // Under a running system the power-off the EC is told to make is the point of the run
    // only after a completed flash. Nothing runs after it: every write the run still owes
    // the machine and everything it owes its files comes first, then the final command.
    hw.delay.Wait(5000);
    if (guards.keyboard_scan) guards.keyboard_scan->Close();      // EnableKeyboard
    if (guards.interrupt_masks) guards.interrupt_masks->Close();  // UnmaskKeyboardIrq
    machine.dos.BeforePowerOff();
    machine.dos.Report("the file systems are synced; the EC now switches the notebook off");
    (void)EcWriteCommand(hw, EC_CMD_FINAL);
    return;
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
