/*
 * Checks the text-mode screens cell by cell: characters, attribute bytes, drawing colours and
 * cursor. Expected rows are assembled here from columns and pieces of text, independently of the
 * row texts the screens code returns, and compared with what the drawing calls leave on a
 * simulated text page. Several tests first fill the page with a junk character and attribute, so a
 * cell the code skipped or should not have touched shows up. Columns and rows count from 1 in the
 * layout tables and in the screen's cursor, but from 0 in the page's cells and cursor fields.
 */
#include "flash/screens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/text_page.h"
#include "common/text_screen.h"
#include "tests/support/sim_machine.h"

namespace {

using kestravo::kIdentityMode;
using kestravo::kLogoMode;
using kestravo::MainScreenMode;
using test_support::FillPage;
using test_support::RowAttributes;
using test_support::RowText;

// Expected rows, built from the layout tables column by column.
std::string Line(char left, char fill, char right) {
  // 1 + 78 + 1 characters, so the row fills all 80 columns.
  return std::string(1, left) + std::string(78, fill) + std::string(1, right);
}

struct Piece {
  int column;
  std::string text;
};

// A row framed by 0xBA at columns 1 and 80, blank elsewhere but for the pieces.
std::string Framed(const std::vector<Piece>& pieces) {
  // Starting from a row with both borders in place also catches a piece that runs into column 80:
  // the border byte there is not a space, so the check below fails.
  std::string row = Line('\xBA', ' ', '\xBA');
  for (const Piece& piece : pieces) {
    for (size_t i = 0; i < piece.text.size(); ++i) {
      // A 1-based column becomes a string index by subtracting 1: the first character of a piece
      // at column 4 goes to index 3. Only a cell already holding something other than a space
      // counts as an overlap.
      EXPECT_EQ(row[piece.column - 1 + i], ' ') << "pieces overlap at column " << piece.column;
      row[piece.column - 1 + i] = piece.text[i];
    }
  }
  return row;
}

std::string Repeat(char byte, int count) { return std::string(static_cast<size_t>(count), byte); }

// Logo rows: 0xDB strokes given as column ranges, each with a 0xB1 shadow column.
struct LogoRow {
  // First and last column of each stroke, both included: {18, 25} is eight cells wide.
  std::vector<std::pair<int, int>> strokes;
  std::vector<int> shadows;
};

// Shadows go in after the strokes, so the overlap check in Framed also rejects a shadow placed on
// a stroke.
std::string Logo(const LogoRow& logo) {
  std::vector<Piece> pieces;
  for (auto [first, last] : logo.strokes)
    pieces.push_back({first, Repeat('\xDB', last - first + 1)});
  for (int column : logo.shadows) pieces.push_back({column, "\xB1"});
  return Framed(pieces);
}

const std::string kTitleText = "Flash Memory Download Utility for EC ROM";
// Placed at column 17, the sixteen marks take columns 17 to 32.
const std::string kBlockPositions = Repeat('\xF9', 16);

std::vector<std::string> ExpectedMainRows(MainScreenMode mode) {
  std::vector<std::string> rows = {
      Line('\xC9', '\xCD', '\xBB'),
      Framed({{4, kTitleText}, {53, "Revision : 1.9b 2012/11/06"}}),
      Line('\xCC', '\xCD', '\xB9'),
  };
  // Either branch must add exactly six rows, 4 to 9, so that the progress box and the bottom
  // border land on the same rows in both modes.
  if (mode == kIdentityMode) {
    rows.push_back(Framed({{4, "File Name :"}, {42, "Project Name :"}}));
    rows.push_back(Framed({{4, "Check Sum :"}, {42, "Old QEV Ver  :"}}));
    rows.push_back(Framed({{42, "Update Ver   :"}}));
    rows.push_back(Framed({{4, "Erase Blocks"}, {17, kBlockPositions}}));
    rows.push_back(Framed({{4, "Program Data"}, {17, kBlockPositions}}));
    rows.push_back(Framed({{4, "Verify  Data"}, {17, kBlockPositions}, {42, "Flash Bytes  :"}}));
  } else {
    // Each shadow sits one column right of its stroke's end: the stroke 18 to 25 has its shadow at
    // 26.
    const LogoRow logo[] = {
        {{{6, 7}, {12, 13}, {18, 25}, {30, 36}, {46, 47}, {56, 63}, {68, 75}},
         {8, 14, 26, 37, 48, 64, 76}},
        {{{6, 7}, {12, 13}, {18, 19}, {24, 25}, {30, 31}, {36, 37}, {45, 48}, {59, 60}, {68, 68}},
         {8, 14, 20, 26, 32, 38, 49, 61, 69}},
        {{{6, 7}, {12, 13}, {18, 25}, {30, 31}, {36, 37}, {44, 45}, {48, 49}, {59, 60}, {68, 74}},
         {8, 14, 26, 32, 38, 46, 50, 61, 75}},
        {{{6, 7}, {12, 13}, {18, 19}, {30, 31}, {36, 37}, {43, 50}, {59, 60}, {68, 68}},
         {8, 14, 20, 32, 38, 51, 61, 69}},
        {{{6, 13}, {18, 19}, {30, 36}, {42, 43}, {50, 51}, {59, 60}, {68, 75}},
         {14, 20, 37, 44, 52, 61, 76}},
    };
    for (const LogoRow& row : logo) rows.push_back(Logo(row));
    // The logo has five rows; this blank one makes up the sixth.
    rows.push_back(Framed({}));
  }
  // The corners stand at columns 3 and 78, with the 74 cells of the bar between them at 4 to 77.
  rows.push_back(Framed({{3, "\xDA" + Repeat('\xC4', 74) + "\xBF"}}));
  rows.push_back(Framed({{3, "\xB3" + Repeat('\xB0', 74) + "\xB3"}}));
  rows.push_back(Framed({{3, "\xC0" + Repeat('\xC4', 74) + "\xD9"}}));
  rows.push_back(Framed({}));
  rows.push_back(Line('\xC8', '\xCD', '\xBC'));
  return rows;
}

const std::string kCredit = "Kestravo firmware tools team";

std::vector<std::string> ExpectedUsageRows() {
  return {
      Line('\xC9', '\xCD', '\xBB'),
      Framed({{4, kTitleText}, {68, "Rev : 1.9b"}}),
      Framed({{4, kCredit}, {68, "2012/11/05"}}),
      Line('\xC7', '\xC4', '\xB6'),
      Framed({}),
      Framed({{4, "USAGE : KESTRAVO romfile"}}),
      Framed({}),
      Framed({{10, "romfile - Specify the file to flash"}}),
      Framed({}),
      Line('\xC8', '\xCD', '\xBC'),
  };
}

// Something for the screens to overwrite, or to leave alone.
constexpr uint8_t kJunk = 'Q';
// Differs from every attribute the screens are expected to write here (0x07, 0x17, 0x1F, 0x1B), so
// an untouched cell cannot pass for a drawn one.
constexpr uint8_t kJunkAttribute = 0x4E;

std::string Uniform(uint8_t byte) {
  return std::string(TextPage::kColumns, static_cast<char>(byte));
}

TEST(Screens, ClearScreenBlanksRowsOneToTwentyFourAndLeavesRowTwentyFive) {
  TextPage page;
  FillPage(page, kJunk, kJunkAttribute);
  TextScreen screen(page);
  kestravo::ClearScreen(screen);
  for (int row = 1; row <= 24; ++row) {
    EXPECT_EQ(RowText(page, row), Uniform(' ')) << "row " << row;
    EXPECT_EQ(RowAttributes(page, row), Uniform(0x07)) << "row " << row;
  }
  EXPECT_EQ(RowText(page, 25), Uniform(kJunk));
  EXPECT_EQ(RowAttributes(page, 25), Uniform(kJunkAttribute));
  EXPECT_EQ(screen.Foreground(), 7);
  EXPECT_EQ(screen.Background(), 0);
}

TEST(Screens, MainScreenMatchesTheLayoutInBothModesWithTheTitleInLightCyan) {
  for (MainScreenMode mode : {kLogoMode, kIdentityMode}) {
    SCOPED_TRACE(mode == kLogoMode ? "logo mode" : "identity mode");
    TextPage page;
    FillPage(page, kJunk, kJunkAttribute);
    TextScreen screen(page);
    kestravo::MainScreen(screen, mode);
    std::vector<std::string> expected = ExpectedMainRows(mode);
    // Fatal on a mismatch, because the loop below indexes expected up to 13.
    ASSERT_EQ(expected.size(), 14u);
    for (int row = 1; row <= 14; ++row) {
      EXPECT_EQ(RowText(page, row), expected[row - 1]) << "row " << row;
      std::string attributes = Uniform(0x1F);               // white on blue
      // Index 3 is column 4, and 75 cells reach column 78, where the revision text that starts at
      // 53 with 26 characters ends.
      if (row == 2) attributes.replace(3, 75, 75, '\x1B');  // the title, columns 4 to 78
      EXPECT_EQ(RowAttributes(page, row), attributes) << "row " << row;
    }
    for (int row = 15; row <= 25; ++row) EXPECT_EQ(RowText(page, row), Uniform(kJunk));
    // What a writer puts next without choosing a foreground shows in light cyan on blue.
    EXPECT_EQ(screen.Foreground(), 11);
    EXPECT_EQ(screen.Background(), 1);
    screen.MoveTo(4, kestravo::MessageRow);
    screen.Write("x");
    // Column 4 is cell index 3 and index 12 is row 13, the blank row between the progress box and
    // the bottom border.
    EXPECT_EQ(page.At(3, 12).attribute, 0x1B);
  }
}

TEST(Screens, BlockMarkerForBlockZeroLandsOnTheFirstBlockPosition) {
  TextPage page;
  TextScreen screen(page);
  kestravo::MainScreen(screen, kIdentityMode);
  for (int row : {kestravo::kEraseRow, kestravo::kProgramRow, kestravo::kVerifyRow}) {
    // All sixteen marks look alike, so finding one is not enough: the blank cell to its left
    // proves that this is the first.
    EXPECT_EQ(page.At(kestravo::kBlockMarkerColumn - 1, row - 1).character, 0xF9) << row;
    EXPECT_EQ(page.At(kestravo::kBlockMarkerColumn - 2, row - 1).character, ' ') << row;
  }
  // The progress cells are the 74 columns 4 to 77 of the bar's row.
  for (int cell = 0; cell < kestravo::kProgressCells; ++cell)
    EXPECT_EQ(
        page.At(kestravo::kProgressFirstColumn - 1 + cell, kestravo::ProgressBar - 1).character,
        0xB0);
}

TEST(Screens, UsageScreenMatchesTheLayoutAndLeavesTheCursorBelowTheBox) {
  TextPage page;
  FillPage(page, kJunk, kJunkAttribute);
  TextScreen screen(page);
  kestravo::UsageScreen(screen);
  std::vector<std::string> expected = ExpectedUsageRows();
  for (int row = 1; row <= 10; ++row) {
    EXPECT_EQ(RowText(page, row), expected[row - 1]) << "row " << row;
    EXPECT_EQ(RowAttributes(page, row), Uniform(0x17)) << "row " << row;
  }
  for (int row = 11; row <= 25; ++row) {
    EXPECT_EQ(RowText(page, row), Uniform(kJunk)) << "row " << row;
    EXPECT_EQ(RowAttributes(page, row), Uniform(kJunkAttribute)) << "row " << row;
  }
  // The screen's own position and the page's cursor are both checked, since they are the same
  // place counted from 1 and from 0: row 12 is cursor_row 11.
  EXPECT_EQ(screen.Column(), 1);
  EXPECT_EQ(screen.Row(), 12);
  EXPECT_EQ(page.cursor_column, 0);
  EXPECT_EQ(page.cursor_row, 11);
  EXPECT_EQ(screen.Foreground(), 7);
  EXPECT_EQ(screen.Background(), 1);
  // The credit line ends before column 46.
  EXPECT_LE(kCredit.size(), 42u);
}

TEST(Screens, RowTextsAreEightyCharactersAndNoneOutsideTheScreens) {
  for (MainScreenMode mode : {kLogoMode, kIdentityMode}) {
    for (int row = 1; row <= 14; ++row) {
      // Must stop the test on null, as strlen on the next line would read through it.
      ASSERT_NE(kestravo::MainScreenRowText(row, mode), nullptr) << row;
      EXPECT_EQ(std::strlen(kestravo::MainScreenRowText(row, mode)), 80u) << row;
    }
    EXPECT_EQ(kestravo::MainScreenRowText(0, mode), nullptr);
    EXPECT_EQ(kestravo::MainScreenRowText(15, mode), nullptr);
  }
  for (int row = 1; row <= 10; ++row)
    EXPECT_EQ(std::strlen(kestravo::UsageScreenRowText(row)), 80u) << row;
  EXPECT_EQ(kestravo::UsageScreenRowText(0), nullptr);
  EXPECT_EQ(kestravo::UsageScreenRowText(11), nullptr);
}

TEST(Screens, BlankMessagesCoverWhatTheyAreMeantToClear) {
  // A prompt answered yes is covered from column 4 to 74: the 66-character chip prompt
  // wholly, the 71-character project prompt exactly.
  EXPECT_EQ(std::strlen(kestravo::kMsgPromptCleared), 71u);
  EXPECT_EQ(std::string(kestravo::kMsgPromptCleared), std::string(71, ' '));
  EXPECT_EQ(std::strlen(kestravo::kMsgChipPrompt), 66u);
  EXPECT_EQ(std::strlen(kestravo::kMsgProjectPrompt), 71u);
  // As long as the erase message checked below, 20 characters; a shorter blank would leave the
  // message's tail on the screen.
  EXPECT_EQ(std::string(kestravo::kMsgEraseCleared), std::string(20, ' '));
  EXPECT_EQ(std::strlen(kestravo::kMsgWaitErase), 20u);
}

}  // namespace
