// Only a regular file is flashed, and only with the bytes that were scanned and shown.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "flash/machine.h"
#include "platform/bios_services.h"
#include "tests/support/device_node.h"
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
  const std::string device = test_support::MakeCharacterDevice(dir.Path(), "null");
  std::vector<std::string> names = {pipe.Name(), fifo, dir.Path()};
  if (!device.empty()) names.insert(names.begin() + 2, device);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RunRecorder r(MakeProfile("sst"));
    std::fill_n(r.nb().Flash().Data(), sim::FlashStorage::kSize, kOldFlash);
    EXPECT_EQ(r.RunPath(name), kestravo::kExitRefused);
    EXPECT_EQ(CellsText(r.page(), 13, 4, 22), "Can not open file !");
    EXPECT_EQ(r.EcOutline(), "VNCF") << "identity reads and the final command only";
    EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash));
  }
  if (device.empty()) GTEST_SKIP() << "no device node could be made here (not root, or nodev)";
}

// The image is read once, at the scan: a file cut short after it (or rewritten) changes
// nothing of what is flashed. The copy is flashed whole, and the file is named in a note.
TEST(ImageFile, AFileCutShortAfterTheScanIsNamedAndTheScannedBytesAreFlashed) {
  RunRecorder r(MakeProfile("sst"));
  std::fill_n(r.nb().Flash().Data(), sim::FlashStorage::kSize, kOldFlash);
  bool cut = false;
  r.on_out = [&](uint16_t port, uint32_t value) {
    if (!cut && port == 0x66 && value == 0xDC) {
      cut = true;
      ASSERT_EQ(::truncate(r.ImagePath().c_str(), 1000), 0);
    }
  };
  const std::vector<uint8_t> image = MarkedImage(65536);
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.Run(image), kestravo::kExitCompleted);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cut);
  EXPECT_EQ(CellsText(r.page(), 13, 4, 21), "Flash Completely !");
  EXPECT_EQ(r.FlashCells(), image);
  EXPECT_NE(err.find(r.ImagePath() + ": changed since it was scanned"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The same-length rewrite while a mismatch prompt waits for its answer: the notebook's
// flash holds the image that was scanned and shown, not the zeros written since.
TEST(ImageFile, AFileRewrittenAtThePromptFlashesTheScannedImage) {
  RunRecorder r(MakeProfile("sst"));
  std::fill_n(r.nb().Flash().Data(), sim::FlashStorage::kSize, kOldFlash);
  test_support::Markers other;
  other.project = "OTHER";
  const std::vector<uint8_t> image = MarkedImage(65536, other);
  int prompts = 0;
  r.sim().keys.SetTerminalReader([&]() -> std::optional<uint16_t> {
    ++prompts;
    const std::vector<uint8_t> zeros(image.size(), 0);
    const int fd = ::open(r.ImagePath().c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
    return platform::SessionKeyInput::kKeyY;
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.Run(image), kestravo::kExitCompleted);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(prompts, 1);
  EXPECT_EQ(r.FlashCells(), image);
  EXPECT_NE(err.find("changed since it was scanned"), std::string::npos) << err;
}

}  // namespace
