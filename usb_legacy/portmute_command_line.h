#pragma once
#include <string>

#include "platform/machine_choice.h"

namespace portmute {

// portmute [--hardware [hardware options]]
struct PortmuteCommandLine {
  platform::HardwareChoice hardware;
  bool help = false;
  bool version = false;
  std::string error;
};
PortmuteCommandLine ParsePortmuteCommandLine(int argc, const char* const argv[]);

}  // namespace portmute
