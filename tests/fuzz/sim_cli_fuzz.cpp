// The input is a kestravo-sim command line, its arguments separated by NUL bytes (the one
// byte no argument can hold). It runs inside a fresh directory, made for it and removed
// after it, which holds two notebooks for the commands that read or change one: "nb" as
// `new` makes it, and "tnb" made with --trace. Every path the command line can name stays
// inside that directory: an argument that could reach out of it (absolute, or with "..")
// is refused before the run, and nothing there is a link.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/tool/sim_cli.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxArguments = 64;

void Require(bool holds, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "sim_cli_fuzz: %s\n", what.c_str());
  std::abort();
}

// The fuzzing process's own directory; each command line runs in a new copy of its
// template directory.
fs::path base_dir;

// Where the fuzzer was started: it reads its corpus and writes its findings by names
// relative to it, so every command line ends back there.
int start_dir_fd = -1;

void ReturnToStartDir() {
  Require(::fchdir(start_dir_fd) == 0, "cannot return to the start directory");
}

fs::path TemplateDir() { return base_dir / "template"; }
fs::path RunDir() { return base_dir / "run"; }

void RemoveBaseDir() {
  std::error_code ignored;
  if (!base_dir.empty()) fs::remove_all(base_dir, ignored);
}

// A path in an argument is either the argument itself (DIR, OUT) or the value after
// "--option=". One that starts at the root or climbs with ".." could lead out of the run's
// directory.
bool StaysInside(std::string_view argument) {
  if (argument.find("..") != std::string_view::npos) return false;
  if (!argument.empty() && argument.front() == '/') return false;
  return argument.find("=/") == std::string_view::npos;
}

std::vector<std::string> SplitArguments(std::string_view input) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start < input.size() && args.size() < kMaxArguments) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : ".") +
                        "/kestravo_sim_cli_fuzz_XXXXXX";
  Require(::mkdtemp(pattern.data()) != nullptr, "cannot make a directory from " + pattern);
  start_dir_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Require(start_dir_fd >= 0, "cannot open the start directory");
  base_dir = fs::canonical(pattern);
  std::atexit(RemoveBaseDir);
  std::error_code error;
  Require(fs::create_directory(TemplateDir(), error), "cannot make " + TemplateDir().string());
  Require(::chdir(TemplateDir().c_str()) == 0, "cannot change to " + TemplateDir().string());
  std::ostringstream out;
  std::ostringstream err;
  for (const std::vector<std::string>& made :
       {std::vector<std::string>{"new", "nb"}, std::vector<std::string>{"new", "tnb", "--trace"}})
    Require(sim::RunSimCli(made, out, err, 0) == sim::kSimCliOk,
            "cannot make a notebook: " + err.str());
  ReturnToStartDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args =
      SplitArguments(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::string& argument : args)
    if (!StaysInside(argument)) return -1;  // not kept in the corpus

  const fs::path run_dir = RunDir();
  std::error_code error;
  // libFuzzer's timer signal interrupts the copy now and then (the library gives EINTR
  // back rather than go on): such a setup is done again.
  for (int tries = 0; tries < 100; ++tries) {
    fs::remove_all(run_dir, error);
    if (!error) fs::copy(TemplateDir(), run_dir, fs::copy_options::recursive, error);
    if (error != std::errc::interrupted) break;
  }
  Require(!error, "cannot make " + run_dir.string() + ": " + error.message());
  Require(::chdir(run_dir.c_str()) == 0, "cannot change to " + run_dir.string());

  std::ostringstream out;
  std::ostringstream err;
  const int status = sim::RunSimCli(args, out, err, /*busy_wait_ms=*/0);

  Require(fs::current_path(error) == run_dir, "the command changed the working directory");
  ReturnToStartDir();
  // Beside the run's directory only the template may be: anything else there was written
  // outside the directory the command was given.
  for (const fs::directory_entry& entry : fs::directory_iterator(base_dir, error))
    Require(entry.path() == run_dir || entry.path() == TemplateDir(),
            "the command wrote outside its directory: " + entry.path().string());
  Require(status == sim::kSimCliOk || status == sim::kSimCliFailed ||
              status == sim::kSimCliBadUsage,
          "exit status " + std::to_string(status));
  // A failure says why on standard error, in whole lines.
  const std::string message = err.str();
  if (status != sim::kSimCliOk) {
    Require(!message.empty() && message.back() == '\n',
            "a failure without its line on standard error: " + message);
  }
  fs::remove_all(run_dir, error);
  Require(!error, "cannot remove " + run_dir.string());
  return 0;
}
