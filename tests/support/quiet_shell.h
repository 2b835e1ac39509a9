#pragma once
#include <cstdlib>
#include <fstream>
#include <string>

namespace test_support {

// An empty file dir/name (made if missing) to give a command as its standard input, so
// that a run reads end of file at once and never waits on the test's own input.
inline std::string EmptyInput(const std::string& dir, const std::string& name = "empty-input") {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::app);
  return path;
}

// Files in dir that take the standard output and errors a test does not look at.
inline std::string DiscardedOutput(const std::string& dir) { return dir + "/discarded.out"; }
inline std::string DiscardedErrors(const std::string& dir) { return dir + "/discarded.err"; }

// The shell redirections of a quiet run: input from EmptyInput(dir), output and errors
// into DiscardedOutput(dir) and DiscardedErrors(dir).
inline std::string QuietRedirections(const std::string& dir) {
  return " >" + DiscardedOutput(dir) + " 2>" + DiscardedErrors(dir) + " <" + EmptyInput(dir);
}

// Runs command through the shell quietly, as QuietRedirections(dir) says; the status is
// std::system's.
inline int ShellQuiet(const std::string& command, const std::string& dir) {
  return std::system((command + QuietRedirections(dir)).c_str());
}

}  // namespace test_support
