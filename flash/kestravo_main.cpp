#include <cstdio>
#include <memory>
#include <string>

#include "common/text_screen.h"
#include "flash/driver.h"
#include "flash/machine.h"
#include "flash/probe.h"
#include "platform/dmi_identity.h"
#include "platform/hardware_backend.h"
#include "platform/machine_choice.h"
#include "platform/session.h"

static_assert(platform::kExitNoMachine == kestravo::kExitNoMachine);

int main(int argc, char* argv[]) {
  platform::KestravoCommandLine command_line = platform::ParseKestravoCommandLine(argc, argv);
  std::string error = command_line.error;
  std::unique_ptr<platform::Session> session;
  if (error.empty()) {
    platform::SessionOptions options;
    options.program = platform::kKestravoProgram;
    options.fast = command_line.fast;
    // A probe reads no key and draws nothing: it prints its own report.
    options.drop_unread_keys = !command_line.probe;
    options.use_terminal = !command_line.probe;
    options.print_page = !command_line.probe;
    options.trace_file = command_line.hardware.trace_file;
    if (command_line.hardware.enabled) {
      // The real machine: its gates are checked before the first port access.
      session = platform::OpenHardwareSession(options, command_line.hardware,
                                              platform::KestravoNeeds(), &error);
    } else {
      session = platform::OpenProgramSession(options, command_line.machine_dir, &error);
    }
  }
  if (!session) {
    std::fprintf(stderr, "kestravo: %s\n", error.c_str());
    return kestravo::kExitNoMachine;
  }
  if (command_line.probe) {
    Hardware hw{session->Io(), session->Delay()};
    const kestravo::SystemIdentity identity = kestravo::ProbeSystem(hw);
    const std::string report = kestravo::ProbeReport(
        identity,
        command_line.hardware.enabled ? platform::DmiIdentity(command_line.hardware.root)
                                      : std::vector<std::pair<std::string, std::string>>{},
        command_line.json);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return session->Finish(identity.answered ? 0 : 1);
  }
  TextScreen screen(session->Page());
  kestravo::Machine machine{{session->Io(), session->Delay()},
                            session->Keys(),
                            session->Video(),
                            screen,
                            session->Dos(),
                            session->Signals()};
  int status = kestravo::KestravoRun(machine, command_line.ProgramArgc(),
                                     command_line.ProgramArgv());
  return session->Finish(status);
}
