// kestravo --verify: the EC's flash compared with the block a flash of the image would
// program, read along the flash's own path, with nothing erased or written.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash/driver.h"
#include "flash/machine.h"
#include "flash/screens.h"
#include "sim/ec_device.h"
#include "sim/kbc8042.h"
#include "tests/support/hardware_fake_root.h"
#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/run_recorder.h"

namespace {

using test_support::CellsText;
using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::Markers;
using test_support::PaddedImage;
using test_support::RunEvent;
using test_support::RunRecorder;
using test_support::TempDirectory;

constexpr uint8_t SPI_PAGE_PROGRAM = 0x02;
constexpr uint8_t SPI_CHIP_ERASE = 0xC7;

struct Verified {
  int status = -1;
  std::string said;  // standard error
};

// Runs kestravo --verify on image over whatever the notebook's flash holds.
Verified Verify(RunRecorder& r, const TempDirectory& dir, const std::vector<uint8_t>& image) {
  const std::string path = dir.WriteFile("image.bin", image);
  testing::internal::CaptureStderr();
  Verified v;
  v.status = kestravo::KestravoVerifyRun(r.machine(), path.c_str());
  v.said = testing::internal::GetCapturedStderr();
  return v;
}

void HoldInFlash(RunRecorder& r, const std::vector<uint8_t>& cells) {
  std::copy(cells.begin(), cells.end(), r.nb().Flash().Data());
}

// What every verify leaves: the EC out of flash-update mode and not told to power off, the
// keyboard back, the cursor shown, no block held.
void ExpectLeftRunning(RunRecorder& r) {
  EXPECT_FALSE(r.nb().Ec().InFlashUpdateMode());
  EXPECT_FALSE(r.nb().Ec().ShutDown());
  EXPECT_TRUE(r.nb().Kbc().KeyboardInterfaceEnabled());
  EXPECT_TRUE(r.nb().Kbc().KeyboardScanning());
  EXPECT_FALSE(r.page().CursorHidden());
  EXPECT_EQ(r.sim().dos.BlocksHeld(), 0);
  EXPECT_EQ(r.signals().Holds(), r.signals().Releases());
}

// The flash differs from the image where the case changes it: the first differing address
// and both bytes are said on one line, the status says whether they differ, and the flash
// is read as a flash would read it back (PORTMUTE.EXE first, inside one held flash-update
// window) and left as it was, on either path.
TEST(VerifyMode, TheFirstDifferenceIsSaidAndTheFlashIsLeftAsItWas) {
  struct Case {
    const char* what;
    size_t size;  // of the image
    Markers markers;
    std::vector<uint32_t> changed;  // flash addresses that then hold 0x5A (0x00 past the image)
    int status;
    std::string line;
  };
  const Markers none{"", "", ""};
  const std::vector<Case> cases = {
      {"equal", 65536, Markers{}, {}, 0, ""},
      {"a short image is padded with 0xFF", 40000, Markers{}, {}, 0, ""},
      {"an image without markers is compared too", 65536, none, {}, 0, ""},
      {"the first byte", 65536, Markers{}, {0x0000}, 1,
       "kestravo: differs at 0x00000: flash 0x5a, image 0x30\n"},
      {"the last byte", 65536, Markers{}, {0xFFFF}, 1,
       "kestravo: differs at 0x0ffff: flash 0x5a, image 0xa5\n"},
      {"the lowest of several", 65536, Markers{}, {0x9000, 0x1234, 0x8000}, 1,
       "kestravo: differs at 0x01234: flash 0x5a, image 0xa5\n"},
      {"in the padding of a short image", 40000, Markers{}, {0xC000}, 1,
       "kestravo: differs at 0x0c000: flash 0x00, image 0xff\n"},
  };
  for (const char* preset : {"sst", "direct"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(preset) + ": " + c.what);
      RunRecorder r(MakeProfile(preset));
      r.RecordSpiOpcodes();
      TempDirectory dir;
      const std::vector<uint8_t> image = MarkedImage(c.size, c.markers);
      std::vector<uint8_t> flash = PaddedImage(image);
      for (uint32_t address : c.changed) flash[address] = address < c.size ? 0x5A : 0x00;
      HoldInFlash(r, flash);

      const Verified v = Verify(r, dir, image);
      EXPECT_EQ(v.status, c.status);
      EXPECT_EQ(v.said, c.line);
      EXPECT_EQ(r.FlashCells(), flash) << "nothing erased or programmed";
      const std::vector<uint8_t>& opcodes = r.SpiOpcodes();
      EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), SPI_CHIP_ERASE), 0);
      EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), SPI_PAGE_PROGRAM), 0);
      // The flash run's preparation, then the read-back request of the EC path; no erase, no
      // program request, no final command.
      EXPECT_EQ(r.EcOutline(), std::string(preset) == "sst" ? "VNCDXDMRX" : "VNCDXDX");
      EXPECT_EQ(r.Count(RunEvent::kExec), 1u);
      EXPECT_EQ(r.signals().Holds(), 1);
      if (std::string(preset) == "sst") {
        EXPECT_LT(r.First(RunEvent::kExec), r.EcRequestIndices().at(7))
            << "PORTMUTE before the read";
      }
      ExpectLeftRunning(r);
    }
  }
}

// An image a flash would refuse before its erase is not compared, with the refusal's own
// message and line, and a flash that cannot be read whole is not taken for a difference:
// status 2 either way, and the flash untouched.
TEST(VerifyMode, WithoutBothBlocksThereIsNoComparison) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    size_t size;  // 0: the image's path is a directory
    const char* outline;
    std::string said;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"over 64 KB", {}, 65537, "VNC", "65537 bytes, over the 65,536 an image may have",
       kestravo::kMsgOver64K},
      {"a directory", {}, 0, "VNC", "Is a directory", "Can not open file !"},
      {"the EC silent", {"ec-silent"}, 65536, "VNCDXDMX",
       "the flash could not be read whole: Flash Error ! The EC does not answer.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunRecorder r(MakeProfile("sst", c.faults));
    r.LimitVirtualTime(120'000'000);
    TempDirectory dir;
    const std::vector<uint8_t> old(65536, 0x5A);
    HoldInFlash(r, old);
    int status = -1;
    std::string said;
    if (c.size == 0) {
      testing::internal::CaptureStderr();
      status = kestravo::KestravoVerifyRun(r.machine(), dir.Path().c_str());
      said = testing::internal::GetCapturedStderr();
    } else {
      const Verified v = Verify(r, dir, MarkedImage(c.size));
      status = v.status;
      said = v.said;
    }
    EXPECT_EQ(status, kestravo::kExitRefused);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.find("differs"), std::string::npos) << said;
    if (!c.message.empty()) {
      EXPECT_EQ(CellsText(r.page(), 13, 4, 3 + static_cast<int>(c.message.size())), c.message);
    }
    EXPECT_EQ(r.EcOutline(), c.outline);
    EXPECT_EQ(r.FlashCells(), old);
    ExpectLeftRunning(r);
  }
}

// The program: --verify after a flash of the same image finds it equal and says nothing;
// another image differs, on one line on standard error. The options that make no sense
// with it are usage errors.
TEST(VerifyMode, TheProgramComparesWhatItFlashed) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  TempDirectory temp;
  const std::string nb = temp.Path() + "/nb";
  const std::string err = temp.Path() + "/err.txt";
  auto run = [&](const std::string& args) {
    const int status = std::system((bin + "/kestravo --fast --machine " + nb + " " + args + " >" +
                                    test_support::DiscardedOutput(temp.Path()) + " 2>" + err + " <" +
                                    test_support::EmptyInput(temp.Path())).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto said = [&] {
    std::ifstream in(err);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_EQ(std::system((bin + "/kestravo-sim new " + nb + " >" +
                         test_support::DiscardedOutput(temp.Path())).c_str()), 0);
  std::vector<uint8_t> image = MarkedImage(65536);
  const std::string flashed = temp.WriteFile("flashed.bin", image);
  image[0x4321] = 0x00;
  const std::string other = temp.WriteFile("other.bin", image);

  ASSERT_EQ(run(flashed), 0) << said();
  EXPECT_EQ(run("--verify " + flashed), 0);
  EXPECT_EQ(said(), "kestravo: the EC's flash holds " + flashed + ": verified, 65536 bytes\n");
  EXPECT_EQ(run("--verify " + other), 1);
  EXPECT_EQ(said(), "kestravo: differs at 0x04321: flash 0xa5, image 0x00\n");

  for (const std::string& args : {std::string("--verify"), "--verify --read copy.bin " + flashed,
                                  "--verify --backup old.bin " + flashed,
                                  "--verify --probe " + flashed}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), 2);
    const std::string line = said();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_NE(line.find("--verify"), std::string::npos) << line;
  }
}

// On the real machine --verify passes the gates of a flash before its first port access: a
// machine in kernel lockdown refuses it with one line and status 3, the port device
// untouched, and its report says the machine was never reached.
TEST(VerifyMode, OnTheRealMachineTheGatesOfAFlashComeFirst) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  test_support::FakeSystemRoot root;
  root.Write("proc/self/status", "Name:\tkestravo\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n");
  root.WriteBytes("dev/port", std::vector<uint8_t>(0x10000, 0x00));
  root.Write("sys/kernel/security/lockdown", "none [integrity]\n");
  const std::string image = root.Full("img.bin");
  root.WriteBytes("img.bin", MarkedImage(65536));
  const std::string report = root.Full("report.json");
  const std::string err = root.Full("err.txt");
  const int status = std::system((bin + "/kestravo --hardware --hardware-root " + root.Path() +
                                  " --report " + report + " --verify " + image + " >" +
                                  root.Full("out.txt") + " 2>" + err + " <" +
                                  test_support::EmptyInput(root.Path())).c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, kestravo::kExitNoMachine);
  std::ifstream in(err);
  const std::string said(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("lockdown"), std::string::npos) << said;
  EXPECT_EQ(root.ReadBytes("dev/port"), std::vector<uint8_t>(0x10000, 0x00));
  std::ifstream report_in(report);
  const nlohmann::json written = nlohmann::json::parse(report_in, nullptr, false);
  ASSERT_FALSE(written.is_discarded());
  EXPECT_EQ(written["mode"], "verify");
  EXPECT_EQ(written["machine_reached"], false);
  EXPECT_NE(written["reason"].get<std::string>().find("lockdown"), std::string::npos);
  EXPECT_EQ(written["exit_status"], kestravo::kExitNoMachine);
}

}  // namespace
