// Only kestravo-sim new makes a notebook's files: a notebook that lost one is damaged.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;
const std::string kBin = KESTRAVO_BIN_DIR;

TEST(DamagedNotebook, AMissingFileIsOneLineStatusThreeAndNothingIsMade) {
  if (::access((kBin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  test_support::TempDirectory temp;
  for (const char* name : {"flash.bin", "state.json"}) {
    SCOPED_TRACE(name);
    // Each case gets its own notebook, so the second one lacks only state.json and not flash.bin
    // as well.
    const std::string nb = temp.Path() + "/nb-" + name;
    ASSERT_EQ(std::system((kBin + "/kestravo-sim new " + nb + " >" +
                           test_support::DiscardedOutput(temp.Path())).c_str()), 0);
    // remove returns false for a path that does not exist, so this also proves that new had made
    // the file.
    ASSERT_TRUE(fs::remove(nb + "/" + name));
    const std::string err = temp.Path() + "/err";
    // The three commands share one damaged notebook, so a file made by one would spoil the next;
    // hence the check after each.
    for (const std::string& command : std::vector<std::string>{kBin + "/kestravo --fast --machine " + nb + " --probe",
                                      kBin + "/kestravo --fast --machine " + nb,
                                      "KESTRAVO_MACHINE=" + nb + " " + kBin + "/portmute"}) {
      SCOPED_TRACE(command);
      const int status =
          std::system((command + " >" + test_support::DiscardedOutput(temp.Path()) + " 2>" + err +
                       " <" + test_support::EmptyInput(temp.Path())).c_str());
      // std::system returns a wait status, not the exit code: on Linux an exit with 3 arrives as
      // 768 (3 << 8).
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 3);
      const std::string said = test_support::ReadText(err);
      // The shell's 2> empties err for each command, so the count covers this command alone; a
      // silent failure gives 0.
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_NE(said.find(std::string(name) + ": missing"), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(nb + "/" + name)) << "made again";
    }
  }
}

}  // namespace
