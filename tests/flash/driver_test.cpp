#include "flash/driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "flash/machine.h"
#include "flash/screens.h"
#include "tests/support/image_files.h"
#include "tests/support/sim_machine.h"

namespace {

using kestravo::kIdentityMode;
using kestravo::kLogoMode;
using kestravo::MainScreenRowText;
using test_support::CellsText;
using test_support::FilledImage;
using test_support::PutText;
using test_support::RowAttributes;
using test_support::RowText;

constexpr uint8_t kJunk = 'Q';
constexpr uint8_t kJunkAttribute = 0x4E;

std::string Uniform(uint8_t byte) {
  return std::string(TextPage::kColumns, static_cast<char>(byte));
}

// A row of the main screen with a text put over it from a column.
std::string MainRowWith(int row, kestravo::MainScreenMode mode, int column,
                        const std::string& text) {
  std::string expected = MainScreenRowText(row, mode);
  expected.replace(static_cast<size_t>(column - 1), text.size(), text);
  return expected;
}

// Rows 4 and 5 of the identity screen: file name and checksum on the left, the system's
// project and version (as the default notebook's EC reports them) on the right.
std::string FileRow(const std::string& name) {
  std::string row = MainRowWith(4, kIdentityMode, 16, name);
  return row.replace(56, 5, "KV630");
}
// The checksum row with the system's version as the screen shows it: the notebook's own
// until an image has been flashed, then that image's.
std::string ChecksumRow(const std::string& checksum, const std::string& shown_version = "1.02.15") {
  std::string row = MainRowWith(5, kIdentityMode, 16, checksum);
  return row.replace(56, shown_version.size(), shown_version);
}

// Each run works in a directory of its own, so that images go by short names as a
// technician types them.
class Driver : public ::testing::Test {
 protected:
  Driver() : cwd_(dir_.Path()) { test_support::FillPage(page(), kJunk, kJunkAttribute); }

  int Run(std::vector<const char*> args) {
    // A run ends by having the EC switch the notebook off; the next one finds it on again.
    if (sim_.nb.PoweredOff()) sim_.nb.PowerOn();
    args.insert(args.begin(), "kestravo");
    return kestravo::KestravoRun(sim_.machine, static_cast<int>(args.size()), args.data());
  }
  void Write(const std::string& name, const std::vector<uint8_t>& image) {
    dir_.WriteFile(name, image);
  }
  TextPage& page() { return sim_.nb.Page(); }

  // A good image: every marker, 64 KB.
  static std::vector<uint8_t> GoodImage(size_t size = 65536) {
    std::vector<uint8_t> image = FilledImage(size);
    for (size_t i = 0; i < size; i += 97) image[i] = 0x3C;  // so that the checksum is not 0
    PutText(image, 0x0100, "VER:1.23$");
    PutText(image, 0x0200, "PRJ:KV630$");
    PutText(image, 0x0300, "QV6342");
    return image;
  }
  static std::string ChecksumText(const std::vector<uint8_t>& image, size_t count) {
    auto sum = static_cast<uint16_t>(std::accumulate(image.begin(), image.begin() + count, 0u));
    EXPECT_NE(sum, 0) << "a checksum of 0 shows as a single digit";
    char text[8];
    std::snprintf(text, sizeof text, "%04X", sum);
    return text;
  }

  void ExpectEndOfRun() {
    EXPECT_EQ(page().cursor_column, 0);
    EXPECT_EQ(page().cursor_row, 14) << "cursor at column 1, row 15";
    EXPECT_EQ(sim_.screen.Foreground(), 7);
    EXPECT_EQ(sim_.screen.Background(), 0);
    EXPECT_EQ(sim_.dos.BlocksHeld(), 0) << "every memory block released";
  }
  void ExpectMainRows(kestravo::MainScreenMode mode, std::vector<int> rows) {
    for (int row : rows)
      EXPECT_EQ(RowText(page(), row), MainScreenRowText(row, mode)) << "row " << row;
  }

  test_support::TempDirectory dir_;
  test_support::WorkingDirectory cwd_;
  test_support::SimMachine sim_;
};

TEST_F(Driver, WithoutAnArgumentOnlyTheUsageBoxIsShown) {
  uint8_t cursor_start = page().cursor_start;
  uint8_t cursor_end = page().cursor_end;
  EXPECT_EQ(Run({}), kestravo::kExitCompleted);
  for (int row = 1; row <= 10; ++row) {
    EXPECT_EQ(RowText(page(), row), kestravo::UsageScreenRowText(row)) << "row " << row;
    EXPECT_EQ(RowAttributes(page(), row), Uniform(0x17)) << "row " << row;
  }
  // Below the box: what the cleared screen left, and row 25 as it was.
  for (int row = 11; row <= 24; ++row) {
    EXPECT_EQ(RowText(page(), row), Uniform(' ')) << "row " << row;
    EXPECT_EQ(RowAttributes(page(), row), Uniform(0x07)) << "row " << row;
  }
  EXPECT_EQ(RowText(page(), 25), Uniform(kJunk));
  EXPECT_EQ(RowAttributes(page(), 25), Uniform(kJunkAttribute));
  EXPECT_EQ(page().cursor_column, 0);
  EXPECT_EQ(page().cursor_row, 11) << "cursor at column 1, row 12";
  EXPECT_EQ(sim_.screen.Foreground(), 7);
  EXPECT_EQ(sim_.screen.Background(), 1);
  EXPECT_EQ(page().cursor_start, cursor_start);
  EXPECT_EQ(page().cursor_end, cursor_end);
}

TEST_F(Driver, AFileThatCannotBeOpenedIsRefusedOnTheLogoScreen) {
  EXPECT_EQ(Run({"missing.bin"}), kestravo::kExitRefused);
  ExpectMainRows(kLogoMode, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14});
  EXPECT_EQ(RowText(page(), 13), MainRowWith(13, kLogoMode, 4, "Can not open file !"));
  EXPECT_EQ(RowAttributes(page(), 13).substr(3, 19), std::string(19, '\x1C'));
  ExpectEndOfRun();
}

TEST_F(Driver, AGoodImageLeavesTheIdentityScreen) {
  std::vector<uint8_t> image = GoodImage();
  Write("good.bin", image);
  EXPECT_EQ(Run({"good.bin", "ignored"}), kestravo::kExitCompleted);
  EXPECT_EQ(RowText(page(), 4), FileRow("good.bin"));
  EXPECT_EQ(RowText(page(), 5), ChecksumRow(ChecksumText(image, 65536)));
  EXPECT_EQ(RowText(page(), 6), MainRowWith(6, kIdentityMode, 56, "1.23"));
  EXPECT_EQ(RowAttributes(page(), 6).substr(55, 4), std::string(4, '\x1E'));
  // The block rows, the bar and the message row belong to the flash that followed.
  ExpectMainRows(kIdentityMode, {1, 3, 10, 12, 14});
  EXPECT_EQ(CellsText(page(), 2, 4, 78),
            std::string(MainScreenRowText(2, kIdentityMode)).substr(3, 75));
  EXPECT_EQ(RowAttributes(page(), 2).substr(3, 75), std::string(75, '\x1B'))
      << "the title in light cyan";
  ExpectEndOfRun();
}

TEST_F(Driver, AnImageOver64KIsShownThenRefused) {
  std::vector<uint8_t> image = GoodImage(65537);
  Write("big.bin", image);
  EXPECT_EQ(Run({"big.bin"}), kestravo::kExitRefused);
  EXPECT_EQ(RowText(page(), 4), FileRow("big.bin"));
  EXPECT_EQ(RowText(page(), 5), ChecksumRow(ChecksumText(image, 65536)));
  EXPECT_EQ(RowText(page(), 13),
            MainRowWith(13, kIdentityMode, 4, "The ROM file size is over 64K."));
  EXPECT_EQ(RowAttributes(page(), 13).substr(3, 30), std::string(30, '\x1C'));
  ExpectEndOfRun();
}

TEST_F(Driver, AnImageOfExactly64KPassesTheSizeCheck) {
  Write("full.bin", GoodImage(65536));
  EXPECT_EQ(Run({"full.bin"}), kestravo::kExitCompleted);
  EXPECT_EQ(RowText(page(), 13), MainRowWith(13, kIdentityMode, 4, "Flash Completely !"));
}

TEST_F(Driver, TheFileNameFieldShowsAtMostFifteenCharacters) {
  struct Case {
    const char* argument;
    const char* shown;
  };
  const Case cases[] = {
      {"a.bin", "a.bin"},
      {"abcdefghijk.bin", "abcdefghijk.bin"},         // 15 characters: whole
      {"kv630_release_v123.bin", "kv630_release_v"},  // opened under the full name
  };
  std::string shown_version = "1.02.15";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    std::vector<uint8_t> image = GoodImage(4096);
    Write(c.argument, image);
    EXPECT_EQ(Run({c.argument}), kestravo::kExitCompleted);
    EXPECT_EQ(RowText(page(), 4), FileRow(c.shown));
    EXPECT_EQ(RowText(page(), 5), ChecksumRow(ChecksumText(image, 4096), shown_version));
    shown_version = "1.00.1.23";  // the EC now runs the image just flashed: version 1.23
  }
}

TEST_F(Driver, WithoutAScanBufferTheLogoScreenStaysAndTheImageIsRefused) {
  Write("good.bin", GoodImage());
  sim_.dos.SetBlockLimit(0);
  EXPECT_EQ(Run({"good.bin"}), kestravo::kExitRefused);
  ExpectMainRows(kLogoMode, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14});
  EXPECT_EQ(RowText(page(), 13), MainRowWith(13, kLogoMode, 4, "ROM file is not correct !"));
  ExpectEndOfRun();
}

}  // namespace
