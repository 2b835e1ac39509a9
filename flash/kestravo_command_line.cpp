/*
 * Turns argv into a KestravoCommandLine in two passes. The first walks the arguments once, handing
 * option-like ones to TakeOption, which may step the shared index over a value, and collecting the
 * rest as words. The second, CheckCombination, judges the options together and runs only when the
 * walk left no error. Errors travel as text in line.error, where the first one found is kept; the
 * caller has to look at it before using the other fields.
 */
#include "flash/kestravo_command_line.h"

#include <cstring>

namespace kestravo {

namespace {

// One option at argv[index], its value taken from the next argument when it has one; false
// when argv[index] is no option of kestravo's.
bool TakeOption(int argc, const char* const argv[], int& index, KestravoCommandLine& line) {
  const char* arg = argv[index];
  if (std::strcmp(arg, "--fast") == 0) {
    line.fast = true;
  } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    line.help = true;
  } else if (std::strcmp(arg, "--quiet") == 0) {
    line.quiet = true;
  } else if (std::strcmp(arg, "--version") == 0) {
    line.version = true;
  } else if (std::strcmp(arg, "--info") == 0) {
    line.info = true;
  } else if (std::strcmp(arg, "--verify") == 0) {
    line.verify = true;
  } else if (std::strcmp(arg, "--report") == 0) {
    // The next argument is taken whatever it looks like, so "--report --fast" names a file
    // "--fast" and leaves fast unset. An empty argument counts as a missing one.
    if (index + 1 >= argc || argv[index + 1][0] == '\0')
      line.error = "option --report needs a file";
    else
      line.report_file = argv[++index];
  } else if (std::strcmp(arg, "--backup") == 0 || std::strcmp(arg, "--read") == 0) {
    if (index + 1 >= argc || argv[index + 1][0] == '\0')
      line.error = std::string("option ") + arg + " needs a file";
    else
      (arg[2] == 'b' ? line.backup_file : line.read_file) = argv[++index];
  } else if (std::strcmp(arg, "--yes") == 0 || std::strcmp(arg, "--no") == 0) {
    // Repeating the same answer is accepted. After --yes the answer is true; a later --no compares
    // it with false and is refused.
    if (line.answer && *line.answer != (arg[2] == 'y'))
      line.error = "options --yes and --no exclude each other";
    else
      line.answer = arg[2] == 'y';
  } else if (platform::ParseHardwareOption(argc, argv, index, line.hardware, line.error)) {
    // taken, or its error set
  } else if (std::strcmp(arg, "--probe") == 0) {
    line.probe = true;
  } else if (std::strcmp(arg, "--json") == 0) {
    line.json = true;
  } else if (std::strcmp(arg, "--machine") == 0) {
    // An empty directory passes here, as it does in the "--machine=" form; CheckCombination
    // refuses it for both.
    if (index + 1 >= argc)
      line.error = "option --machine needs a notebook directory";
    else
      line.machine_dir = argv[++index];
  } else if (std::strncmp(arg, "--machine=", 10) == 0) {
    line.machine_dir = arg + 10;
  } else {
    return false;
  }
  return true;
}

// Every check is evaluated, but refuse keeps only the first message, so the order decides which of
// several faults the user reads.
void CheckCombination(KestravoCommandLine& line) {
  auto refuse = [&line](bool wrong, const char* why) {
    if (wrong && line.error.empty()) line.error = why;
  };
  refuse(line.machine_dir && line.machine_dir->empty(), "option --machine needs a notebook directory");
  refuse(line.json && !line.probe && !line.info, "option --json goes with --probe or --info");
  refuse(line.verify && (line.read_file || line.probe || line.info),
         "option --verify goes without --read, --probe or --info");
  // ProgramArgc counts the program name too: 1 means no romfile, 2 a romfile alone.
  refuse(line.verify && line.ProgramArgc() < 2, "option --verify needs a romfile");
  refuse(line.verify && line.backup_file, "option --backup goes with a flash, not with --verify");
  const bool runs = !line.probe && !line.info && (line.ProgramArgc() > 1 || line.read_file);
  refuse(line.report_file && !runs,
         "option --report goes with a romfile to flash, --read or --verify");
  refuse(line.read_file && (line.probe || line.info || line.ProgramArgc() > 1),
         "option --read goes without a romfile, --probe or --info");
  refuse(line.backup_file && line.ProgramArgc() < 2, "option --backup goes with a romfile to flash");
  refuse(line.info && line.probe, "options --info and --probe exclude each other");
  // The caller reads ProgramArgv()[1] for --info without a check of its own and relies on this
  // refusal, as it does for --verify.
  refuse(line.info && line.ProgramArgc() < 2, "option --info needs a romfile");
  refuse(line.hardware.enabled && line.machine_dir,
         "options --hardware and --machine exclude each other");
  refuse(platform::HardwareOptionsWithoutHardware(line.hardware),
         "the real machine's options go with --hardware");
}

}  // namespace

KestravoCommandLine ParseKestravoCommandLine(int argc, const char* const argv[]) {
  KestravoCommandLine line;
  // Slot 0 is filled even when argc is 0, so a romfile is found at slot 1.
  line.program_args.push_back(argc > 0 ? argv[0] : "kestravo");
  bool options_end = false;
  for (int index = 1; index < argc && line.error.empty(); ++index) {
    const char* arg = argv[index];
    if (!options_end && std::strcmp(arg, "--") == 0) {
      options_end = true;
      continue;
    }
    // A lone "-" and an empty argument are words, not options.
    const bool option_like = arg[0] == '-' && arg[1] != '\0';
    if (!options_end && option_like) {
      // A file whose name begins with '-' comes after "--".
      if (!TakeOption(argc, argv, index, line)) line.error = std::string("unknown option ") + arg;
      continue;
    }
    // Tested before the push: for "a.rom x y" the count is 1 at a.rom, then 2 and 3, so x and y
    // are ignored words, yet all three enter program_args.
    if (line.ProgramArgc() > 1) line.ignored.emplace_back(arg);
    line.program_args.push_back(arg);
  }
  if (line.error.empty()) CheckCombination(line);
  return line;
}

}  // namespace kestravo
