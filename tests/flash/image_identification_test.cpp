/*
 * Checks how a firmware image is opened, measured, scanned for its markers and checksum, and shown
 * on the identity screen. The stages are tested apart: ScanImage on bytes in memory,
 * ReadAndScanImage on an open stream, and ShowIdentity on a RunState that the tests fill by hand.
 * Screen results are read back from the cells of a TextPage, so text, place and colour are checked
 * together. The size check and the reading both work on an already open stream, and the scan has
 * to leave that stream at its start for whoever reads it next.
 */
#include "flash/image_identification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "common/text_page.h"
#include "common/text_screen.h"
#include "flash/screens.h"
#include "common/dos_services.h"
#include "platform/host_dos.h"
#include "platform/sim_services.h"
#include "tests/support/device_node.h"
#include "tests/support/image_files.h"
#include "tests/support/sim_machine.h"

namespace {

using kestravo::FirmwareIdentity;
using kestravo::IdentityPart;
using kestravo::ScannedImage;
using test_support::CellsText;
using test_support::FilledImage;
using test_support::kImageFill;
using test_support::PutText;
using test_support::TempDirectory;

// Filler between markers, made of a byte that occurs in none of the marker prefixes, so it cannot
// begin or complete one by accident.
const std::string kFill8(8, static_cast<char>(kImageFill));

// Scans image where it is followed in memory by more bytes: what lies past the image's
// end must not count, whichever bytes they are.
FirmwareIdentity Scan(const std::string& image, const std::string& beyond) {
  // The length passed on is that of image alone. A scan that runs too far therefore reads beyond,
  // where it gives a wrong result the cases can detect, instead of leaving the string's memory.
  std::string memory = image + beyond;
  return kestravo::ScanImage(reinterpret_cast<const uint8_t*>(memory.data()),
                             static_cast<uint32_t>(image.size()))
      .identity;
}

// Found and text are separate expectations because a marker may be present with nothing in it:
// VER:$ counts as found with an empty version.
struct ScanCase {
  const char* name;
  std::string image;
  bool version_found;
  std::string version;
  bool project_found;
  std::string project;
  bool chip_found;
  std::string chip;
};

TEST(ScanImage, FindsTheLastMarkerOfEachKindAndCutsTextsAtTheirEnds) {
  const std::string letters20 = "ABCDEFGHIJKLMNOPQRST";
  const std::string long_text(40, 'A');
  // A text ends at $, at a NUL, at its full width or at the end of the image. The last marker of a
  // kind wins even when it is the poorer one: QV6342 followed by a cut QV637 gives QV637. A marker
  // inside another's text counts for both, so VER:PRJ:K204V$ sets version and project.
  const ScanCase cases[] = {
      {"empty version text", kFill8 + "VER:$" + kFill8, true, "", false, "", false, ""},
      {"version 1.05", kFill8 + "VER:1.05$" + kFill8, true, "1.05", false, "", false, ""},
      {"NUL ends a text", kFill8 + "VER:1.3" + std::string(1, '\0') + "xy", true, "1.3", false, "",
       false, ""},
      {"project of 20 letters", kFill8 + "PRJ:" + letters20 + "$" + kFill8, false, "", true,
       letters20.substr(0, 16), false, ""},
      {"version without terminator", kFill8 + "VER:" + long_text + "$", true,
       long_text.substr(0, 30), false, "", false, ""},
      {"second version wins", "VER:1.01$" + kFill8 + "VER:1.02$" + kFill8, true, "1.02", false, "",
       false, ""},
      {"marker inside a marker's text", kFill8 + "VER:PRJ:K204V$" + kFill8, true, "PRJ:K204V", true,
       "K204V", false, ""},
      {"chip prefix inside longer texts", kFill8 + "xQV6342yy" + kFill8 + "ChipQV6377z" + kFill8,
       false, "", false, "", true, "QV6377"},
      {"chip marker cut by the end", kFill8 + "QV6342" + kFill8 + "QV637", false, "", false, "",
       true, "QV637"},
      {"chip marker at the very end", kFill8 + "QV63", false, "", false, "", true, "QV63"},
      {"chip prefix not whole at the end", kFill8 + "QV6", false, "", false, "", false, ""},
      {"version text cut by the end", kFill8 + "VER:1.2", true, "1.2", false, "", false, ""},
      {"project marker as the last bytes", kFill8 + "PRJ:", false, "", true, "", false, ""},
      {"marker not whole at the end", kFill8 + "VER", false, "", false, "", false, ""},
      {"no markers", kFill8 + kFill8, false, "", false, "", false, ""},
  };
  for (const ScanCase& c : cases) {
    // Both continuations are chosen to complete what the image leaves unfinished. The 3 would turn
    // a final QV6 into the chip prefix QV63 or lengthen QV637 to QV6373, and the colon would turn
    // a final VER into a whole marker.
    for (const std::string beyond : {"3:ZZZZZZZZ", ":3ZZZZZZZZ"}) {
      SCOPED_TRACE(std::string(c.name) + ", followed in memory by " + beyond);
      const FirmwareIdentity identity = Scan(c.image, beyond);
      EXPECT_EQ(identity.HasVersion(), c.version_found);
      EXPECT_EQ(std::string(identity.Version()), c.version);
      EXPECT_EQ(identity.HasProject(), c.project_found);
      EXPECT_EQ(std::string(identity.Project()), c.project);
      EXPECT_EQ(identity.HasChipId(), c.chip_found);
      EXPECT_EQ(std::string(identity.ChipId()), c.chip);
    }
  }
}

TEST(ScanImage, ChecksumIsTheByteSumModulo65536) {
  struct Case {
    std::vector<uint8_t> image;
    uint16_t checksum;
  };
  // 0xFE + 0x02 needs the carry into the high byte. 3855 × 0x11 is exactly 65,535, and one more
  // byte gives 0x10010, of which 0x0010 stays. The data pointer of the empty vector may be null,
  // so a length of 0 must not lead to a read.
  const Case cases[] = {
      {{}, 0},
      {{0xFE, 0x02}, 0x0100},
      {std::vector<uint8_t>(3855, 0x11), 0xFFFF},
      {std::vector<uint8_t>(3856, 0x11), 0x0010},     // wraps past 0xFFFF
      {std::vector<uint8_t>(65536, kImageFill), 0},  // 0xA5 × 65,536 wraps to 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        kestravo::ScanImage(c.image.data(), static_cast<uint32_t>(c.image.size())).checksum,
        c.checksum)
        << c.image.size() << " bytes";
  }
}

// A test image whose bytes vary (so that a checksum over the wrong range shows), none of
// them 0x00 or 0xFF.
std::vector<uint8_t> VaryingImage(size_t size) {
  std::vector<uint8_t> image(size);
  // The offset is a multiple of 7 below 0xE0, so the values run from 0x10 to 0xE9: i = 31 gives
  // 0x10 + 217 = 0xE9, and i = 32 starts again at 0x10.
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(0x10 + (i * 7) % 0xE0);
  return image;
}

uint16_t SumOf(const std::vector<uint8_t>& image, size_t count) {
  // The start value 0u makes the sum run in unsigned int, and the cast then keeps its low 16 bits.
  // The count must not exceed the image's size.
  return static_cast<uint16_t>(std::accumulate(image.begin(), image.begin() + count, 0u));
}

// Run replaces file_ without closing the stream it held, so a test that calls it again must close
// that stream first. scanned_ and length_ carry over between calls, which means a repeated Run
// also shows that the old results are replaced and not added to.
class ReadAndScan : public ::testing::Test {
 protected:
  // Writes image, reads and scans it through an open stream; the stream is left open in
  // file_ so that a test can look at where it stands.
  kestravo::ImageScan Run(const std::vector<uint8_t>& image) {
    std::string path = dir_.WriteFile("image.bin", image);
    file_ = std::fopen(path.c_str(), "rb");
    // Run returns a value, and the ASSERT macros work only in functions returning void, hence
    // EXPECT here.
    EXPECT_NE(file_, nullptr);
    return kestravo::ReadAndScanImage(dos_, file_, scanned_, length_);
  }
  void TearDown() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  TempDirectory dir_;
  platform::HostDos dos_;
  std::FILE* file_ = nullptr;
  ScannedImage scanned_;
  uint32_t length_ = 0;
};

TEST_F(ReadAndScan, ReadsAtMost64KInChunksAndLeavesTheFileRewound) {
  // The sizes lie on and around one 8192-byte chunk and the 65,536-byte limit, where a lost or
  // doubled byte would show in the length or the checksum.
  const size_t sizes[] = {0, 1, 8191, 8192, 8193, 65535, 65536, 65537, 100000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> image = VaryingImage(size);
    ASSERT_EQ(Run(image), kestravo::ImageScan::kScanned);
    size_t expected = std::min<size_t>(size, 65536);
    EXPECT_EQ(length_, expected);
    EXPECT_EQ(scanned_.checksum, SumOf(image, expected));
    // The position is taken before fgetc, which moves the stream on by one.
    EXPECT_EQ(std::ftell(file_), 0);
    if (size > 0) {
      EXPECT_EQ(std::fgetc(file_), image[0]);
    }
    EXPECT_EQ(dos_.BlocksHeld(), 0) << "the scan buffer is released";
    std::fclose(file_);
    // Without the null, TearDown would close the last stream a second time.
    file_ = nullptr;
  }
}

TEST_F(ReadAndScan, MarkersAcrossChunkBoundariesCountButNotPastTheFirst64K) {
  std::vector<uint8_t> image = FilledImage(70000);
  // VE ends the first chunk and R: opens the second, so the marker is whole in neither.
  PutText(image, 8190, "VER:7.77$");           // straddles the first and second chunk
  PutText(image, 3 * 8192 - 1, "PRJ:KV630$");  // starts on the last byte of the third chunk
  PutText(image, 65534, "QV6399");             // only "QV" lies in the first 64 KB
  PutText(image, 66000, "VER:late$");
  ASSERT_EQ(Run(image), kestravo::ImageScan::kScanned);
  EXPECT_EQ(length_, 65536u);
  EXPECT_TRUE(scanned_.identity.HasVersion());
  // The last version marker would win if it counted; 7.77 shows that the one at 66000 was not
  // seen.
  EXPECT_STREQ(scanned_.identity.Version(), "7.77");
  EXPECT_STREQ(scanned_.identity.Project(), "KV630");
  EXPECT_FALSE(scanned_.identity.HasChipId());
}

TEST_F(ReadAndScan, WithoutAScanBufferNothingIsReadOrFound) {
  std::vector<uint8_t> image = FilledImage(4096);
  PutText(image, 100, "VER:1.00$");
  dos_.SetBlockLimit(0);
  EXPECT_EQ(Run(image), kestravo::ImageScan::kNoBuffer);
  EXPECT_EQ(length_, 0u);
  EXPECT_FALSE(scanned_.identity.HasVersion());
  // The filled image has a nonzero byte sum, so 0 here means that its bytes were not summed.
  EXPECT_EQ(scanned_.checksum, 0);
  EXPECT_EQ(std::ftell(file_), 0);
}

// Show identity on the identity screen, reading back the field at a position.
class ShowIdentity : public ::testing::Test {
 protected:
  ShowIdentity() { kestravo::MainScreen(screen_, kestravo::kIdentityMode); }
  // The text shown from column at row, up to the first blank.
  std::string Field(kestravo::ScreenPosition at) {
    std::string text;
    // Screen positions count from 1 and page cells from 0, hence the two subtractions. An empty
    // field returns an empty string, and a text containing a blank would be cut there.
    for (int column = at.column; column <= 79; ++column) {
      uint8_t character = page_.At(column - 1, at.row - 1).character;
      if (character == ' ') break;
      EXPECT_EQ(page_.At(column - 1, at.row - 1).attribute, 0x1E) << "yellow on blue";
      text.push_back(static_cast<char>(character));
    }
    return text;
  }

  // The page must be declared before the screen, since members are built in this order and screen_
  // is constructed from page_.
  TextPage page_;
  TextScreen screen_{page_};
  kestravo::RunState run_;
};

TEST_F(ShowIdentity, WritesEachFieldAtItsPosition) {
  run_.SystemIdentity.Set(IdentityPart::kProject, "KV630", true);
  run_.SystemIdentity.Set(IdentityPart::kVersion, "02.15", true);
  std::snprintf(run_.FileName, sizeof run_.FileName, "kv630_v123.bin");
  run_.ImageIdentity.Set(IdentityPart::kVersion, "1.23", true);
  run_.ImageChecksum = 0x1234;
  kestravo::ShowIdentity(screen_, run_);
  EXPECT_EQ(Field({57, 4}), "KV630");
  // The system version gains a leading 1. on the screen, while the image's version is shown as it
  // was stored.
  EXPECT_EQ(Field({57, 5}), "1.02.15");
  EXPECT_EQ(Field({56, 6}), "1.23");
  EXPECT_EQ(Field({16, 4}), "kv630_v123.bin");
  EXPECT_EQ(Field({16, 5}), "1234");
  EXPECT_EQ(CellsText(page_, 6, 42, 55), "Update Ver   :") << "the labels stay";
  EXPECT_EQ(screen_.Foreground(), 14);
  EXPECT_EQ(screen_.Background(), 1);
}

TEST_F(ShowIdentity, ChecksumShowsFourDigitsExceptZeroAndSignedNegatives) {
  struct Case {
    uint16_t checksum;
    const char* shown;
  };
  const Case cases[] = {
      {0x0000, "0"},    {0x0001, "0001"}, {0x000A, "000A"}, {0x000F, "000F"}, {0x0010, "0010"},
      {0x00AB, "00AB"}, {0x00FF, "00FF"}, {0x0100, "0100"}, {0x0ABC, "0ABC"}, {0x0FFF, "0FFF"},
      {0x1000, "1000"}, {0x7FFF, "7FFF"}, {0x8000, "8000"}, {0xFFFF, "FFFF"},
  };
  for (const Case& c : cases) {
    kestravo::MainScreen(screen_, kestravo::kIdentityMode);
    // An empty version marked as given is enough to have the checksum shown: the flag counts, not
    // the text.
    run_.ImageIdentity.Set(IdentityPart::kVersion, "", true);
    run_.ImageChecksum = c.checksum;
    kestravo::ShowIdentity(screen_, run_);
    EXPECT_EQ(Field(kestravo::kChecksumAt), c.shown) << std::hex << c.checksum;
  }
}

TEST_F(ShowIdentity, ChecksumIsLeftOutWithoutAVersionMarker) {
  run_.ImageChecksum = 0x1234;
  kestravo::ShowIdentity(screen_, run_);
  EXPECT_EQ(Field(kestravo::kChecksumAt), "");
}

TEST_F(ShowIdentity, SystemVersionGetsItsMajorDigitAndIsBlankWhenTheEcGaveNothing) {
  struct Case {
    std::string reported;
    const char* shown;
  };
  // The prefix is 1. for 02.15 but 1.00. for 12, 7 and 1.2, so a dot in the text does not decide
  // it by itself. The part is given in each case, so the two blank results come from the text.
  const Case cases[] = {
      {"12", "1.00.12"}, {"02.15", "1.02.15"}, {"7", "1.00.7"}, {"1.2", "1.00.1.2"},
      {"", ""},          {"\xFF\xFF\xFF", ""},
  };
  for (const Case& c : cases) {
    kestravo::MainScreen(screen_, kestravo::kIdentityMode);
    run_.SystemIdentity.Set(IdentityPart::kVersion, c.reported, true);
    kestravo::ShowIdentity(screen_, run_);
    EXPECT_EQ(Field(kestravo::kSystemVersionAt), c.shown) << c.reported;
  }
}

// A stream that cannot go back to its start (a pipe) is scanned, but the scan says so:
// the blocks read later would not be the bytes shown.
TEST(ReadAndScanStream, AStreamThatCannotBeRewoundIsReported) {
  std::vector<uint8_t> image = FilledImage(1000);
  PutText(image, 10, "VER:2.00$");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The 1000 bytes fit in the pipe's buffer, so this write ends although no one is reading yet.
  // Closing the write end afterwards lets the scan reach the end of the stream.
  ASSERT_EQ(::write(fds[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
  ::close(fds[1]);
  std::FILE* stream = ::fdopen(fds[0], "rb");
  ASSERT_NE(stream, nullptr);
  platform::HostDos dos;
  ScannedImage scanned;
  uint32_t length = 0;
  EXPECT_EQ(kestravo::ReadAndScanImage(dos, stream, scanned, length),
            kestravo::ImageScan::kNoRewind);
  // Length and identity are filled in even so; the return value is what tells the caller that the
  // stream cannot be read again.
  EXPECT_EQ(length, 1000u);
  EXPECT_TRUE(scanned.identity.HasVersion());
  EXPECT_EQ(dos.BlocksHeld(), 0);
  std::fclose(stream);
}

TEST(ImageSizeCheck, RefusesOnlyFilesOver65536Bytes) {
  TempDirectory dir;
  platform::HostDos dos;
  struct Case {
    size_t size;
    bool refused;
  };
  const Case cases[] = {{0, false}, {65536, false}, {65537, true}, {200000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = dir.WriteFile("sized.bin", FilledImage(c.size));
    std::FILE* file = dos.OpenRegularFile(path.c_str());
    ASSERT_NE(file, nullptr);
    uint64_t length = 0;
    ASSERT_TRUE(dos.FileLength(file, length));
    EXPECT_EQ(length, c.size);
    TextPage page;
    TextScreen screen(page);
    kestravo::MainScreen(screen, kestravo::kIdentityMode);
    EXPECT_EQ(kestravo::ImageSizeCheck(dos, screen, file), c.refused);
    std::fclose(file);
    std::string message = "The ROM file size is over 64K.";
    // The message has 30 characters, so this reads columns 4 to 33 of row 13. Its first cell is
    // At(3, 12) when counted from 0.
    std::string shown = CellsText(page, 13, 4, 3 + static_cast<int>(message.size()));
    if (c.refused) {
      EXPECT_EQ(shown, message);
      EXPECT_EQ(page.At(3, 12).attribute, 0x1C) << "light red on blue";
    } else {
      EXPECT_EQ(shown, std::string(message.size(), ' '));
    }
  }
}

// The length is the open file's: a name that meanwhile names a longer file changes
// nothing, since that file is not the one the run reads.
TEST(ImageSizeCheck, TakesTheLengthOfTheOpenFileNotOfTheName) {
  TempDirectory dir;
  platform::HostDos dos;
  std::string path = dir.WriteFile("image.bin", FilledImage(100));
  std::FILE* file = dos.OpenRegularFile(path.c_str());
  ASSERT_NE(file, nullptr);
  std::string longer = dir.WriteFile("longer.bin", FilledImage(70000));
  // The rename moves the name to the 70,000-byte file, while the open stream stays with the
  // 100-byte one. A check by name would refuse here.
  ASSERT_EQ(std::rename(longer.c_str(), path.c_str()), 0);
  TextPage page;
  TextScreen screen(page);
  EXPECT_FALSE(kestravo::ImageSizeCheck(dos, screen, file));
  std::fclose(file);
}

// Only a regular file is opened as an image; a directory, a FIFO, a pipe or a device is
// not, and opening a FIFO does not wait for a writer.
TEST(HostDos, OpensOnlyRegularFiles) {
  TempDirectory dir;
  const std::string regular = dir.WriteFile("image.bin", FilledImage(10));
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The name resolves through this process's open descriptors, so both ends stay open until the
  // loop is done.
  const std::string pipe_name = "/proc/self/fd/" + std::to_string(fds[0]);
  const std::string device = test_support::MakeCharacterDevice(dir.Path(), "null");
  std::vector<std::string> names = {dir.Path(), fifo, pipe_name, dir.Path() + "/missing.bin"};
  if (!device.empty()) names.insert(names.begin() + 3, device);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::FILE* file = platform::HostDos().OpenRegularFile(name.c_str());
    EXPECT_EQ(file, nullptr);
    if (file != nullptr) std::fclose(file);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // A regular file from the same directory does open, so the refusals above are not due to the
  // directory itself.
  std::FILE* file = platform::HostDos().OpenRegularFile(regular.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fgetc(file), FilledImage(10)[0]);
  std::fclose(file);
  // GTEST_SKIP leaves the test at once, so it stands last, after the other names have been
  // checked.
  if (device.empty()) GTEST_SKIP() << "no device node could be made here (not root, or nodev)";
}

}  // namespace
