// Only a regular file is flashed, and only with the bytes that were scanned and shown.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flash/machine.h"
#include "tests/support/image_files.h"
#include "tests/support/run_recorder.h"

namespace {

using test_support::CellsText;
using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::RunEvent;
using test_support::RunRecorder;
using test_support::TempDirectory;

constexpr uint8_t kOldFlash = 0x5A;

std::vector<uint8_t> FlashOf(uint8_t value) {
  return std::vector<uint8_t>(sim::FlashStorage::kSize, value);
}

// A pipe holding an image, named the way /dev/stdin names one.
class PipeWithImage {
 public:
  explicit PipeWithImage(const std::vector<uint8_t>& image) {
    EXPECT_EQ(::pipe(fds_), 0);
    // A pipe holds 64 KB before its writer blocks; the run must not read it anyway.
    (void)::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    (void)::write(fds_[1], image.data(), image.size());
  }
  ~PipeWithImage() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string Name() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
};

// A pipe, a FIFO (without a writer: the open must not wait for one), a device and a
// directory are no image: "Can not open file !", refused, and no EC command of the flash;
// the run still ends through its common ending.
TEST(ImageFile, AnythingButARegularFileIsRefusedWithTheFlashUntouched) {
  TempDirectory dir;
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const PipeWithImage pipe(MarkedImage(4096));
  const std::string names[] = {pipe.Name(), fifo, "/dev/null", dir.Path()};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RunRecorder r(MakeProfile("sst"));
    std::fill_n(r.nb().Flash().Data(), sim::FlashStorage::kSize, kOldFlash);
    EXPECT_EQ(r.RunPath(name), kestravo::kExitRefused);
    EXPECT_EQ(CellsText(r.page(), 13, 4, 22), "Can not open file !");
    EXPECT_EQ(r.EcOutline(), "VNCF") << "identity reads and the final command only";
    EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash));
  }
}

// The blocks are read from the file again after the flash preparation. A file that then
// gives fewer bytes than were scanned (cut short, or a read error) is not flashed: the
// run is refused before the erase, and the EC leaves flash-update mode as after a flash.
TEST(ImageFile, AFileThatNoLongerHoldsTheScannedBytesIsRefusedBeforeTheErase) {
  RunRecorder r(MakeProfile("sst"));
  std::fill_n(r.nb().Flash().Data(), sim::FlashStorage::kSize, kOldFlash);
  bool cut = false;
  r.on_out = [&](uint16_t port, uint32_t value) {
    if (!cut && port == 0x66 && value == 0xDC) {
      cut = true;
      ASSERT_EQ(::truncate(r.ImagePath().c_str(), 1000), 0);
    }
  };
  EXPECT_EQ(r.Run(MarkedImage(65536)), kestravo::kExitRefused);
  EXPECT_TRUE(cut);
  EXPECT_EQ(CellsText(r.page(), 13, 4, 22), "Can not open file !");
  EXPECT_EQ(r.EcOutline(), "VNCDXDMXF") << "no erase, and flash-update mode left";
  EXPECT_EQ(r.Count(RunEvent::kExec), 0u) << "PORTMUTE.EXE only runs before an erase";
  EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAE), 1u) << "the keyboard interface enabled again";
  EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash));
}

}  // namespace
