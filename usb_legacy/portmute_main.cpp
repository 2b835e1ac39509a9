#include <cstdio>
#include <string>

#include "platform/machine_choice.h"
#include "platform/session.h"
#include "usb_legacy/portmute.h"

int main() {
  std::string error;
  bool child = platform::RunByKestravo(platform::ProcessEnvironment());
  auto session = platform::OpenProgramSession("PORTMUTE", std::nullopt, /*fast=*/false, child,
                                              &error);
  if (!session) {
    std::fprintf(stderr, "portmute: %s\n", error.c_str());
    return platform::kExitNoMachine;
  }
  int status = portmute::PortmuteMain(session->Io(), session->Mem(), session->Video());
  return session->Finish(status);
}
