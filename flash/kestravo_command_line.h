#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_choice.h"

namespace kestravo {

// kestravo [options] [romfile [ignored...]] [-- words]
// Options are taken wherever they stand before "--", as getopt takes them; the first word
// that is no option is the file argument, and the words after it are left to the program
// (a DOS program took none, so it ignores them; main names them in a note). After "--"
// every argument is a word, also one that begins with '-'.
struct KestravoCommandLine {
  std::optional<std::string> machine_dir;
  platform::HardwareChoice hardware;
  bool fast = false;
  // --probe: only the drain and the identity reads, then a report (--json: as JSON).
  bool probe = false;
  bool json = false;
  // --info romfile: the image's identity, no machine touched.
  bool info = false;
  // --backup FILE: the flash copied to FILE before the first erase. --read FILE: the flash
  // copied to FILE, nothing flashed.
  std::optional<std::string> backup_file;
  std::optional<std::string> read_file;
  // --verify romfile: the flash compared with the image, nothing erased or written.
  bool verify = false;
  // --report FILE: the run's report, one JSON object, written to FILE.
  std::optional<std::string> report_file;
  // --yes / --no: the answer to every mismatch prompt.
  std::optional<bool> answer;
  // --quiet: no line on success (--read, --verify).
  bool quiet = false;
  bool help = false;
  bool version = false;
  // The program's own argument vector: the program name, then the file argument and the
  // words that follow it. The pointers are those of the argv given.
  std::vector<const char*> program_args;
  // The words after the file argument, which the program ignores.
  std::vector<std::string> ignored;
  // Not empty when the command line cannot be used (an option without its value).
  std::string error;

  int ProgramArgc() const { return static_cast<int>(program_args.size()); }
  const char* const* ProgramArgv() const { return program_args.data(); }
};
KestravoCommandLine ParseKestravoCommandLine(int argc, const char* const argv[]);

}  // namespace kestravo
