// EC_CMD_FINAL powers the notebook off. Under DOS that ends every run; under a running
// Linux it is sent only where the power-off is the point, after a completed flash.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "flash/driver.h"
#include "flash/machine.h"
#include "flash/run_report.h"
#include "sim/ec_device.h"
#include "tests/support/run_recorder.h"

namespace {

using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::Markers;
using test_support::RunEvent;
using test_support::RunRecorder;
using test_support::TempDirectory;

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// What the end of a completed flash did, in order: the run's port writes from the pause on,
// the power-off hook, the sync, and whether the report was on the disk at each.
struct Ending {
  std::vector<std::string> steps;
  int status = -1;
};

Ending RunToTheEnd(RunRecorder& r, bool under_system, const std::string& report_path) {
  Ending ending;
  r.sim().dos.SetUnderOperatingSystem(under_system);
  r.sim().dos.SetBeforePowerOff([&] {
    ending.steps.push_back(std::string("before power-off") +
                           (Exists(report_path) ? " (report kept)" : " (no report)"));
  });
  r.sim().dos.SetFileSystemSync([&] { ending.steps.push_back("sync"); });
  // The steps of interest begin after the outcome ending's 0xAE: only the ending writes then.
  bool ending_began = false;
  r.on_out = [&](uint16_t port, uint32_t value) {
    if (!ending_began) {
      ending_began = port == 0x64 && value == 0xAE;
      return;
    }
    char step[48];
    if (port == 0x21) {
      std::snprintf(step, sizeof step, "out 21 (IRQ1 %s)", (value & 0x02) != 0 ? "masked" : "open");
    } else {
      std::snprintf(step, sizeof step, "out %02x %02x", port, value);
    }
    const bool final_command = port == 0x66 && value == 0x95;
    ending.steps.push_back(std::string(step) +
                           (final_command ? (Exists(report_path) ? " (report kept)" : " (no report)")
                                          : ""));
  };
  TempDirectory dir;
  const std::string image = dir.WriteFile("image.bin", MarkedImage(65536));
  const char* argv[] = {"kestravo", image.c_str()};
  kestravo::RunReport report(kestravo::RunMode::kFlash, report_path, kestravo::ReportClock::kVirtual,
                             r.sim().delay, r.sim().dos);
  ending.status = kestravo::KestravoRun(r.machine(), 2, argv, nullptr, report);
  return ending;
}

// Under a running Linux the final command switches off the user's whole system: every write
// the run still owes (the keyboard told to scan, IRQ1 unmasked), the machine's put-backs,
// the trace and the file systems are done before it, with the report already on the disk,
// and nothing at all is written after it.
TEST(PowerOff, UnderARunningSystemTheFinalCommandIsTheLastWriteOfACompletedFlash) {
  RunRecorder r(MakeProfile("sst"));
  TempDirectory dir;
  const Ending ending = RunToTheEnd(r, true, dir.Path() + "/report.json");
  EXPECT_EQ(ending.status, kestravo::kExitCompleted);
  EXPECT_EQ(ending.steps, (std::vector<std::string>{
                              "out 60 f4",  // EnableKeyboard
                              "out 21 (IRQ1 open)",
                              "before power-off (report kept)",
                              "sync",
                              "out 66 95 (report kept)",
                          }))
      << testing::PrintToString(ending.steps);
  ASSERT_FALSE(r.Log().empty());
  EXPECT_EQ(r.Log().back().kind, RunEvent::kOut);
  EXPECT_EQ(r.Log().back().port, 0x66);
  EXPECT_EQ(r.Log().back().value, 0x95u) << "nothing written after the final command";
  r.sim().delay.Wait(10);  // the EC takes the command in its own time
  EXPECT_TRUE(r.nb().Ec().ShutDown());
}

// Under DOS the ending is as it always was: the final command, then the keyboard and IRQ1;
// nothing is synced, no power-off hook runs.
TEST(PowerOff, UnderDosTheEndingKeepsItsOrder) {
  RunRecorder r(MakeProfile("sst"));
  TempDirectory dir;
  const Ending ending = RunToTheEnd(r, false, dir.Path() + "/report.json");
  EXPECT_EQ(ending.status, kestravo::kExitCompleted);
  EXPECT_EQ(ending.steps, (std::vector<std::string>{
                              "out 66 95 (report kept)",
                              "out 60 f4",
                              "out 21 (IRQ1 open)",
                          }))
      << testing::PrintToString(ending.steps);
}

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
        // The final command is the run's last write: the EC takes it in its own time.
        r.sim().delay.Wait(10);
        EXPECT_EQ(r.nb().Ec().ShutDown(), c.final_command);
        // The power-off's line is the run's last.
        ASSERT_GE(said.size(), c.said.size()) << said;
        EXPECT_EQ(said.substr(said.size() - c.said.size()), c.said) << said;
      }
    }
  }
}

}  // namespace
