#include <cstdio>
#include <string>

#include "platform/hardware_backend.h"
#include "platform/machine_choice.h"
#include "platform/session.h"
#include "usb_legacy/portmute.h"

int main(int argc, char* argv[]) {
  const platform::PortmuteCommandLine command_line = platform::ParsePortmuteCommandLine(argc, argv);
  std::string error = command_line.error;
  std::unique_ptr<platform::Session> session;
  if (error.empty()) {
    platform::SessionOptions options;
    options.program = "PORTMUTE";
    options.child = platform::RunByKestravo(platform::ProcessEnvironment());
    options.trace_file = command_line.hardware.trace_file;
    if (command_line.hardware.enabled) {
      session = platform::OpenHardwareSession(options, command_line.hardware,
                                              platform::PortmuteNeeds(), &error);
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
