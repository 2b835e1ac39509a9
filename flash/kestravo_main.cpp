#include <cstdio>
#include <memory>
#include <string>

#include "common/text_screen.h"
#include "flash/driver.h"
#include "flash/machine.h"
#include "platform/machine_choice.h"
#include "platform/session.h"

static_assert(platform::kExitNoMachine == kestravo::kExitNoMachine);

int main(int argc, char* argv[]) {
  platform::KestravoCommandLine command_line = platform::ParseKestravoCommandLine(argc, argv);
  std::string error = command_line.error;
  std::unique_ptr<platform::Session> session;
  if (error.empty())
    session = platform::OpenProgramSession("KESTRAVO", command_line.machine_dir,
                                           command_line.fast, /*child=*/false, &error);
  if (!session) {
    std::fprintf(stderr, "kestravo: %s\n", error.c_str());
    return kestravo::kExitNoMachine;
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
