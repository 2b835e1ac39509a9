// Every refusal and failure also gets one line on standard error, with what the screen has
// no room for: the file and the system's reason, which identity differed and how.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flash/machine.h"
#include "tests/support/image_files.h"
#include "tests/support/run_recorder.h"

namespace {

using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::Markers;
using test_support::RunRecorder;

// Each case gets its own recorder and one run with standard error captured. It passes when the
// exit status matches, the captured text holds exactly one newline, and that text ends with the
// expected words.
TEST(RefusalLines, EachRefusalAndFailureIsSaidOnOneLine) {
  test_support::TempDirectory temp;
  Markers other_chip;
  other_chip.chip = "QV6399";
  Markers other_project;
  other_project.project = "OTHER";
  Markers no_version;
  no_version.version = "";
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    std::string path;  // empty: the image below, written by the run
    std::vector<uint8_t> image;
    int status;
    std::string line;  // what the line holds
  };
  // Lines that name a file are given from its last part or from the colon on, because the
  // temporary path before it differs between runs. The over-size case has 70000 bytes, past
  // 65,536; the other images are exactly 65,536 long, so size is not what refuses them.
  const Case cases[] = {
      {"missing file", {}, temp.Path() + "/missing.bin", {}, kestravo::kExitRefused,
       "/missing.bin: No such file or directory\n"},
      {"directory", {}, temp.Path(), {}, kestravo::kExitRefused, ": Is a directory\n"},
      {"over 64 KB", {}, "", MarkedImage(70000), kestravo::kExitRefused,
       ": 70000 bytes, over the 65,536 an image may have; nothing was flashed\n"},
      {"no version marker", {}, "", MarkedImage(65536, no_version), kestravo::kExitRefused,
       ": no version marker (VER:) in its first 64 KB; nothing was flashed\n"},
      {"chip declined", {}, "", MarkedImage(65536, other_chip), kestravo::kExitRefused,
       "kestravo: the image's chip id \"QV6399\" differs from the system's \"QV6342\"; there was "
       "no terminal to ask and neither --yes nor --no was given: nothing was flashed\n"},
      {"project declined", {}, "", MarkedImage(65536, other_project), kestravo::kExitRefused,
       "kestravo: the image's project \"OTHER\" differs from the system's \"KV630\"; there was "
       "no terminal to ask and neither --yes nor --no was given: nothing was flashed\n"},
      {"flash failed", {"verify-fail=11"}, "", MarkedImage(65536), kestravo::kExitFlashError,
       "kestravo: Flash Error ! The EC flash may not hold the image: flash again before the "
       "notebook is switched off.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunRecorder r(MakeProfile("sst", c.faults));
    testing::internal::CaptureStderr();
    // An empty path means the bytes are under test; otherwise the path itself is, such as a
    // directory given as the image.
    const int status = c.path.empty() ? r.Run(c.image) : r.RunPath(c.path);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // This has to end the test before the subtraction below: with 10 characters said and 30
    // expected, the unsigned difference would wrap to a huge position and substr would throw
    // std::out_of_range.
    ASSERT_GE(said.size(), c.line.size()) << said;
    EXPECT_EQ(said.substr(said.size() - c.line.size()), c.line) << said;
  }
}

// The other half of the rule: the capture must be completely empty after a success, so a line on
// standard error means something went wrong.
TEST(RefusalLines, ACompletedFlashSaysNothing) {
  RunRecorder r(MakeProfile("sst"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.Run(MarkedImage(65536)), kestravo::kExitCompleted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
