#pragma once
#include <optional>
#include <string>

#include "platform/machine_choice.h"

namespace portmute {

// portmute [--machine DIR | --hardware [hardware options]]
struct PortmuteCommandLine {
  // --machine DIR: the virtual notebook in DIR (over KESTRAVO_MACHINE).
  std::optional<std::string> machine_dir;
  platform::HardwareChoice hardware;
  bool help = false;
  bool version = false;
  std::string error;
};
PortmuteCommandLine ParsePortmuteCommandLine(int argc, const char* const argv[]);

}  // namespace portmute
