/*
 * Checks the path from a text page to a PNG file in three stages: the font table, the page drawn
 * as palette indices, and the file written by the command line. Drawing is tested against the font
 * and the attribute bytes first, because the file test then takes DrawScreen's pixels as its
 * reference. The file is read back by a small decoder built here on zlib, so the PNG writer is not
 * judged by its own code. The command-line tests work in a temporary directory created for each
 * test.
 */
#include "sim/tool/screen_png.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/notebook.h"
#include "sim/tool/sim_cli.h"
#include "sim/tool/vga_font.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;
using sim::ScreenPicture;
using test_support::ReadText;

// What a PNG reader finds in the file: every chunk's CRC checked, the image data inflated
// and unfiltered (the writer uses filter 0 only; anything else is a failure here).
struct DecodedPng {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  // Entries are packed as 0xRRGGBB, in file order.
  std::vector<uint32_t> palette;
  // One palette index per byte, row after row with no padding, the layout compared with
  // ScreenPicture's pixels.
  std::vector<uint8_t> pixels;
};

// PNG integers are big-endian. Each char goes through uint8_t first, since a signed char such as
// 0x89 would sign-extend and overwrite the higher bytes.
uint32_t Be32(const std::string& d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at]) << 24 |
                               static_cast<uint8_t>(d[at + 1]) << 16 |
                               static_cast<uint8_t>(d[at + 2]) << 8 | static_cast<uint8_t>(d[at + 3]));
}

// Appends to png's palette and pixels, so pass a fresh DecodedPng. The failure result carries the
// reason, which ASSERT_TRUE prints.
testing::AssertionResult DecodePng(const std::string& file, DecodedPng& png) {
  if (file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return testing::AssertionFailure() << "no signature";
  std::string idat;
  bool ended = false;
  // A chunk is length, type, data and CRC: 12 bytes around the data. A 13-byte IHDR at offset 8
  // therefore puts the next chunk at 33.
  for (size_t at = 8; at + 12 <= file.size() && !ended;) {
    const uint32_t length = Be32(file, at);
    const std::string type = file.substr(at + 4, 4);
    const std::string data = file.substr(at + 8, length);
    // The CRC covers the type and the data but not the length field, hence the start at +4 and the
    // 4 extra bytes.
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4));
    if (crc != Be32(file, at + 8 + length)) return testing::AssertionFailure() << type << " CRC";
    if (type == "IHDR") {
      png.width = Be32(data, 0);
      png.height = Be32(data, 4);
      png.bit_depth = static_cast<uint8_t>(data[8]);
      png.colour_type = static_cast<uint8_t>(data[9]);
    } else if (type == "PLTE") {
      for (size_t i = 0; i + 2 < data.size(); i += 3)
        png.palette.push_back(static_cast<uint32_t>(static_cast<uint8_t>(data[i]) << 16 |
                                                    static_cast<uint8_t>(data[i + 1]) << 8 |
                                                    static_cast<uint8_t>(data[i + 2])));
    } else if (type == "IDAT") {
      // The image is one zlib stream that may be split over several IDAT chunks, so the pieces are
      // joined before inflating.
      idat += data;
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (!ended) return testing::AssertionFailure() << "no IEND";
  if (png.bit_depth != 4) return testing::AssertionFailure() << "depth " << png.bit_depth;
  // Two pixels share a byte, an odd last one taking a whole byte, and each row starts with a
  // filter byte. A width of 720 gives 360 + 1 bytes a row, 144400 for 400 rows.
  const size_t row_bytes = (png.width + 1) / 2;
  std::vector<uint8_t> raw(png.height * (row_bytes + 1));
  uLongf raw_size = static_cast<uLongf>(raw.size());
  // raw_size goes in as the capacity and comes back as the inflated length: too much data fails
  // the call, too little fails the comparison.
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK || raw_size != raw.size())
    return testing::AssertionFailure() << "image data does not inflate to its size";
  for (uint32_t y = 0; y < png.height; ++y) {
    const uint8_t* row = &raw[y * (row_bytes + 1)];
    if (row[0] != 0) return testing::AssertionFailure() << "filter " << +row[0];
    // The left pixel of each pair is the high nibble: x = 0 and x = 1 both come from row[1].
    for (uint32_t x = 0; x < png.width; ++x)
      png.pixels.push_back(static_cast<uint8_t>((x % 2 == 0) ? row[1 + x / 2] >> 4 : row[1 + x / 2] & 0x0F));
  }
  return testing::AssertionSuccess();
}

// One cell of the picture, 16 rows of 9 palette indices.
std::vector<std::vector<uint8_t>> Cell(const ScreenPicture& picture, int column, int row) {
  // Indexed [y][x]. Cell (79, 24) starts at pixel (711, 384) and ends at (719, 399), the picture's
  // last.
  std::vector<std::vector<uint8_t>> cell(16, std::vector<uint8_t>(9));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 9; ++x) cell[y][x] = picture.At(column * 9 + x, row * 16 + y);
  return cell;
}

// Shapes every code page 437 font draws the same way, whoever drew it: the table is in
// code page 437 order, not the order of the font file's glyphs.
TEST(VgaFont, HoldsCodePage437Shapes) {
  for (int line = 0; line < 16; ++line) {
    EXPECT_EQ(sim::kVgaFont[0xDB][line], 0xFF) << "full block, line " << line;
    // The half blocks split the cell where the font's designer put the middle (the VGA's
    // own font between lines 6 and 7): empty rows, then full rows; one the other's inverse.
    EXPECT_TRUE(sim::kVgaFont[0xDC][line] == 0x00 || sim::kVgaFont[0xDC][line] == 0xFF) << line;
    // Once a row is full all later ones must be, which allows a single change from empty to full.
    if (line > 0 && sim::kVgaFont[0xDC][line - 1] == 0xFF) {
      EXPECT_EQ(sim::kVgaFont[0xDC][line], 0xFF) << "lower half block " << line;
    }
    EXPECT_EQ(sim::kVgaFont[0xDF][line], static_cast<uint8_t>(~sim::kVgaFont[0xDC][line]))
        << "upper half block " << line;
    EXPECT_EQ(sim::kVgaFont[0x20][line], 0x00) << "space " << line;
    EXPECT_EQ(sim::kVgaFont[0x00][line], 0x00) << "NUL draws nothing " << line;
    EXPECT_EQ(sim::kVgaFont[0xB3][line], sim::kVgaFont[0xB3][0]) << "vertical line " << line;
  }
  // An empty glyph would also pass the equal-rows check above.
  EXPECT_NE(sim::kVgaFont[0xB3][0], 0x00);
  int full_rows = 0;  // a horizontal line: one or two full rows, the rest empty
  for (int line = 0; line < 16; ++line) {
    EXPECT_TRUE(sim::kVgaFont[0xC4][line] == 0x00 || sim::kVgaFont[0xC4][line] == 0xFF) << line;
    full_rows += sim::kVgaFont[0xC4][line] == 0xFF;
  }
  EXPECT_GE(full_rows, 1);
  EXPECT_LE(full_rows, 2);
  // Pins both ends, so that an all-empty or all-full glyph cannot pass as a half block.
  EXPECT_EQ(sim::kVgaFont[0xDC][0], 0x00);
  EXPECT_EQ(sim::kVgaFont[0xDC][15], 0xFF);
  EXPECT_NE(std::memcmp(sim::kVgaFont['A'], sim::kVgaFont['B'], 16), 0);
}

TEST(DrawScreen, DrawsEachCellInItsColoursWithTheNinthColumn) {
  TextPage page;
  page.At(0, 0) = {'A', 0x1F};   // white on blue
  page.At(1, 0) = {0xC4, 0x07};  // a horizontal line: joins its neighbour through column 9
  page.At(2, 0) = {0xB1, 0x07};  // a shade outside 0xC0-0xDF: column 9 stays background
  page.At(3, 0) = {0xDB, 0x9E};  // full block, yellow, blink bit set on blue
  page.At(79, 24) = {'Z', 0x4A};
  const ScreenPicture picture = sim::DrawScreen(page);
  ASSERT_EQ(picture.pixels.size(), 720u * 400u);

  const auto a = Cell(picture, 0, 0);
  for (int y = 0; y < 16; ++y) {
    // Bit 7 of a font row is the leftmost pixel. Attribute 0x1F gives index 15 where the bit is
    // set and 1 elsewhere.
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(a[y][x], (sim::kVgaFont['A'][y] & (0x80 >> x)) ? 15 : 1) << x << "," << y;
    EXPECT_EQ(a[y][8], 1) << y;
  }
  const auto line = Cell(picture, 1, 0);
  const auto shade = Cell(picture, 2, 0);
  for (int y = 0; y < 16; ++y) {
    // Column 9 repeats column 8, which is bit 0 of the font row.
    EXPECT_EQ(line[y][8], (sim::kVgaFont[0xC4][y] & 1) ? 7 : 0) << y;
    EXPECT_EQ(shade[y][8], 0) << y;
  }
  // All nine columns are foreground, as 0xDB also extends into column 9, and the blink bit does
  // not hide the glyph.
  for (const auto& row : Cell(picture, 3, 0))
    for (uint8_t pixel : row) EXPECT_EQ(pixel, 0x0E);
  // The bottom line of the last cell catches a wrong stride or offset; its background 4 differs
  // from an untouched cell's 0.
  const auto z = Cell(picture, 79, 24);
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(z[15][x], (sim::kVgaFont['Z'][15] & (0x80 >> x)) ? 0x0A : 0x04) << x;
  EXPECT_EQ(picture.At(4 * 9, 0), 0) << "an untouched cell is light grey on black";
}

class ScreenPng : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "screen_png_XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overloads do not throw, so a missing entry or failed cleanup does not fail
    // the test.
    std::error_code ec;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Runs the command in this process and returns its status. err_text is overwritten on each call,
  // not appended to.
  int Cli(const std::vector<std::string>& args, std::string* err_text = nullptr) {
    std::ostringstream out, err;
    const int status = sim::RunSimCli(args, out, err);
    if (err_text) *err_text = err.str();
    return status;
  }
  fs::path dir_;
};

TEST_F(ScreenPng, TheFileHoldsThePictureOfTheNotebooksPage) {
  const std::string notebook_dir = (dir_ / "nb").string();
  ASSERT_EQ(Cli({"new", notebook_dir}), 0);
  // Declared outside the block because the copy must outlive the notebook, which is destroyed
  // before the command opens the same directory.
  TextPage page;
  {
    std::string error;
    auto notebook = sim::Notebook::Open(notebook_dir, false, &error);
    ASSERT_TRUE(notebook) << error;
    // Characters run from 0xC0 to 0xE7 twice, on both sides of the 0xDF limit for column 9, and
    // attributes from 0x00 to 0x4F use every foreground colour.
    for (int column = 0; column < 80; ++column)
      notebook->Page().At(column, 0) = {static_cast<uint8_t>(0xC0 + column % 40),
                                        static_cast<uint8_t>(column % 128)};
    notebook->Page().At(10, 12) = {'K', 0x1E};
    page = notebook->Page();
    ASSERT_TRUE(notebook->Save(&error)) << error;
  }
  const fs::path out = dir_ / "screen.png";
  ASSERT_EQ(Cli({"screen", notebook_dir, "--png", out.string()}), 0);

  DecodedPng png;
  ASSERT_TRUE(DecodePng(ReadText(out), png));
  EXPECT_EQ(png.width, 720u);
  EXPECT_EQ(png.height, 400u);
  EXPECT_EQ(png.colour_type, 3);
  EXPECT_EQ(png.palette, std::vector<uint32_t>(sim::kVgaPalette.begin(), sim::kVgaPalette.end()));
  // Covers saving, loading, drawing and encoding together, since the command saw only the saved
  // notebook.
  EXPECT_EQ(png.pixels, sim::DrawScreen(page).pixels);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
      << "nothing beside the notebook and the picture";
}

TEST_F(ScreenPng, AFileThatCannotBeWrittenIsOneLineAndLeavesNothing) {
  const std::string notebook_dir = (dir_ / "nb").string();
  ASSERT_EQ(Cli({"new", notebook_dir}), 0);
  std::string err;
  EXPECT_EQ(Cli({"screen", notebook_dir, "--png", (dir_ / "missing" / "s.png").string()}, &err),
            sim::kSimCliFailed);
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // A link of the user's own in a directory that is not sticky and world-writable is never
  // replaced: the picture goes where it leads.
  const fs::path target = dir_ / "target";
  // The temporary stream closes at the end of the statement, so "old" is on disk before the
  // command runs.
  std::ofstream(target) << "old";
  fs::create_symlink(target, dir_ / "s.png");
  ASSERT_EQ(Cli({"screen", notebook_dir, "--png", (dir_ / "s.png").string()}), 0);
  EXPECT_EQ(ReadText(target).substr(0, 4), "\x89PNG");
  // is_symlink examines the link itself without following it, so a regular file put in its place
  // would fail here.
  EXPECT_TRUE(fs::is_symlink(dir_ / "s.png"));
  // A directory is refused with one line.
  fs::create_directory(dir_ / "d.png");
  EXPECT_EQ(Cli({"screen", notebook_dir, "--png", (dir_ / "d.png").string()}, &err),
            sim::kSimCliFailed);
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(dir_ / "d.png"));

  // Asking for both options is reported as bad usage, a different status from the write failures
  // above.
  EXPECT_EQ(Cli({"screen", notebook_dir, "--png", "x.png", "--attributes"}, &err),
            sim::kSimCliBadUsage);
}

}  // namespace
