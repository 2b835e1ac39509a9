/*
 * Runs the program from command line to exit status. What needs no machine (a bad command line,
 * help, version, image information) is answered first and returns. Then the output files are
 * checked, and only after that is a session opened, on the virtual notebook or the real machine.
 * The session supplies the ports, clock, keys, screen and DOS services that a probe or one of the
 * three runs (read, verify, flash) works with. Once a session is open, the status goes through
 * session->Finish, whose result is what the process returns.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/port_io.h"
#include "common/text_screen.h"
#include "flash/driver.h"
#include "flash/ec_host.h"
#include "flash/image_info.h"
#include "flash/kestravo_command_line.h"
#include "flash/kestravo_needs.h"
#include "flash/machine.h"
#include "flash/probe.h"
#include "flash/run_report.h"
#include "flash/run_state.h"
#include "flash/screens.h"
#include "platform/dmi_identity.h"
#include "platform/hardware_backend.h"
#include "platform/hardware_machine_check.h"
#include "platform/host_dos.h"
#include "platform/machine_choice.h"
#include "platform/run_outputs.h"
#include "platform/session.h"
#include "platform/signals.h"

// Both headers define this status, and main returns kestravo's; the build stops if the two values
// ever part.
static_assert(platform::kExitNoMachine == kestravo::kExitNoMachine);

namespace {

// A command line that cannot be used.
constexpr int kExitUsage = 2;

// The exit statuses listed at the end repeat the values of kExitUsage and of the constants in
// flash/machine.h, so a change there has to be made here as well.
constexpr const char* kHelp =
    "Usage: kestravo [options] romfile           flash romfile into the EC\n"
    "       kestravo [options] --verify romfile  compare the EC's flash with romfile\n"
    "       kestravo [options] --read FILE       copy the EC's flash to FILE\n"
    "       kestravo [options] --probe [--json]  read the EC's identity only\n"
    "       kestravo --info romfile [--json]     show the image's identity, touching no machine\n"
    "       kestravo                             the usage box\n"
    "\n"
    "Rewrites the firmware of a notebook's embedded controller: checks the image's identity\n"
    "against the EC's, asks before a mismatching flash, then erases, programs and verifies\n"
    "the EC's flash. It runs on a virtual notebook unless --hardware is given.\n"
    "\n"
    "Options (anywhere before --; words after romfile are ignored):\n"
    "  --machine DIR     the virtual notebook in DIR (over KESTRAVO_MACHINE, over the\n"
    "                    default $XDG_STATE_HOME/kestravo/notebook)\n"
    "  --fast            never paced to the notebook's clock\n"
    "  --yes, --no       answer every mismatch prompt yes, or no\n"
    "  --backup FILE     copy the EC's flash to FILE before the first erase; without the\n"
    "                    copy nothing is erased\n"
    "  --read FILE       copy the EC's flash to FILE and stop (no romfile)\n"
    "  --verify          compare the EC's flash with romfile as a flash would program it,\n"
    "                    erasing and writing nothing; the first difference on stderr\n"
    "  --quiet           no line on standard error when --read or --verify succeeds\n"
    "  --report FILE     write the run's report to FILE as one JSON object (with a flash,\n"
    "                    --read or --verify), also for refused and failed runs\n"
    "  --probe           the drain and the identity reads only, then a report\n"
    "  --info            the image's identity, no machine touched, and what a flash would\n"
    "                    do with it (accepted, or refused: why and with which status);\n"
    "                    the exit status is 0 for any readable file\n"
    "  --json            --probe and --info report one JSON object\n"
    "  --trace FILE      append every port, memory and BIOS access to FILE\n"
    "  --hardware        the real machine under Linux (see the README), with\n"
    "    --allow-driver NAME  go ahead although the kernel driver NAME owns ports or\n"
    "                      devices the run touches (once per driver the refusal names)\n"
    "    --share-acpi-ec   go ahead although the kernel's ACPI EC driver shares the EC;\n"
    "                      its event GPE is masked while the run lasts\n"
    "    --ec-gpe N        the EC's event GPE, where the ACPI tables have no ECDT\n"
    "    --allow-battery   go ahead on battery power\n"
    "    --mains-connected mains power is connected (a portable machine that reports no\n"
    "                      power supplies, as under acpi=off)\n"
    "    --bus6-function VVVV:DDDD  the function at 06:00.0 portmute's register 0xE0\n"
    "                      write is meant for; without it the step is left out\n"
    "    --hardware-root DIR  the system root to look at (for tests; default /)\n"
    "  -h, --help        this text\n"
    "  --version         the version\n"
    "\n"
    "Exit status:\n"
    "  0        flashed and verified, the usage box, a probe the EC answered, an image shown,\n"
    "           the flash copied (--read), the flash equal to the image (--verify)\n"
    "  1        a block did not verify after all its attempts; a probe the EC did not answer;\n"
    "           no copy made (--read); the flash differs from the image (--verify)\n"
    "  2        refused (file, size, version marker, a declined prompt; --verify: also a\n"
    "           flash that could not be read), or a command line that cannot be used\n"
    "  3        the machine cannot be reached (notebook unusable or busy, a gate refused;\n"
    "           --hardware: the EC answered no identity, or its ports stopped answering)\n"
    "  4        all done but the --report or --trace file could not be written\n"
    "  128 + N  ended by signal N outside the flash-update window (--hardware: also as the\n"
    "           window closes); a second signal after the window always ends the run\n";

// The files the run writes, each checked before the machine is reached.
std::vector<platform::NamedOutput> Outputs(const kestravo::KestravoCommandLine& line) {
  // Each path goes with the option that gave it. An option that was not given adds no entry, so a
  // plain flash yields an empty list.
  std::vector<platform::NamedOutput> outputs;
  if (line.report_file) outputs.push_back({"--report", *line.report_file});
  if (line.backup_file) outputs.push_back({"--backup", *line.backup_file});
  if (line.read_file) outputs.push_back({"--read", *line.read_file});
  if (line.hardware.trace_file) outputs.push_back({"--trace", *line.hardware.trace_file});
  return outputs;
}

// Whether the real machine was refused only because the EC does not answer: the EC's
// status port is the last device looked at, after every gate and the other devices, so its
// refusal means that all else was found. A probe the EC did not answer ends with status 1.
bool RefusedOnlyForTheMissingEc(const platform::HardwareRefusal& refusal) {
  const HardwareNeeds needs = kestravo::KestravoNeeds();
  // The test of the last entry guards the reasoning above: if KestravoNeeds ever listed another
  // device after EC_SC, a silent EC would no longer prove that the rest was found, and this would
  // return false. empty() has to come before back(), which is undefined on an empty vector.
  return refusal.kind == platform::HardwareRefusalKind::kSilentDevice &&
         refusal.silent_port == kestravo::EC_SC && !needs.present_ports.empty() &&
         needs.present_ports.back().port == kestravo::EC_SC;
}

}  // namespace

int main(int argc, char* argv[]) {
  platform::CatchSignalsEarly();
  kestravo::KestravoCommandLine command_line = kestravo::ParseKestravoCommandLine(argc, argv);
  // Errors come before --help and --version, so "kestravo --help --json" ends with status 2 and
  // the message on --json, not with the help text.
  if (!command_line.error.empty()) {
    std::fprintf(stderr, "kestravo: %s (see kestravo --help)\n", command_line.error.c_str());
    return kExitUsage;
  }
  if (command_line.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command_line.version) {
    std::printf("kestravo %s (screens: revision %s)\n", KESTRAVO_VERSION, kestravo::kScreenRevision);
    return 0;
  }
  // Returns before the output check and the session, which is how --info works without a notebook.
  // Slot 1 exists because the parser refuses --info without a romfile.
  if (command_line.info) {
    platform::HostDos dos;
    const char* name = command_line.ProgramArgv()[1];
    std::string report;
    // Only a file that cannot be read gives status 2 here. An image that a flash would refuse
    // still gives a report and status 0.
    if (!kestravo::ImageInfo(dos, name, command_line.json, report)) {
      std::fprintf(stderr, "kestravo: %s: not a regular file that can be read\n", name);
      return kestravo::kExitRefused;
    }
    std::fputs(report.c_str(), stdout);
    return 0;
  }
  // Each word brings its own leading space, so x and y print as "romfile: x y". This is a note
  // only; the run goes on.
  if (!command_line.ignored.empty()) {
    std::string words;
    for (const std::string& word : command_line.ignored) words += " " + word;
    std::fprintf(stderr, "kestravo: ignored after the romfile:%s\n", words.c_str());
  }
  std::string error;
  {
    // Outputs never replace what is not theirs, nor the notebook's own files, nor the image,
    // nor each other: refused before anything is touched.
    platform::MachineChoice machine;
    // A failed choice does not end the run here: the directory is emptied and the outputs are
    // checked without it. OpenProgramSession is handed the same machine_dir later and has its own
    // error to report. With --hardware the choice is not made at all.
    std::string unnamed;
    if (!command_line.hardware.enabled &&
        !platform::ChooseMachine(command_line.machine_dir, platform::ProcessEnvironment(),
                                 machine, &unnamed))
      machine.notebook_dir.clear();
    std::vector<std::string> inputs;
    // The romfile counts as an input, so that no output may be written over the image about to be
    // read.
    if (command_line.ProgramArgc() > 1) inputs.emplace_back(command_line.ProgramArgv()[1]);
    if (!platform::CheckRunOutputs(Outputs(command_line),
                                   command_line.hardware.enabled ? "" : machine.notebook_dir,
                                   inputs, &error)) {
      std::fprintf(stderr, "kestravo: %s; nothing was run\n", error.c_str());
      return kExitUsage;
    }
  }
  std::unique_ptr<platform::Session> session;
  // Filled only by OpenHardwareSession. On the virtual path it keeps its default, which is why
  // hardware.enabled is tested before it is read below.
  platform::HardwareRefusal refusal;
  {
    platform::SessionOptions options;
    options.program = platform::kKestravoProgram;
    options.fast = command_line.fast;
    // A probe reads no key and draws nothing: it prints its own report.
    options.drop_unread_keys = !command_line.probe;
    options.use_terminal = !command_line.probe;
    options.print_page = !command_line.probe;
    options.trace_file = command_line.hardware.trace_file;
    options.answer = command_line.answer;
    // A lost trace shares status 4 with a lost report.
    options.lost_trace_status = kestravo::kExitReportLost;
    // At most one of the two sources is named by the user: the parser refuses --hardware together
    // with --machine.
    if (command_line.hardware.enabled) {
      // The real machine: its gates are checked before the first port access.
      session = platform::OpenHardwareSession(options, command_line.hardware,
                                              kestravo::KestravoNeeds(), &refusal);
      error = refusal.message;
    } else {
      session = platform::OpenProgramSession(options, command_line.machine_dir, &error);
    }
  }
  // The parser refuses --verify with --read, so the order of the tests does not matter. A probe
  // falls through to kFlash, but the mode is used only for reports, and --report is refused with
  // --probe.
  const kestravo::RunMode mode = command_line.verify      ? kestravo::RunMode::kVerify
                                 : command_line.read_file ? kestravo::RunMode::kRead
                                                          : kestravo::RunMode::kFlash;
  // Without a session there is no Finish to call, so each path below returns its status directly.
  if (!session) {
    std::fprintf(stderr, "kestravo: %s\n", error.c_str());
    // This one case ends with 1 instead of 3, the same status as a probe whose session opened but
    // whose EC stayed silent. The reason still goes to standard error and the report to standard
    // output.
    if (command_line.probe && command_line.hardware.enabled && RefusedOnlyForTheMissingEc(refusal)) {
      // Nothing was written: the report says the EC did not answer, beside the machine's name.
      const std::string report =
          kestravo::ProbeReport(kestravo::AnsweredOnly(kestravo::FirmwareIdentity{}),
                                platform::DmiIdentity(command_line.hardware.root), command_line.json);
      std::fwrite(report.data(), 1, report.size(), stdout);
      return 1;
    }
    // The report is kept for a run that never began as well. There is no session to lend its DOS
    // services, so a HostDos writes the file, and a failure to write it leaves the status at 3.
    if (command_line.report_file) {
      platform::HostDos dos;
      (void)kestravo::RunReport::WriteUnreached(dos, mode, *command_line.report_file, error,
                                                kestravo::kExitNoMachine);
    }
    return kestravo::kExitNoMachine;
  }
  if (command_line.probe) {
    // A probe is given only ports and clock. It returns before the screen, the Machine and the
    // recorder are made.
    Hardware hw{session->Io(), session->Delay()};
    const kestravo::FirmwareIdentity identity = kestravo::ProbeSystem(hw);
    // What the EC did not answer is not shown as an identity, on any machine.
    const std::string report = kestravo::ProbeReport(
        kestravo::AnsweredOnly(identity),
        command_line.hardware.enabled ? platform::DmiIdentity(command_line.hardware.root)
                                      : std::vector<std::pair<std::string, std::string>>{},
        command_line.json);
    std::fwrite(report.data(), 1, report.size(), stdout);
    // Takes the identity as read, not the blanked copy, and names the reads that failed. The line
    // goes out through the session's DOS services, apart from the report on standard output.
    const std::string unanswered = kestravo::ProbeUnansweredLine(identity);
    if (!unanswered.empty()) session->Dos().Report(unanswered);
    // A partial answer counts as none: with two of the three reads answered the report shows both,
    // but the status handed to Finish is 1.
    return session->Finish(identity.AllGiven() ? 0 : 1);
  }
  // The Machine below holds references to this screen and to parts of the session, so both must
  // outlive the run. Being declared later, it is destroyed before them.
  TextScreen screen(session->Page());
  kestravo::Machine machine{{session->Io(), session->Delay()},
                            session->Keys(),
                            session->Video(),
                            screen,
                            session->Dos(),
                            session->Signals()};
  // The run's report, on the clock its times are measured on.
  std::optional<kestravo::RunReport> report;
  if (command_line.report_file)
    report.emplace(mode, *command_line.report_file,
                   command_line.hardware.enabled ? kestravo::ReportClock::kWall
                                                 : kestravo::ReportClock::kVirtual,
                   session->Delay(), session->Dos());
  // The runs take a recorder by reference and need no test for a missing one: without --report
  // they get NoReport(), which records nothing. The RunReport lives in the optional above, so that
  // must stay in scope until the run has returned.
  kestravo::ReportRecorder& recorder = report ? *report : kestravo::NoReport();
  int status = 0;
  // The parser has made sure that --read comes without a romfile and --verify with one, so slot 1
  // is read unchecked. The last branch also takes a command line with no file at all, where
  // ProgramArgc() is 1 and the run shows its usage box.
  if (command_line.read_file) {
    status = kestravo::KestravoReadRun(machine, command_line.read_file->c_str(), recorder);
  } else if (command_line.verify) {
    status = kestravo::KestravoVerifyRun(machine, command_line.ProgramArgv()[1], recorder);
  } else {
    // The whole vector is passed, ignored words included. A null backup path means that no copy
    // was asked for.
    status = kestravo::KestravoRun(
        machine, command_line.ProgramArgc(), command_line.ProgramArgv(),
        command_line.backup_file ? command_line.backup_file->c_str() : nullptr, recorder);
  }
  // Finish may return another status than the run's. The success line below tests the final one,
  // so a run that ends with a different status, such as 4, does not claim success.
  const int final_status = session->Finish(status);
  // A run that flashed nothing says what it did; a flash shows it on its screen.
  if (final_status == kestravo::kExitCompleted && !command_line.quiet) {
    // A plain flash matches neither branch and prints nothing here. The casts make the size fit
    // %u, since a variadic call does not convert it.
    if (command_line.read_file)
      std::fprintf(stderr, "kestravo: %s: %u bytes read from the EC's flash\n",
                   command_line.read_file->c_str(), static_cast<unsigned>(kestravo::kBlockBytes));
    else if (command_line.verify)
      std::fprintf(stderr, "kestravo: the EC's flash holds %s: verified, %u bytes\n",
                   command_line.ProgramArgv()[1], static_cast<unsigned>(kestravo::kBlockBytes));
  }
  return final_status;
}
