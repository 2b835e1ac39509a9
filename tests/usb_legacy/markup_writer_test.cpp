#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bios_video.h"
#include "common/text_page.h"
#include "usb_legacy/markup_writer.h"

namespace {

// The video BIOS on a text page of its own: cells land at the BIOS cursor, positions off
// the page show nothing, and every cursor placement is counted.
class PageVideo : public BiosVideo {
 public:
  PageVideo() {
    for (TextPage::Cell& cell : page.cells) cell = {'.', 0x07};
  }
  void SetCursorType(uint8_t, uint8_t) override {}
  void SetCursorPosition(uint8_t column, uint8_t row) override {
    page.cursor_column = column;
    page.cursor_row = row;
    ++cursor_sets;
  }
  void WriteCharAttr(uint8_t character, uint8_t attribute) override {
    ++cells_written;
    if (page.cursor_column < TextPage::kColumns && page.cursor_row < TextPage::kRows)
      page.At(page.cursor_column, page.cursor_row) = {character, attribute};
  }

  TextPage page;
  int cursor_sets = 0;
  int cells_written = 0;
};

struct Offer {
  uint8_t column, row;
  uint16_t code;
  uint8_t attribute;
  bool operator==(const Offer&) const = default;
};

// The tool's writer with its declining glyph hook, and a record of what was offered to it.
class RecordingWriter : public portmute::MarkupWriter {
 public:
  using MarkupWriter::MarkupWriter;
  std::vector<Offer> offers;

 protected:
  uint8_t RequestGlyph(uint8_t column, uint8_t row, uint16_t code, uint8_t attribute) override {
    offers.push_back({column, row, code, attribute});
    return MarkupWriter::RequestGlyph(column, row, code, attribute);
  }
};

// Consecutive cells of one row in one attribute.
struct Run {
  int column, row;
  std::string text;
  uint8_t attribute;
};

// Every cell the runs name holds its character and attribute; every other cell is as the
// page started.
void ExpectPage(const TextPage& page, const std::vector<Run>& runs) {
  TextPage expected;
  for (TextPage::Cell& cell : expected.cells) cell = {'.', 0x07};
  for (const Run& run : runs)
    for (size_t i = 0; i < run.text.size(); ++i)
      expected.At(run.column + static_cast<int>(i), run.row) = {
          static_cast<uint8_t>(run.text[i]), run.attribute};
  for (int row = 0; row < TextPage::kRows; ++row)
    for (int column = 0; column < TextPage::kColumns; ++column) {
      const TextPage::Cell& got = page.At(column, row);
      const TextPage::Cell& want = expected.At(column, row);
      EXPECT_TRUE(got.character == want.character && got.attribute == want.attribute)
          << "cell " << column << "," << row << ": 0x" << std::hex << int{got.character}
          << "/0x" << int{got.attribute} << ", wanted 0x" << int{want.character} << "/0x"
          << int{want.attribute};
    }
}

struct Case {
  const char* name;
  uint8_t column, row, attribute;
  std::string text;  // the bytes up to and including the terminator, and any after it
  uint8_t result;
  std::vector<Run> runs;
  uint8_t cursor_column, cursor_row;
  int cursor_sets;  // one per byte that reached the text path, terminator included
  std::vector<Offer> offers;
};

TEST(WriteMarkup, TableOfMarkupAndControlBytes) {
  const std::string press = std::string("\\7Press \x1B\x0D") + "F10\\7 key to quit";
  const std::vector<Case> cases = {
      {"empty text", 5, 7, 0x1F, std::string(1, '\0'), 0x00, {}, 5, 7, 1, {}},
      {"dollar first", 5, 7, 0x1F, "$ABC", 0x24, {}, 5, 7, 1, {}},
      {"status text", 3, 12, 0x0E, "Disable USB Port ", 0x00,
       {{3, 12, "Disable USB Port ", 0x0E}}, 20, 12, 18, {}},
      {"colour and ESC markup take no cells", 2, 3, 0x1F, press, 0x00,
       {{2, 3, "Press ", 0x17}, {8, 3, "F10", 0x1D}, {11, 3, " key to quit", 0x17}}, 23, 3,
       25, {}},
      {"dollar ends a text in the middle", 0, 0, 0x07, "ab$cd", 0x24, {{0, 0, "ab", 0x07}}, 2,
       0, 3, {}},
      {"double backslash is one cell", 4, 1, 0x0A, "a\\\\b", 0x00, {{4, 1, "a\\b", 0x0A}}, 7,
       1, 4, {}},
      {"CR goes to column 0", 10, 4, 0x07, "ab\rcd", 0x00,
       {{10, 4, "ab", 0x07}, {0, 4, "cd", 0x07}}, 2, 4, 6, {}},
      {"new-line pair goes to the start column", 10, 4, 0x07, "ab\\ncd", 0x00,
       {{10, 4, "ab", 0x07}, {10, 5, "cd", 0x07}}, 12, 5, 6, {}},
      {"LF keeps the column", 10, 4, 0x07, "ab\ncd", 0x00,
       {{10, 4, "ab", 0x07}, {12, 5, "cd", 0x07}}, 14, 5, 6, {}},
      {"ESC value is a value, not a control", 1, 1, 0x30, "\x1B\x0Dx\x1B\x0Ay", 0x00,
       {{1, 1, "x", 0x3D}, {2, 1, "y", 0x3A}}, 3, 1, 5, {}},
      {"background survives colour markup", 0, 2, 0x4E, "\\2x\x1B\x05y\\?z", 0x00,
       {{0, 2, "x", 0x42}, {1, 2, "y", 0x45}, {2, 2, "z", 0x4F}}, 3, 2, 7, {}},
      // Bit 7 (blink or bright background) is the attribute's own unless the ESC value sets
      // it: the value byte replaces the low half and is ORed into the high half.
      {"ESC keeps a set bit 7 of the attribute", 0, 3, 0x9E, "\x1B\x05" "a", 0x00,
       {{0, 3, "a", 0x95}}, 1, 3, 3, {}},
      {"ESC value with bit 7 sets it", 0, 3, 0x1E, "\x1B\x8C" "b\x1B\x03" "c", 0x00,
       {{0, 3, "b", 0x9C}, {1, 3, "c", 0x93}}, 2, 3, 5, {}},
      {"value bytes from 0x10 set background bits", 0, 2, 0x4E, "\\Aw\x1B\x31v", 0x00,
       {{0, 2, "w", 0x51}, {1, 2, "v", 0x71}}, 2, 2, 5, {}},
      {"Big5 pair falls apart into two cells", 6, 8, 0x0B, "\xA4\x40!", 0x00,
       {{6, 8, "\xA4\x40!", 0x0B}}, 9, 8, 4, {{6, 8, 0x40A4, 0x0B}}},
      {"Big5 second byte 0x5C is markup with the next", 6, 8, 0x2B, "\xB3\\7x", 0x00,
       {{6, 8, "\xB3", 0x2B}, {7, 8, "x", 0x27}}, 8, 8, 4, {{6, 8, 0x5CB3, 0x2B}}},
      {"Big5 second byte from 0xA1 starts a new pair", 6, 8, 0x0B, "\xA4\xA4" "A", 0x00,
       {{6, 8, "\xA4\xA4" "A", 0x0B}}, 9, 8, 4, {{6, 8, 0xA4A4, 0x0B}, {7, 8, 0x41A4, 0x0B}}},
      {"bytes 0x80-0xA0 are single characters", 0, 9, 0x07, "\x80\xA0", 0x00,
       {{0, 9, "\x80\xA0", 0x07}}, 2, 9, 3, {}},
      {"positions wrap at 8 bits", 254, 6, 0x07, "abc\\n\\n", 0x00, {{0, 6, "c", 0x07}}, 254,
       8, 6, {}},
      {"row wraps at 8 bits", 3, 255, 0x07, "\\nd", 0x00, {{3, 0, "d", 0x07}}, 4, 0, 3, {}},
      // Cut-off markup: the terminator where the value byte belongs ends the text, and what
      // follows it in memory is never looked at.
      {"text ends after ESC", 0, 10, 0x07, std::string("ab\x1B\0XY", 6), 0x00,
       {{0, 10, "ab", 0x07}}, 2, 10, 4, {}},
      {"text ends with a dollar after ESC", 0, 10, 0x07, "ab\x1B$XY", 0x24,
       {{0, 10, "ab", 0x07}}, 2, 10, 4, {}},
      {"text ends after a lone backslash", 0, 10, 0x07, std::string("ab\\\0XY", 6), 0x00,
       {{0, 10, "ab", 0x07}}, 2, 10, 4, {}},
      {"text ends with a dollar after a backslash", 0, 10, 0x07, "ab\\$XY", 0x24,
       {{0, 10, "ab", 0x07}}, 2, 10, 4, {}},
      {"Big5 first byte right before the end", 0, 10, 0x07, "a\xC1", 0x00,
       {{0, 10, "a\xC1", 0x07}}, 2, 10, 3, {{1, 10, 0x00C1, 0x07}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageVideo video;
    RecordingWriter writer(video);
    std::string text = c.text;
    text.push_back('\0');  // so that a case without its own terminator still has one
    EXPECT_EQ(writer.WriteMarkup(c.column, c.row, text.c_str(), c.attribute), c.result);
    ExpectPage(video.page, c.runs);
    EXPECT_EQ(video.page.cursor_column, c.cursor_column);
    EXPECT_EQ(video.page.cursor_row, c.cursor_row);
    EXPECT_EQ(video.cursor_sets, c.cursor_sets);
    EXPECT_EQ(writer.offers, c.offers);
    EXPECT_FALSE(writer.GlyphMode());
  }
}

TEST(WriteMarkup, GlyphModeTogglesAndLastsFromOneCallToTheNext) {
  PageVideo video;
  RecordingWriter writer(video);

  // The toggle takes no cell and no cursor placement. In glyph mode every character is
  // offered, and a declined pair's first byte is offered again alone; markup is not.
  EXPECT_EQ(writer.WriteMarkup(0, 0, "\\@a\xA4\x40\\1b", 0x07), 0x00);
  EXPECT_TRUE(writer.GlyphMode());
  EXPECT_EQ(video.cursor_sets, 6);
  std::vector<Offer> first = {{0, 0, 0x6100, 0x07}, {1, 0, 0x40A4, 0x07},
                              {1, 0, 0xA400, 0x07}, {2, 0, 0x4000, 0x07},
                              {3, 0, 0x6200, 0x01}};
  EXPECT_EQ(writer.offers, first);

  writer.offers.clear();
  EXPECT_EQ(writer.WriteMarkup(0, 1, "c", 0x1E), 0x00);
  EXPECT_EQ(writer.offers, (std::vector<Offer>{{0, 1, 0x6300, 0x1E}}));

  writer.offers.clear();
  EXPECT_EQ(writer.WriteMarkup(0, 2, "\\@d", 0x07), 0x00);
  EXPECT_FALSE(writer.GlyphMode());
  EXPECT_TRUE(writer.offers.empty());

  // Declined offers change nothing: every character still became its cell.
  ExpectPage(video.page, {{0, 0, "a\xA4@", 0x07}, {3, 0, "b", 0x01}, {0, 1, "c", 0x1E},
                          {0, 2, "d", 0x07}});
}

}  // namespace
