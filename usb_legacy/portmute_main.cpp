#include <cstdio>
#include <string>

#include "platform/hardware_backend.h"
#include "platform/machine_choice.h"
#include "platform/session.h"
#include "platform/signals.h"
#include "usb_legacy/portmute.h"
#include "usb_legacy/portmute_command_line.h"
#include "usb_legacy/portmute_needs.h"

namespace {

constexpr const char* kHelp =
    "Usage: portmute [--hardware [--ignore-drivers] [--allow-battery]] [--trace FILE]\n"
    "\n"
    "Switches off root port 1 of both EHCI USB controllers and the chipset's legacy-USB\n"
    "SMI, so that firmware USB emulation stops intercepting the keyboard-controller ports.\n"
    "kestravo runs it before it erases; it runs on the virtual notebook (KESTRAVO_MACHINE,\n"
    "else the default one) unless --hardware is given.\n"
    "\n"
    "Options:\n"
    "  --hardware        the real machine under Linux (see the README), with\n"
    "    --ignore-drivers  go ahead although kernel drivers own the EHCI controllers\n"
    "    --allow-battery   go ahead on battery power\n"
    "  --trace FILE      append every port, memory and BIOS access to FILE\n"
    "  -h, --help        this text\n"
    "  --version         the version\n"
    "\n"
    "Exit status:\n"
    "  0  done (always, whatever the registers held)\n"
    "  2  a command line that cannot be used\n"
    "  3  the machine cannot be reached (notebook unusable or busy, a gate refused)\n";

}  // namespace

int main(int argc, char* argv[]) {
  platform::CatchSignalsEarly();
  const portmute::PortmuteCommandLine command_line = portmute::ParsePortmuteCommandLine(argc, argv);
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
  std::string error;
  std::unique_ptr<platform::Session> session;
  {
    platform::SessionOptions options;
    options.program = "PORTMUTE";
    options.child = platform::RunByKestravo(platform::ProcessEnvironment());
    options.trace_file = command_line.hardware.trace_file;
    if (command_line.hardware.enabled) {
      session = platform::OpenHardwareSession(options, command_line.hardware,
                                              portmute::PortmuteNeeds(), &error);
    } else {
      session = platform::OpenProgramSession(options, std::nullopt, &error);
    }
  }
  if (!session) {
    std::fprintf(stderr, "portmute: %s\n", error.c_str());
    return platform::kExitNoMachine;
  }
  int status = portmute::PortmuteMain(session->Io(), session->Mem(), session->Video());
  return session->Finish(status);
}
