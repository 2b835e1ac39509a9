// The EC reports the identity of the firmware in its flash, so a flashed image shows as the
// system's identity on the next run, and a new notebook's flash holds a real image.

#include "sim/firmware_identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "flash/probe.h"
#include "sim/image_writer.h"
#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/recorded_notebook.h"

namespace {

using test_support::PutText;

struct FlashCase {
  const char* what;
  std::vector<std::pair<uint32_t, std::string>> texts;  // written over erased cells
  const char* version;
  const char* project;
  uint8_t chip_byte;
};

TEST(FirmwareIdentity, TakesTheFlashsMarkersAndTheProfileForWhatIsMissing) {
  const FlashCase cases[] = {
      {"erased flash", {}, "02.15", "KV630", 0x42},
      {"all three", {{0x100, "VER:02.16$"}, {0x140, "PRJ:K204V$"}, {0x180, "QV6357"}}, "02.16",
       "K204V", 0x57},
      {"the last of each kind counts", {{0x10, "VER:01.00$"}, {0x8000, "VER:03.01$"}}, "03.01",
       "KV630", 0x42},
      {"a version past 16 characters is kept to 16",
       {{0x200, "VER:0123456789abcdefghij$"}}, "0123456789abcdef", "KV630", 0x42},
      {"ended by NUL", {{0x300, std::string("PRJ:AB\0CD", 9)}}, "02.15", "AB", 0x42},
      {"chip characters no chip byte gives", {{0x400, "QV63XY"}}, "02.15", "KV630", 0x42},
      {"chip characters of nibbles above 9", {{0x400, "QV63:;"}}, "02.15", "KV630", 0xAB},
      {"a marker in the last bytes", {{0xFFFA, "QV6343"}}, "02.15", "KV630", 0x43},
      {"a chip marker cut off by the top of the flash", {{0xFFFB, "QV634"}}, "02.15", "KV630",
       0x42},
      {"a version marker with no room for its text", {{0xFFFC, "VER:"}}, "", "KV630", 0x42},
      {"a later chip marker no byte gives leaves the earlier one's",
       {{0x400, "QV6351"}, {0x500, "QV63ZZ"}}, "02.15", "KV630", 0x51},
      {"kinds interleaved, markers inside markers",
       {{0x600, "PRJ:AA$VER:1.0$QQV6312"}, {0x700, "VVER:2.0$PRJ:BB$"}}, "2.0", "BB", 0x12},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FlashStorage flash;
    for (const auto& [offset, text] : c.texts)
      std::memcpy(flash.Data() + offset, text.data(), text.size());
    const sim::FirmwareIdentity identity = sim::ReadFirmwareIdentity(flash, sim::Profile{});
    EXPECT_EQ(identity.version, c.version);
    EXPECT_EQ(identity.project, c.project);
    EXPECT_EQ(identity.chip_byte, c.chip_byte);
  }
}

// The EC takes its identity from the flash when it powers on, not while it runs: an image
// programmed under a running EC shows after the next power-on.
TEST(FirmwareIdentity, TheEcAnswersWithTheImageItBootedFrom) {
  test_support::RecordedNotebook b;
  EXPECT_STREQ(kestravo::ProbeSystem(b.hw).Version(), "02.15");
  std::vector<uint8_t> image(sim::FlashStorage::kSize, 0xFF);
  PutText(image, 0x100, "VER:02.16$");
  PutText(image, 0x140, "PRJ:K204V$");
  PutText(image, 0x180, "QV6343");
  std::memcpy(b.nb.Flash().Data(), image.data(), image.size());
  EXPECT_STREQ(kestravo::ProbeSystem(b.hw).Version(), "02.15") << "still the old firmware";

  b.nb.PowerOn();
  const kestravo::FirmwareIdentity identity = kestravo::ProbeSystem(b.hw);
  EXPECT_STREQ(identity.Version(), "02.16");
  EXPECT_STREQ(identity.Project(), "K204V");
  EXPECT_STREQ(identity.ChipId(), "QV6343");
}

// ---- through the programs ----

class FirmwareIdentityPrograms : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir_template = testing::TempDir() + "firmware_identity_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
    if (::access((Bin() + "kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  }
  void TearDown() override {
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static std::string Bin() { return std::string(KESTRAVO_BIN_DIR) + "/"; }
  // Runs a command line of the build's programs; returns its status, standard output in out.
  int Run(const std::string& command, std::string* out = nullptr) {
    const std::string out_file = dir_ + "/stdout";
    const int raw =
        std::system((command + " >" + out_file + " 2>" + test_support::DiscardedErrors(dir_) + " <" +
                     test_support::EmptyInput(dir_)).c_str());
    if (out) *out = Read(out_file);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string dir_;
};

TEST_F(FirmwareIdentityPrograms, AFlashedImageIsTheSystemsIdentityOnTheNextRun) {
  const std::string nb = dir_ + "/nb", image = dir_ + "/ec.bin";
  ASSERT_EQ(Run(Bin() + "kestravo-sim new " + nb), 0);
  ASSERT_EQ(Run(Bin() + "kestravo-sim image " + image + " --version 02.16 --project K204V --chip 43"),
            0);
  // Another project and chip: the run asks, and --yes goes ahead.
  ASSERT_EQ(Run(Bin() + "kestravo --machine " + nb + " --fast --yes " + image), 0);
  std::string probe;
  ASSERT_EQ(Run(Bin() + "kestravo --machine " + nb + " --probe", &probe), 0);
  EXPECT_NE(probe.find("version: 02.16\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("project: K204V\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("chip_id: QV6343\n"), std::string::npos) << probe;

  // The same image again now matches the system: no prompt, so --no cannot stop it.
  EXPECT_EQ(Run(Bin() + "kestravo --machine " + nb + " --fast --no " + image), 0);
}

TEST_F(FirmwareIdentityPrograms, ANewNotebooksFlashIsAnImageOfItsIdentity) {
  const std::string nb = dir_ + "/nb", copy = dir_ + "/copy.bin";
  ASSERT_EQ(Run(Bin() + "kestravo-sim new " + nb + " --project X9 --version 07.01 --chip-byte 0x51"),
            0);
  ASSERT_EQ(Run(Bin() + "kestravo-sim flash " + nb + " " + copy), 0);
  const std::string flash = Read(copy);
  ASSERT_EQ(flash.size(), 65536u);
  EXPECT_NE(flash, std::string(65536, '\xFF'));
  std::string info;
  ASSERT_EQ(Run(Bin() + "kestravo --info " + copy, &info), 0);
  EXPECT_NE(info.find("07.01"), std::string::npos) << info;
  EXPECT_NE(info.find("X9"), std::string::npos) << info;
  EXPECT_NE(info.find("QV6351"), std::string::npos) << info;
  // A flash of that copy onto the notebook it came from asks nothing.
  EXPECT_EQ(Run(Bin() + "kestravo --machine " + nb + " --fast --no " + copy), 0);
}

}  // namespace
