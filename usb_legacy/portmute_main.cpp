/*
 * Runs the switch-off from the command line and turns its outcome into an exit status. Arguments
 * are parsed first; with --hardware a plan is then made from the devices found, and that plan
 * decides both what the session asks for and which steps run. Without --hardware the session is
 * opened on the virtual notebook and the full sequence runs. Once a session is open, both paths
 * end through its Finish, which receives the status.
 */
#include <cstdio>
#include <string>

#include "platform/hardware_backend.h"
#include "platform/hardware_usb_plan.h"
#include "platform/machine_choice.h"
#include "platform/session.h"
#include "usb_legacy/disable_usb_port.h"
#include "platform/signals.h"
#include "usb_legacy/portmute.h"
#include "usb_legacy/portmute_command_line.h"
#include "usb_legacy/portmute_needs.h"

namespace {

constexpr const char* kHelp =
    "Usage: portmute [--machine DIR | --hardware [hardware options]] [--trace FILE]\n"
    "\n"
    "Switches off root port 1 of both EHCI USB controllers and the chipset's legacy-USB\n"
    "SMI, so that firmware USB emulation stops intercepting the keyboard-controller ports.\n"
    "kestravo runs it before it erases; it runs on the virtual notebook (--machine, else\n"
    "KESTRAVO_MACHINE, else the default one) unless --hardware is given. It takes no\n"
    "arguments besides its options.\n"
    "\n"
    "Options:\n"
    "  --machine DIR     the virtual notebook in DIR (over KESTRAVO_MACHINE, over the\n"
    "                    default $XDG_STATE_HOME/kestravo/notebook)\n"
    "  --hardware        the real machine under Linux (see the README), with\n"
    "    --allow-driver NAME  go ahead although the kernel driver NAME owns a device\n"
    "    --allow-battery   go ahead on battery power\n"
    "    --bus6-function VVVV:DDDD  write register 0xE0 of the function at 06:00.0, when it\n"
    "                      is this vendor:device (without it the write is not made)\n"
    "    --hardware-root DIR  the system root to look at (for tests; default /)\n"
    "  --trace FILE      append every port, memory and BIOS access to FILE\n"
    "  -h, --help        this text\n"
    "  --version         the version\n"
    "\n"
    "On the real machine a step is made only where its device is what the step is meant\n"
    "for (an EHCI controller with a 32-bit window at 00:1a.0 and 00:1d.0, the function\n"
    "named with --bus6-function at 06:00.0, the LPC bridge with an I/O PMBASE at 00:1f.0);\n"
    "each step left out is named on standard error.\n"
    "\n"
    "Exit status:\n"
    "  0  done (on the virtual notebook always, whatever the registers held)\n"
    "  1  on the real machine: some of the switch-off could not be made there (a step\n"
    "     left out, named on standard error)\n"
    "  2  a command line that cannot be used\n"
    "  3  the machine cannot be reached (notebook unusable or busy, a gate refused)\n";

// The functions the switch-off writes, from its own register addresses.
platform::UsbSwitchOffSites PortmuteSites() {
  using namespace portmute;
  // The values are matched by position: both EHCI functions, then function and register for
  // 06:00.0, then the same pair for the LPC bridge. Taking them from the sequence's own addresses
  // keeps the plan's checks on the functions that are written.
  return {{PciFunctionOf(EHCI1_MEM_BASE), PciFunctionOf(EHCI2_MEM_BASE)},
          PciFunctionOf(BUS6_REG_E0),
          PciRegisterOf(BUS6_REG_E0),
          PciFunctionOf(LPC_PMBASE),
          PciRegisterOf(LPC_PMBASE)};
}

// Says on standard error and in the trace each step of the plan that found no base when
// it ran (its function stopped answering between the plan and the step).
void SayStepsNotMade(const portmute::SwitchOffPlan& plan, const portmute::SwitchOffPlan& made,
                     platform::Session& session) {
  const platform::UsbSwitchOffSites sites = PortmuteSites();
  struct Step {
    bool planned;
    bool done;
    std::string line;
  };
  // Each row pairs what was planned with what was made. sites.ehci[0] must stay with ehci1 and
  // sites.ehci[1] with ehci2, or the message names the wrong controller.
  const Step steps[] = {
      {plan.ehci1, made.ehci1, platform::PciFunctionShortName(sites.ehci[0]) + "'s BAR0 gave no base"},
      {plan.ehci2, made.ehci2, platform::PciFunctionShortName(sites.ehci[1]) + "'s BAR0 gave no base"},
      {plan.smi, made.smi, platform::PciFunctionShortName(sites.lpc) + "'s PMBASE gave no base"},
  };
  for (const Step& step : steps) {
    // A step the plan left out is passed over here because main has already reported the skipped
    // ones from found.skipped; planned true with done false is the one case reported.
    if (!step.planned || step.done) continue;
    const std::string line = step.line + " when it was read: the step was not made";
    std::fprintf(stderr, "portmute: %s\n", line.c_str());
    session.Trace().Note(line);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  platform::CatchSignalsEarly();
  const portmute::PortmuteCommandLine command_line = portmute::ParsePortmuteCommandLine(argc, argv);
  // An error wins over help and version: "portmute --help --bogus" ends with 2 and prints no help
  // text.
  if (!command_line.error.empty()) {
    std::fprintf(stderr, "portmute: %s (see portmute --help)\n", command_line.error.c_str());
    return 2;
  }
  if (command_line.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command_line.version) {
    std::printf("portmute %s\n", KESTRAVO_VERSION);
    return 0;
  }
  const platform::HardwareChoice& hardware = command_line.hardware;
  // On the real machine each step is decided from what sits at its function, read only,
  // before the session claims and maps what the steps kept need.
  platform::UsbSwitchOffPlan found;
  portmute::SwitchOffPlan plan;
  if (hardware.enabled) {
    found = platform::PlanUsbSwitchOff(platform::HardwareRoot(hardware.root), hardware, PortmuteSites());
    // Filled by position in the order ehci1, ehci2, bus6, smi; two of these bools could be swapped
    // without a compile error.
    plan = {found.ehci[0], found.ehci[1], found.bus6, found.smi};
  }
  std::string error;
  std::unique_ptr<platform::Session> session;
  {
    platform::SessionOptions options;
    options.program = "PORTMUTE";
    options.child = platform::RunByKestravo(platform::ProcessEnvironment());
    options.trace_file = hardware.trace_file;
    if (hardware.enabled) {
      // The needs are derived from the plan, so it must be final before the session opens.
      session = platform::OpenHardwareSession(options, hardware, portmute::PortmuteNeeds(plan), &error);
    } else {
      session = platform::OpenProgramSession(options, command_line.machine_dir, &error);
    }
  }
  if (!session) {
    std::fprintf(stderr, "portmute: %s\n", error.c_str());
    return platform::kExitNoMachine;
  }
  if (!hardware.enabled) {
    const int status = portmute::PortmuteMain(session->Io(), session->Mem(), session->Video());
    return session->Finish(status);
  }
  // These lines wait until now because the trace belongs to the session. Skipped steps also go to
  // standard error, while notes go to the trace alone.
  for (const std::string& line : found.skipped) {
    std::fprintf(stderr, "portmute: %s\n", line.c_str());
    session->Trace().Note(line);
  }
  for (const std::string& note : found.notes) session->Trace().Note(note);
  const portmute::SwitchOffPlan made =
      portmute::PortmuteRun(session->Io(), session->Mem(), session->Video(), plan);
  SayStepsNotMade(plan, made, *session);
  // Complete looks at all four steps, not just the planned ones. A run without --bus6-function
  // leaves that write out, so it returns 1 even if the other three succeed.
  return session->Finish(made.Complete() ? 0 : portmute::kExitNotAllSwitchedOff);
}
