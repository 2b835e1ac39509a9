// The input is a notebook as it lies in its directory: profile.json, then a line
// "#state.json", then state.json (without that line the notebook was never saved). It is
// opened as `kestravo-sim` opens it; a notebook that opens is saved, with its profile as a
// new notebook writes one, and opened again, and must come back with the same state and
// the same profile.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "sim/notebook.h"
#include "sim/profile.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateSeparator = "\n#state.json\n";

void Require(bool holds, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "notebook_load_fuzz: %s\n", what.c_str());
  std::abort();
}

// One directory per fuzzing process, emptied before every input.
fs::path notebook_dir;

void RemoveNotebookDir() {
  std::error_code ignored;
  if (!notebook_dir.empty()) fs::remove_all(notebook_dir, ignored);
}

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  Require(static_cast<bool>(out), "cannot write " + path.string());
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Require(static_cast<bool>(in), "cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void EmptyNotebookDir() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(notebook_dir, error))
    fs::remove_all(entry.path(), error);
  Require(!error, "cannot empty " + notebook_dir.string());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : ".") +
                        "/kestravo_notebook_fuzz_XXXXXX";
  Require(::mkdtemp(pattern.data()) != nullptr, "cannot make a directory from " + pattern);
  notebook_dir = pattern;
  std::atexit(RemoveNotebookDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  EmptyNotebookDir();
  const size_t separator = input.find(kStateSeparator);
  WriteText(notebook_dir / "profile.json", input.substr(0, separator));
  if (separator != std::string_view::npos)
    WriteText(notebook_dir / "state.json", input.substr(separator + kStateSeparator.size()));

  std::string error;
  auto first = sim::Notebook::Open(notebook_dir.string(), /*power_on=*/false, &error);
  if (!first) return 0;
  Require(first->Save(&error), "a notebook that opened cannot be saved: " + error);
  const std::string saved = ReadText(notebook_dir / "state.json");
  const nlohmann::json profile = sim::ProfileToJson(first->GetProfile());
  first.reset();

  sim::Profile reread;
  Require(sim::ProfileFromJson(profile, reread, &error),
          "a profile as it is written is refused: " + error);
  Require(sim::ProfileToJson(reread) == profile, "a written profile reads back otherwise");
  WriteText(notebook_dir / "profile.json", profile.dump(2) + "\n");

  auto second = sim::Notebook::Open(notebook_dir.string(), /*power_on=*/false, &error);
  Require(second != nullptr, "a saved notebook does not open: " + error);
  Require(sim::ProfileToJson(second->GetProfile()) == profile,
          "the profile differs after saving and opening again");
  Require(second->Save(&error), "a saved notebook cannot be saved again: " + error);
  Require(ReadText(notebook_dir / "state.json") == saved,
          "the state differs after saving and opening again");
  return 0;
}
