#include "usb_legacy/portmute_command_line.h"

#include <cstring>

namespace portmute {

PortmuteCommandLine ParsePortmuteCommandLine(int argc, const char* const argv[]) {
  PortmuteCommandLine line;
  for (int index = 1; index < argc && line.error.empty(); ++index) {
    if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0) {
      line.help = true;
      continue;
    }
    if (std::strcmp(argv[index], "--version") == 0) {
      line.version = true;
      continue;
    }
    // A DOS program took no arguments: words are left alone, unknown options are not.
    if (!platform::ParseHardwareOption(argc, argv, index, line.hardware, line.error) &&
        argv[index][0] == '-')
      line.error = std::string("unknown option ") + argv[index];
  }
  if (line.error.empty() && platform::HardwareOptionsWithoutHardware(line.hardware))
    line.error = "the real machine's options go with --hardware";
  return line;
}

}  // namespace portmute
