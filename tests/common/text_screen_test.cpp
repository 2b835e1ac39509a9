/*
 * Drives a TextScreen over a TextPage and checks the cells, attributes and cursor it leaves there.
 * MoveTo, Column, Row and the text helpers count from 1, while At and the page's cursor fields
 * count from 0. Each test has its own page and screen.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text_page.h"
#include "common/text_screen.h"
#include "tests/support/sim_machine.h"

namespace {

using test_support::CellsText;
using test_support::RowText;

TEST(TextScreen, RowOfEightyWrapsToTheNextRowAndLineFeedKeepsTheColumn) {
  TextPage page;
  TextScreen screen(page);
  screen.SetForeground(14);
  screen.SetBackground(1);
  screen.MoveTo(1, 3);
  screen.Write(std::string(80, 'x').c_str());
  EXPECT_EQ(screen.Column(), 1);
  EXPECT_EQ(screen.Row(), 4);
  screen.MoveTo(7, 5);
  // "ab" fills columns 7 and 8; the line feed only moves down, so "cd" starts at column 9 of row
  // 6.
  screen.Write("ab\ncd");
  EXPECT_EQ(CellsText(page, 5, 7, 8), "ab");
  EXPECT_EQ(CellsText(page, 6, 9, 10), "cd");
  // Background 1 in the high nibble, foreground 14 in the low: 0x1E.
  EXPECT_EQ(page.At(0, 2).attribute, 0x1E);
  EXPECT_EQ(page.cursor_column, 10);
  EXPECT_EQ(page.cursor_row, 5);
}

TEST(TextScreen, OutputPastTheEndOfRowTwentyFiveScrollsOnlyWhenItGoesOn) {
  TextPage page;
  TextScreen screen(page);
  screen.MoveTo(1, 1);
  screen.Write("top");
  screen.MoveTo(1, 25);
  screen.Write(std::string(80, 'z').c_str());
  EXPECT_EQ(CellsText(page, 1, 1, 3), "top") << "filling row 25 alone does not scroll";
  screen.SetBackground(1);
  screen.Write("n");
  EXPECT_EQ(RowText(page, 24), std::string(80, 'z'));
  EXPECT_EQ(CellsText(page, 25, 1, 2), "n ");
  EXPECT_EQ(page.At(79, 24).attribute, 0x17) << "the new row takes the current colours";
  screen.MoveTo(5, 25);
  // The first feed moves "n" from row 25 to 24, the second to 23; the column stays 5 for "k".
  screen.Write("\n\nk");
  EXPECT_EQ(CellsText(page, 23, 1, 1), "n") << "two line feeds at the bottom scroll twice";
  EXPECT_EQ(CellsText(page, 25, 5, 5), "k");
}

TEST(TextScreen, PrintFormatsTheUtilitysConversions) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  TextPage page;
  TextScreen screen(page);
  auto shown = [&](auto... args) {
    TextPage fresh;
    // Overwritten in place, because the screen was built on this page.
    page = fresh;
    screen.MoveTo(1, 1);
    screen.Print(args...);
    return CellsText(page, 1, 1, 12);
  };
  const Case cases[] = {
      {shown("%s|", "KV630"), "KV630|      "},
      {shown("000%X", 0xAu), "000A        "},
      {shown("%X", 0x8000u), "8000        "},
      {shown("%-8.0f|", 65536.0), "65536   |   "},
      {shown("1.%s", "02.15"), "1.02.15     "},
      {shown("50%"), "50%         "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(TextScreen, PositionsOffThePageAreIgnored) {
  TextPage page;
  TextScreen screen(page);
  screen.MoveTo(10, 10);
  // One step outside columns 1 to 80 or rows 1 to 25, one coordinate at a time.
  for (auto [column, row] : {std::pair{0, 5}, {81, 5}, {5, 0}, {5, 26}}) {
    screen.MoveTo(column, row);
    EXPECT_EQ(screen.Column(), 10);
    EXPECT_EQ(screen.Row(), 10);
  }
}

}  // namespace
