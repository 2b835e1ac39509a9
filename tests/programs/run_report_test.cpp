// --report FILE: one JSON object per run, on completed, refused, failed and signalled runs,
// written so that FILE is either absent, the old file or the whole new report.

#include "flash/run_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash/driver.h"
#include "flash/image_identification.h"
#include "flash/machine.h"
#include "flash/screens.h"
#include "platform/signals.h"
#include "sim/ec_device.h"
#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/run_recorder.h"
#include "tests/support/sim_machine.h"
#include "tests/support/text_files.h"

namespace {

using nlohmann::json;
using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::Markers;
using test_support::PaddedImage;
using test_support::ReadText;
using test_support::RunEvent;
using test_support::RunRecorder;
using test_support::TempDirectory;

// The report's JSON, or a test failure and an empty object when the file is missing or not
// a JSON object (whose fields a test then finds null).
json ReadReport(const std::string& path) {
  const std::string text = ReadText(path);
  json report = json::parse(text, nullptr, false);
  if (!report.is_object()) {
    ADD_FAILURE() << path << " holds no JSON object: " << text;
    return json::object();
  }
  return report;
}

std::vector<int> PhaseNumbers(json& report) {
  std::vector<int> numbers;
  for (json& phase : report["phases"]) numbers.push_back(phase["phase"].get<int>());
  return numbers;
}

// A run of kestravo on an image with --report, as the program runs it on the virtual
// notebook.
struct ReportedRun {
  explicit ReportedRun(const sim::Profile& profile = sim::Profile{}) : r(profile) {}

  int Run(const std::vector<uint8_t>& image) { return RunPath(dir.WriteFile("image.bin", image)); }
  int RunPath(const std::string& image_path) {
    started_us = r.nb().Clock().NowUs();
    kestravo::RunReport report(kestravo::RunMode::kFlash, report_path,
                               kestravo::ReportClock::kVirtual, r.sim().delay, r.sim().dos);
    const char* argv[] = {"kestravo", image_path.c_str()};
    testing::internal::CaptureStderr();
    const int status = kestravo::KestravoRun(r.machine(), 2, argv, nullptr, report);
    said = testing::internal::GetCapturedStderr();
    return status;
  }
  json Report() const { return ReadReport(report_path); }

  RunRecorder r;
  TempDirectory dir;
  std::string report_path = dir.Path() + "/report.json";
  uint64_t started_us = 0;
  std::string said;
};

// A completed flash: both identities, no prompt, the EC path and its part, one block
// verified at its first attempt, the outcome, and each phase of the outline timed on the
// notebook's virtual clock: the port writes of a phase fall inside its time.
TEST(RunReport, ACompletedFlashTellsIdentitiesPathAttemptOutcomeAndPhaseTimes) {
  ReportedRun run;
  const std::vector<uint8_t> image = MarkedImage(65536);
  ASSERT_EQ(run.Run(image), kestravo::kExitCompleted) << run.said;
  json report = run.Report();

  EXPECT_EQ(report["program"], "kestravo");
  EXPECT_EQ(report["version"], KESTRAVO_VERSION);
  EXPECT_EQ(report["mode"], "flash");
  EXPECT_EQ(report["clock"], "virtual");
  EXPECT_EQ(report["image"],
            (json{{"file", run.dir.Path() + "/image.bin"},
                  {"version", "1.23"},
                  {"project", "KV630"},
                  {"chip_id", "QV6342"},
                  {"checksum", kestravo::ChecksumText(
                                   kestravo::ScanImage(image.data(), 65536).checksum)},
                  {"length", 65536}}));
  EXPECT_EQ(report["system"],
            (json{{"version", "02.15"}, {"project", "KV630"}, {"chip_id", "QV6342"}}));
  EXPECT_EQ(report["prompts"], json::array());
  EXPECT_EQ(report["flash"],
            (json{{"path", "ec"},
                  {"part", {{"maker", "BF"}, {"device", "48"}, {"jedec_id", nullptr}}},
                  {"ec_maker_id", "BF"}}));
  ASSERT_EQ(report["blocks"].size(), 1u);
  const json& block = report["blocks"][0];
  EXPECT_EQ(block["block"], 0);
  EXPECT_EQ(block["erase"]["result"], "ok");
  EXPECT_EQ(block["result"], "verified");
  ASSERT_EQ(block["attempts"].size(), 1u);
  const json& attempt = block["attempts"][0];
  EXPECT_EQ(attempt["program"]["result"], "ok");
  EXPECT_EQ(attempt["verify"]["result"], "ok");
  EXPECT_EQ(attempt["first_mismatch"], nullptr);
  EXPECT_EQ(attempt["erase_after"], nullptr);
  // 65,536 program bytes and as many read-back bytes, each at least one bus access.
  EXPECT_GT(attempt["program"]["us"].get<uint64_t>(), 65536u);
  EXPECT_GT(attempt["verify"]["us"].get<uint64_t>(), 65536u);
  EXPECT_EQ(report["outcome"], "Completed");
  EXPECT_EQ(report["exit_status"], 0);
  EXPECT_EQ(report["ended_by_signal"], false);

  EXPECT_EQ(PhaseNumbers(report), (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  uint64_t next_start_us = 0;
  for (const json& phase : report["phases"]) {
    EXPECT_EQ(phase["start_us"].get<uint64_t>(), next_start_us) << phase;
    next_start_us += phase["us"].get<uint64_t>();
  }
  // Where a write of the run falls among the phases, by its virtual time.
  auto phase_at = [&](std::size_t log_index) {
    const uint64_t at_us = run.r.Log().at(log_index).at_us - run.started_us;
    for (const json& phase : report["phases"]) {
      const uint64_t start_us = phase["start_us"].get<uint64_t>();
      if (at_us >= start_us && at_us < start_us + phase["us"].get<uint64_t>())
        return phase["phase"].get<int>();
    }
    return 0;
  };
  const std::vector<std::size_t> requests = run.r.EcRequestIndices();  // VNCDXDMEPRXF
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(phase_at(requests[0]), 6) << "the identity reads";
  EXPECT_EQ(phase_at(requests[3]), 11) << "flash-update mode";
  EXPECT_EQ(phase_at(run.r.First(RunEvent::kExec)), 11) << "PORTMUTE.EXE";
  EXPECT_EQ(phase_at(requests[10]), 13) << "out of flash-update mode";
  // The drain of phase 6 alone waits ten times 100 ms; the preparation waits 1.3 s and the
  // block 1 s after its erase.
  EXPECT_GE(report["phases"][4]["us"].get<uint64_t>(), 1'000'000u);
  EXPECT_GE(report["phases"][9]["us"].get<uint64_t>(), 2'300'000u);
}

// Each prompt shown and the key that answered it, in the order asked; a declined one
// refuses the flash, whose report then has no flash part and no block.
TEST(RunReport, PromptsAndTheirAnswersAreTold) {
  struct Case {
    const char* what;
    Markers markers;
    std::vector<uint16_t> keys;
    json prompts;
    const char* outcome;
    int status;
  };
  Markers other_chip;
  other_chip.chip = "QV6399";
  Markers other_project;
  other_project.project = "OTHER";
  Markers both = other_chip;
  both.project = "OTHER";
  const json chip_yes = {{"prompt", "chip"}, {"text", kestravo::kMsgChipPrompt},
                         {"scan_code", 0x15}, {"answer", "yes"}};
  const json project_no = {{"prompt", "project"}, {"text", kestravo::kMsgProjectPrompt},
                           {"scan_code", 0x31}, {"answer", "no"}};
  const std::vector<Case> cases = {
      {"chip accepted", other_chip, {0x1579}, json::array({chip_yes}), "Completed", 0},
      {"project declined", other_project, {0x316E}, json::array({project_no}), "Refused", 2},
      {"both asked", both, {0x1559, 0x316E}, json::array({chip_yes, project_no}), "Refused", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportedRun run;
    run.r.nb().Keys().assign(c.keys.begin(), c.keys.end());
    EXPECT_EQ(run.Run(MarkedImage(65536, c.markers)), c.status);
    json report = run.Report();
    EXPECT_EQ(report["prompts"], c.prompts);
    EXPECT_EQ(report["outcome"], c.outcome);
    EXPECT_EQ(report["exit_status"], c.status);
    if (c.status == kestravo::kExitRefused) {
      EXPECT_EQ(report["flash"], nullptr);
      EXPECT_EQ(report["blocks"], json::array());
      EXPECT_EQ(PhaseNumbers(report), (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14}));
    }
  }
}

// Every attempt of a block with what its program and verify phases gave, the first
// mismatching address with both bytes, and the erase that followed a failed attempt.
TEST(RunReport, EachAttemptOfAFailedOrRetriedBlockIsTold) {
  // A moment's loss of the part on the direct path fails one attempt, which is retried.
  {
    ReportedRun run(MakeProfile("direct", {"bridge-glitch=1000:10"}));
    EXPECT_EQ(run.Run(MarkedImage(65536)), kestravo::kExitCompleted);
    json report = run.Report();
    EXPECT_EQ(report["flash"]["path"], "direct");
    EXPECT_EQ(report["flash"]["part"]["jedec_id"], "C22210");
    EXPECT_EQ(report["flash"]["ec_maker_id"], nullptr);
    const json& attempts = report["blocks"][0]["attempts"];
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0]["program"]["result"], "spi_timeout");
    EXPECT_EQ(attempts[0]["verify"], nullptr);
    EXPECT_EQ(attempts[0]["erase_after"]["result"], "ok");
    EXPECT_EQ(attempts[1]["verify"]["result"], "ok");
    EXPECT_EQ(report["blocks"][0]["result"], "verified");
    EXPECT_EQ(report["outcome"], "Completed");
  }
  // A bit that no longer programs: every attempt fails at its byte, the block is given up.
  {
    ReportedRun run(MakeProfile("sst", {"stuck-bit=0x1234:1"}));
    EXPECT_EQ(run.Run(MarkedImage(65536)), kestravo::kExitFlashError);
    json report = run.Report();
    const json& attempts = report["blocks"][0]["attempts"];
    ASSERT_EQ(attempts.size(), 11u);
    for (const json& attempt : attempts) {
      SCOPED_TRACE(attempt["attempt"].dump());
      EXPECT_EQ(attempt["program"]["result"], "ok");
      EXPECT_EQ(attempt["verify"]["result"], "mismatch");
      EXPECT_EQ(attempt["first_mismatch"], 0x1234);
      EXPECT_EQ(attempt["flash_byte"], 0xA7);
      EXPECT_EQ(attempt["image_byte"], 0xA5);
      EXPECT_EQ(attempt["erase_after"]["result"], "ok");
    }
    EXPECT_EQ(attempts[10]["attempt"], 11);
    EXPECT_EQ(report["blocks"][0]["result"], "given_up");
    EXPECT_EQ(report["outcome"], "FlashError");
    EXPECT_EQ(report["exit_status"], 1);
  }
  // A loss that lasts through the erase after the failed attempt ends the block there.
  {
    ReportedRun run(MakeProfile("direct", {"bridge-glitch=1000:60000"}));
    EXPECT_EQ(run.Run(MarkedImage(65536)), kestravo::kExitFlashError);
    json report = run.Report();
    const json& attempts = report["blocks"][0]["attempts"];
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0]["program"]["result"], "spi_timeout");
    EXPECT_EQ(attempts[0]["erase_after"]["result"], "spi_timeout");
    EXPECT_EQ(report["blocks"][0]["result"], "erase_failed");
    EXPECT_EQ(report["outcome"], "FlashError");
  }
}

// A run refused before validation has its report too, with as much as it learned.
TEST(RunReport, ARefusedImageHasAReport) {
  {
    ReportedRun run;
    EXPECT_EQ(run.Run(MarkedImage(65537)), kestravo::kExitRefused);
    json report = run.Report();
    EXPECT_EQ(report["image"]["length"], 65536) << "the bytes scanned";
    EXPECT_EQ(report["outcome"], "Refused");
    EXPECT_EQ(PhaseNumbers(report), (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 9, 14}));
  }
  {
    ReportedRun run;
    EXPECT_EQ(run.RunPath(run.dir.Path()), kestravo::kExitRefused);
    json report = run.Report();
    EXPECT_EQ(report["image"], nullptr);
    EXPECT_EQ(report["system"]["project"], "KV630");
    EXPECT_EQ(report["outcome"], "Refused");
    EXPECT_EQ(PhaseNumbers(report), (std::vector<int>{1, 2, 4, 5, 6, 7, 12, 14}));
  }
}

// The report is made at a temporary name beside it and never through a link found there:
// whatever the link points at is left alone.
TEST(RunReport, ALinkAtTheTemporaryNameIsNotFollowed) {
  ReportedRun run;
  const std::string victim = run.dir.WriteFile("victim.txt", {'k', 'e', 'e', 'p'});
  const std::string temporary = run.report_path + ".kestravo-new";
  ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0);
  EXPECT_EQ(run.Run(MarkedImage(65536)), kestravo::kExitCompleted);
  EXPECT_EQ(ReadText(victim), "keep");
  EXPECT_EQ(run.Report()["outcome"], "Completed");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
}

// A report that cannot be written is one line on standard error and leaves nothing behind;
// it turns only a run that would have ended with status 0 into status 4.
TEST(RunReport, AReportThatCannotBeWrittenIsSaidAndLeavesNothing) {
  struct Case {
    const char* what;
    std::string report;  // inside the run's directory
    bool flashable;
    int status;
  };
  const std::vector<Case> cases = {
      {"no such directory", "missing/report.json", true, kestravo::kExitReportLost},
      {"a file where the directory should be", "plain/report.json", true,
       kestravo::kExitReportLost},
      {"a directory at the report's name", "taken", true, kestravo::kExitReportLost},
      {"a refused run keeps its status", "missing/report.json", false, kestravo::kExitRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportedRun run;
    (void)run.dir.WriteFile("plain", {'x'});
    std::filesystem::create_directory(run.dir.Path() + "/taken");
    const auto before = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(run.dir.Path()))
        if (entry.path().filename() != "image.bin") names.push_back(entry.path().string());
      return names;
    };
    const std::vector<std::string> entries = before();
    run.report_path = run.dir.Path() + "/" + c.report;
    Markers markers;
    if (!c.flashable) markers.version = "";
    const std::vector<uint8_t> image = MarkedImage(65536, markers);
    EXPECT_EQ(run.Run(image), c.status);
    const std::string line = "kestravo: " + run.report_path + ": ";
    ASSERT_NE(run.said.find(line), std::string::npos) << run.said;
    EXPECT_NE(run.said.find("; the run's report was not written\n", run.said.find(line)),
              std::string::npos)
        << run.said;
    if (c.flashable) {
      EXPECT_EQ(std::count(run.said.begin(), run.said.end(), '\n'), 1) << run.said;
      EXPECT_EQ(run.r.FlashCells(), PaddedImage(image)) << "the flash itself completed";
    }
    EXPECT_EQ(before(), entries) << "no file left behind";
  }
}

// The same through the program, and for a directory the user may not write (not as root,
// who may write anywhere): status 4 after a completed flash, status 2 after a refusal.
TEST(RunReport, TheProgramWritesItsReportOrSaysWhyNot) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  const std::string nb = temp.Path() + "/nb";
  auto run = [&](const std::string& args) {
    const std::string command = bin + "/kestravo --fast --machine " + nb + " " + args +
                                " >" + test_support::DiscardedOutput(temp.Path()) + " 2>" +
                                temp.Path() + "/err.txt <" + test_support::EmptyInput(temp.Path());
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(std::system((bin + "/kestravo-sim new " + nb + " >" +
                         test_support::DiscardedOutput(temp.Path())).c_str()), 0);
  const std::string image = temp.WriteFile("img.bin", MarkedImage(65536));
  const std::string report = temp.Path() + "/report.json";

  EXPECT_EQ(run("--report " + report + " " + image), 0);
  EXPECT_EQ(ReadReport(report)["outcome"], "Completed");
  EXPECT_EQ(run("--report " + report + " --verify " + image), 0);
  EXPECT_EQ(ReadReport(report)["verify"]["equal"], true);
  EXPECT_EQ(run("--report " + report + " --read " + temp.Path() + "/copy.bin"), 0);
  EXPECT_EQ(ReadReport(report)["mode"], "read");
  EXPECT_EQ(run("--report " + report + " --machine " + temp.Path() + "/none " + image), 3);
  EXPECT_EQ(ReadReport(report)["exit_status"], 3) << "a run that never reached its notebook";

  if (::geteuid() != 0) {
    const std::string locked = temp.Path() + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    EXPECT_EQ(run("--report " + locked + "/report.json " + image), kestravo::kExitReportLost);
    EXPECT_TRUE(std::filesystem::is_empty(locked));
  }
  for (const std::string& args : {std::string("--report"), "--report " + report,
                                  "--report " + report + " --probe",
                                  "--report " + report + " --info " + image}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), 2);
  }
}

// A signal that ends the run outside the flash-update window still leaves a report, written
// once the machine has been put back: as far as the run got, with no outcome when none was
// settled and no exit status, which the run is not told. A signal in the ending's pause,
// after the report was written, has it written again.
TEST(RunReport, ASignalThatEndsTheRunLeavesAReport) {
  struct RunEnded {};
  struct Case {
    const char* when;
    std::vector<int> last_phases;
    json outcome;
  };
  const std::vector<Case> cases = {
      {"during the drain of the data ports", {5, 6}, nullptr},
      {"in the ending's pause, after the report was written", {13, 14}, "Completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    test_support::SimMachine sim;
    TempDirectory dir;
    const std::string report_path = dir.Path() + "/report.json";
    platform::SignalWatch watch;
    watch.Install();
    watch.SetEndHandler([](int) { throw RunEnded{}; });
    kestravo::Machine machine{Hardware{sim.nb.Io(), sim.delay}, sim.keys, sim.video, sim.screen,
                              sim.dos, watch};
    const uint64_t started_us = sim.nb.Clock().NowUs();
    const bool in_pause = c.outcome != nullptr;
    bool signalled = false;
    sim.nb.Clock().AddListener([&](uint64_t now_us) {
      // The shutdown line is the last thing the run writes before its ending.
      const bool due = in_pause ? sim.nb.Page().At(0, 14).character == 'S' &&
                                      std::filesystem::exists(report_path)
                                : now_us > started_us + 500'000;
      if (!signalled && due) {
        signalled = true;
        platform::SignalWatch::Record(SIGTERM);
      }
      watch.Check();
    });
    kestravo::RunReport report(kestravo::RunMode::kFlash, report_path,
                               kestravo::ReportClock::kVirtual, sim.delay, sim.dos);
    const std::string image = dir.WriteFile("image.bin", MarkedImage(65536));
    const char* argv[] = {"kestravo", image.c_str()};
    bool ended = false;
    try {
      (void)kestravo::KestravoRun(machine, 2, argv, nullptr, report);
    } catch (const RunEnded&) {
      ended = true;
    }
    watch.Uninstall();
    EXPECT_TRUE(ended);
    json written = ReadReport(report_path);
    EXPECT_EQ(written["ended_by_signal"], true);
    EXPECT_EQ(written["exit_status"], nullptr);
    EXPECT_EQ(written["outcome"], c.outcome);
    const std::vector<int> phases = PhaseNumbers(written);
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(std::vector<int>(phases.end() - 2, phases.end()), c.last_phases);
    EXPECT_FALSE(sim.nb.Ec().ShutDown()) << "no final EC command";
    EXPECT_FALSE(std::filesystem::exists(report_path + ".kestravo-new"));
  }
}

}  // namespace
