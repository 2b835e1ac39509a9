// A copy of the EC's flash before the erase (--backup), and on its own (--read).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash/driver.h"
#include "flash/machine.h"
#include "sim/ec_device.h"
#include "sim/kbc8042.h"
#include "tests/support/image_files.h"
#include "tests/support/run_recorder.h"

namespace {

using test_support::Child;
using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::PaddedImage;
using test_support::RunRecorder;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The old firmware the flash holds before the run: no two halves alike, neither blank.
std::vector<uint8_t> OldFirmware() {
  std::vector<uint8_t> old(sim::FlashStorage::kSize);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(0x21 + (i * 13) % 0xC0);
  return old;
}

void HoldOldFirmware(RunRecorder& r) {
  const std::vector<uint8_t> old = OldFirmware();
  std::copy(old.begin(), old.end(), r.nb().Flash().Data());
}

// The copy is read along the path the flash takes, once PORTMUTE.EXE has stopped the
// legacy-USB emulation and before the first erase.
TEST(FlashCopy, ABackupHoldsTheOldFlashAndIsTakenBeforeTheErase) {
  struct Case {
    const char* preset;
    const char* outline;
  };
  for (const Case& c : {Case{"sst", "VNCDXDMREPRXF"}, Case{"generic", "VNCDXDMREPRXF"},
                        Case{"direct", "VNCDXDXF"}}) {
    SCOPED_TRACE(c.preset);
    test_support::TempDirectory temp;
    RunRecorder r(MakeProfile(c.preset));
    HoldOldFirmware(r);
    r.backup_path = temp.Path() + "/old.bin";
    const std::vector<uint8_t> image = MarkedImage(65536);
    EXPECT_EQ(r.Run(image), kestravo::kExitCompleted);
    EXPECT_EQ(ReadAll(r.backup_path), OldFirmware());
    EXPECT_EQ(r.FlashCells(), PaddedImage(image));
    EXPECT_EQ(r.EcOutline(), c.outline);
  }
}

// Without a whole copy on the disk nothing is erased: a backup that cannot be written, or
// a flash that cannot be read whole (the legacy-USB emulation still taking the EC's answers
// because PORTMUTE.EXE could not start).
TEST(FlashCopy, WithoutACopyNothingIsErased) {
  struct Case {
    const char* what;
    Child child;
    bool writable;
  };
  for (const Case& c : {Case{"the file cannot be written", Child::kPortmute, false},
                        Case{"the flash cannot be read whole", Child::kCannotStart, true}}) {
    SCOPED_TRACE(c.what);
    test_support::TempDirectory temp;
    RunRecorder r(MakeProfile("sst"), c.child);
    HoldOldFirmware(r);
    r.backup_path = temp.Path() + (c.writable ? "/old.bin" : "/missing/old.bin");
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.Run(MarkedImage(65536)), kestravo::kExitRefused);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("nothing was erased"), std::string::npos) << said;
    EXPECT_EQ(test_support::CellsText(r.page(), 13, 4, 34), "Can not write the backup file !");
    EXPECT_EQ(r.FlashCells(), OldFirmware());
    EXPECT_EQ(r.EcOutline().find('E'), std::string::npos) << r.EcOutline();
    EXPECT_FALSE(r.nb().Ec().InFlashUpdateMode());
    EXPECT_FALSE(std::filesystem::exists(r.backup_path));
  }
}

// --read copies the flash and stops: nothing erased, flash-update mode left, the keyboard
// back, and no final EC command, which would power the notebook off for nothing.
TEST(FlashCopy, ReadCopiesTheFlashAndLeavesTheNotebookRunning) {
  for (const char* preset : {"sst", "direct"}) {
    SCOPED_TRACE(preset);
    test_support::TempDirectory temp;
    RunRecorder r(MakeProfile(preset));
    HoldOldFirmware(r);
    const std::string copy = temp.Path() + "/flash.bin";
    EXPECT_EQ(kestravo::KestravoReadRun(r.machine(), copy.c_str()), 0);
    EXPECT_EQ(ReadAll(copy), OldFirmware());
    EXPECT_EQ(r.FlashCells(), OldFirmware());
    EXPECT_FALSE(r.nb().Ec().InFlashUpdateMode());
    EXPECT_FALSE(r.nb().Ec().ShutDown());
    EXPECT_TRUE(r.nb().Kbc().KeyboardInterfaceEnabled());
    EXPECT_TRUE(r.nb().Kbc().KeyboardScanning());
    EXPECT_FALSE(r.page().CursorHidden());
  }
}

}  // namespace
