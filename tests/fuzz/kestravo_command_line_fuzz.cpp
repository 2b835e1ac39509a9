// The input is a kestravo command line, its arguments separated by NUL bytes (the one byte
// no argument can hold), given to the parser behind "kestravo". Nothing is run: what is
// checked is what the parser promises of any command line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/kestravo_command_line.h"
#include "platform/machine_choice.h"
#include "usb_legacy/portmute_command_line.h"

namespace {

constexpr size_t kMaxArguments = 64;

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "kestravo_command_line_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"kestravo"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  if (words.size() > kMaxArguments) return 0;
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  const int argc = static_cast<int>(argv.size());

  const kestravo::KestravoCommandLine line = kestravo::ParseKestravoCommandLine(argc, argv.data());
  // The program's own vector is made of the caller's strings, its name first, and the
  // words after the file are exactly the ones named as ignored.
  Require(line.ProgramArgc() >= 1 && line.ProgramArgv()[0] == argv[0], "program name");
  for (int i = 1; i < line.ProgramArgc(); ++i) {
    bool found = false;
    for (int k = 1; k < argc && !found; ++k) found = line.ProgramArgv()[i] == argv[k];
    Require(found, "a program argument that is not one of argv's strings");
  }
  Require(line.ignored.size() == (line.ProgramArgc() > 2 ? size_t(line.ProgramArgc() - 2) : 0),
          "ignored words and program arguments disagree");
  for (size_t i = 0; i < line.ignored.size(); ++i)
    Require(line.ignored[i] == line.ProgramArgv()[i + 2], "an ignored word that is not an argument");
  // The same command line gives the same result.
  const kestravo::KestravoCommandLine again = kestravo::ParseKestravoCommandLine(argc, argv.data());
  Require(again.error == line.error && again.program_args == line.program_args, "not repeatable");
  if (!line.error.empty()) return 0;
  // What a usable command line never holds.
  Require(!(line.json && !line.probe && !line.info), "--json without --probe or --info");
  Require(!(line.verify && line.ProgramArgc() < 2), "--verify without a romfile");
  Require(!(line.read_file && line.ProgramArgc() > 1), "--read with a romfile");
  Require(!(line.info && line.probe), "--info with --probe");
  Require(!(line.hardware.enabled && line.machine_dir), "--hardware with --machine");
  Require(line.hardware.enabled || !platform::HardwareOptionsWithoutHardware(line.hardware),
          "the real machine's options without --hardware");
  Require(!line.report_file || !line.report_file->empty(), "an empty --report file");
  // The child's options, as the parent hands them on, are a command line portmute takes,
  // on the same root with the same drivers.
  if (line.hardware.enabled) {
    std::vector<std::string> child = platform::ChildHardwareArguments(line.hardware);
    child.insert(child.begin(), "portmute");
    std::vector<const char*> child_argv;
    for (const std::string& w : child) child_argv.push_back(w.c_str());
    const portmute::PortmuteCommandLine taken = portmute::ParsePortmuteCommandLine(
        static_cast<int>(child_argv.size()), child_argv.data());
    Require(taken.error.empty(), "portmute refuses the options its parent hands on");
    Require(taken.hardware.root == line.hardware.root, "the child's root differs");
    Require(taken.hardware.allowed_drivers == line.hardware.allowed_drivers,
            "the child's drivers differ");
    Require(taken.hardware.under_parent, "the child is not under its parent");
  }
  return 0;
}
