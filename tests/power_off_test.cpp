// EC_CMD_FINAL powers the notebook off. Under DOS that ends every run; under a running
// Linux it is sent only where the power-off is the point, after a completed flash.

#include <gtest/gtest.h>

#include <string>

#include "flash/machine.h"
#include "sim/ec_device.h"
#include "tests/support/run_recorder.h"

namespace {

using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::Markers;
using test_support::RunRecorder;

TEST(PowerOff, UnderARunningSystemOnlyACompletedFlashEndsWithTheFinalCommand) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    Markers markers;
    int status;
    bool final_command;
    std::string said;
  };
  Markers declined;
  declined.chip = "QV6399";  // the chip prompt gets no key: refused
  const Case cases[] = {
      {"completed", {}, Markers{}, kestravo::kExitCompleted, true,
       "kestravo: the file systems are synced; the EC now switches the notebook off\n"},
      {"refused", {}, declined, kestravo::kExitRefused, false,
       "kestravo: nothing was flashed: the notebook is left running\n"},
      {"failed", {"verify-fail=11"}, Markers{}, kestravo::kExitFlashError, false,
       "kestravo: the flash did not complete: the notebook is left running; do not switch it "
       "off before a run has completed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool under_system : {false, true}) {
      RunRecorder r(MakeProfile("sst", c.faults));
      r.sim().dos.SetUnderOperatingSystem(under_system);
      testing::internal::CaptureStderr();
      EXPECT_EQ(r.Run(MarkedImage(65536, c.markers)), c.status);
      const std::string said = testing::internal::GetCapturedStderr();
      const bool final_sent = r.EcOutline().back() == 'F';
      if (!under_system) {
        EXPECT_TRUE(final_sent) << "under DOS every run ends with EC_CMD_FINAL";
        EXPECT_EQ(said.find("left running"), std::string::npos) << said;
        EXPECT_EQ(said.find("synced"), std::string::npos) << said;
      } else {
        EXPECT_EQ(final_sent, c.final_command) << r.EcOutline();
        EXPECT_EQ(r.nb().Ec().ShutDown(), c.final_command);
        // The power-off's line is the run's last.
        ASSERT_GE(said.size(), c.said.size()) << said;
        EXPECT_EQ(said.substr(said.size() - c.said.size()), c.said) << said;
      }
    }
  }
}

}  // namespace
