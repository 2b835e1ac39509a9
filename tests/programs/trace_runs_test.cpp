// A notebook's trace keeps the last program run, or every run with --trace-all.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/text_files.h"

namespace {

using test_support::ReadText;

// Resumes one character past each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TraceRuns, TheTraceKeepsTheLastRunOrEveryRun) {
  const std::string bin = std::string(KESTRAVO_BIN_DIR) + "/";
  if (::access((bin + "kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  const test_support::TempDirectory temp;
  const std::string dir = temp.Path();
  // Gives the exit status, or -1 when the shell did not exit normally, so a crash can't pass for
  // 0.
  auto run = [&dir](const std::string& command) {
    const int raw = test_support::ShellQuiet(command, dir);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  ASSERT_EQ(run(bin + "kestravo-sim image " + dir + "/ec.bin"), 0);
  for (const char* option : {"--trace", "--trace-all"}) {
    SCOPED_TRACE(option);
    // The option is part of the path, so each pass has its own notebook and trace.log.
    const std::string nb = dir + "/nb" + option;
    ASSERT_EQ(run(bin + "kestravo-sim new " + nb + " " + option), 0);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(run(bin + "kestravo --fast --machine " + nb + " " + dir + "/ec.bin"), 0);
    // This must come last: under --trace its trace replaces those of both kestravo runs.
    ASSERT_EQ(run("KESTRAVO_MACHINE=" + nb + " " + bin + "portmute"), 0);
    const std::string trace = ReadText(nb + "/trace.log");
    const bool all = std::string(option) == "--trace-all";
    // With --trace-all, two kestravo runs leave 2 KESTRAVO lines, and their children plus the lone
    // portmute make 2 + 1 = 3 PORTMUTE lines.
    EXPECT_EQ(Count(trace, " begin KESTRAVO\n"), all ? 2u : 0u);
    // kestravo's own child carries on its parent's trace; portmute run alone starts anew.
    EXPECT_EQ(Count(trace, " begin PORTMUTE\n"), all ? 3u : 1u);
  }
}

}  // namespace
