/*
 * Reads the arguments in one pass that stops at the first error, then checks combinations that can
 * be judged only once the whole line is known. Nothing is printed here: the caller must look at
 * error before it uses the other fields.
 */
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
    if (std::strcmp(argv[index], "--machine") == 0) {
      // A value taken here moves index past it, so in "--machine nb" the word nb is not met again
      // as a stray argument.
      if (index + 1 >= argc || argv[index + 1][0] == '\0')
        line.error = "option --machine needs a notebook directory";
      else
        line.machine_dir = argv[++index];
      continue;
    }
    if (std::strncmp(argv[index], "--machine=", 10) == 0) {
      line.machine_dir = argv[index] + 10;
      if (line.machine_dir->empty()) line.error = "option --machine needs a notebook directory";
      continue;
    }
    if (platform::ParseHardwareOption(argc, argv, index, line.hardware, line.error)) continue;
    // The program takes no arguments: a word is as unusable as an unknown option.
    line.error = argv[index][0] == '-' ? std::string("unknown option ") + argv[index]
                                       : std::string("no arguments are taken: ") + argv[index];
  }
  // Checked after the loop so that the order of the options does not matter.
  if (line.error.empty() && platform::HardwareOptionsWithoutHardware(line.hardware))
    line.error = "the real machine's options go with --hardware";
  if (line.error.empty() && line.hardware.enabled && line.machine_dir)
    line.error = "options --hardware and --machine exclude each other";
  return line;
}

}  // namespace portmute
