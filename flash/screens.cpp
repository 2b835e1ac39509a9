#include "flash/screens.h"

namespace kestravo {
namespace {

// One screen row: 80 code page 437 characters and the terminating NUL.
struct ScreenRow {
  char text[TextPage::kColumns + 1];
};

// The code page 437 byte of each non-ASCII glyph the screens are drawn with.
struct Glyph {
  char32_t unicode;
  unsigned char cp437;
};
constexpr Glyph kGlyphs[] = {
    {U'╔', 0xC9}, {U'╗', 0xBB}, {U'╚', 0xC8}, {U'╝', 0xBC}, {U'═', 0xCD}, {U'║', 0xBA},
    {U'╠', 0xCC}, {U'╣', 0xB9}, {U'╟', 0xC7}, {U'╢', 0xB6}, {U'─', 0xC4}, {U'┌', 0xDA},
    {U'┐', 0xBF}, {U'└', 0xC0}, {U'┘', 0xD9}, {U'│', 0xB3}, {U'░', 0xB0}, {U'█', 0xDB},
    {U'▒', 0xB1}, {U'∙', 0xF9},
};

// Turns a row drawn in UTF-8 in this file into the bytes the text page holds. A glyph
// without a code page 437 byte here, or a row that is not 80 columns wide, stops the
// build.
consteval ScreenRow Cp437Row(const char* drawn) {
  ScreenRow row{};
  int column = 0;
  for (const char* p = drawn; *p != '\0';) {
    auto lead = static_cast<unsigned char>(*p);
    char32_t unicode = 0;
    int length = 1;
    if (lead < 0x80) {
      unicode = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      unicode = lead & 0x1Fu;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      unicode = lead & 0x0Fu;
      length = 3;
    } else {
      throw "a screen row holds a character the screens do not use";
    }
    for (int i = 1; i < length; ++i)
      unicode = unicode << 6 | (static_cast<unsigned char>(p[i]) & 0x3Fu);
    p += length;
    unsigned char byte = 0;
    if (unicode < 0x80) {
      byte = static_cast<unsigned char>(unicode);
    } else {
      for (const Glyph& glyph : kGlyphs)
        if (glyph.unicode == unicode) byte = glyph.cp437;
      if (byte == 0) throw "a screen row holds a glyph without a code page 437 byte";
    }
    if (column == TextPage::kColumns) throw "a screen row is wider than 80 columns";
    row.text[column++] = static_cast<char>(byte);
  }
  if (column != TextPage::kColumns) throw "a screen row is narrower than 80 columns";
  return row;
}

// Rows of the main screen common to both modes, and the frame pieces the usage box shares.
constexpr ScreenRow kMainTop = Cp437Row(
    "╔══════════════════════════════════════════════════════════════════════════════╗");
constexpr ScreenRow kMainTitle = Cp437Row(
    "║  Flash Memory Download Utility for EC ROM         Revision : 1.9b 2012/11/06 ║");
constexpr ScreenRow kMainTitleRule = Cp437Row(
    "╠══════════════════════════════════════════════════════════════════════════════╣");
constexpr ScreenRow kFramedBlank = Cp437Row(
    "║                                                                              ║");
constexpr ScreenRow kProgressTop = Cp437Row(
    "║ ┌──────────────────────────────────────────────────────────────────────────┐ ║");
constexpr ScreenRow kProgressRow = Cp437Row(
    "║ │░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░│ ║");
constexpr ScreenRow kProgressBottom = Cp437Row(
    "║ └──────────────────────────────────────────────────────────────────────────┘ ║");
constexpr ScreenRow kMainBottom = Cp437Row(
    "╚══════════════════════════════════════════════════════════════════════════════╝");

// Identity mode, rows 4 to 9: labels, and the block positions that the erase, program and
// verify markers overwrite.
constexpr ScreenRow kIdentityFileName = Cp437Row(
    "║  File Name :                           Project Name :                        ║");
constexpr ScreenRow kIdentityChecksum = Cp437Row(
    "║  Check Sum :                           Old QEV Ver  :                        ║");
constexpr ScreenRow kIdentityUpdateVer = Cp437Row(
    "║                                        Update Ver   :                        ║");
constexpr ScreenRow kIdentityErase = Cp437Row(
    "║  Erase Blocks ∙∙∙∙∙∙∙∙∙∙∙∙∙∙∙∙                                               ║");
constexpr ScreenRow kIdentityProgram = Cp437Row(
    "║  Program Data ∙∙∙∙∙∙∙∙∙∙∙∙∙∙∙∙                                               ║");
constexpr ScreenRow kIdentityVerify = Cp437Row(
    "║  Verify  Data ∙∙∙∙∙∙∙∙∙∙∙∙∙∙∙∙         Flash Bytes  :                        ║");

// Logo mode, rows 4 to 8: UPDATE in block letters, each stroke with its shadow at the
// right; row 9 is kFramedBlank.
constexpr ScreenRow kLogo4 = Cp437Row(
    "║    ██▒   ██▒   ████████▒   ███████▒        ██▒       ████████▒   ████████▒   ║");
constexpr ScreenRow kLogo5 = Cp437Row(
    "║    ██▒   ██▒   ██▒   ██▒   ██▒   ██▒      ████▒         ██▒      █▒          ║");
constexpr ScreenRow kLogo6 = Cp437Row(
    "║    ██▒   ██▒   ████████▒   ██▒   ██▒     ██▒ ██▒        ██▒      ███████▒    ║");
constexpr ScreenRow kLogo7 = Cp437Row(
    "║    ██▒   ██▒   ██▒         ██▒   ██▒    ████████▒       ██▒      █▒          ║");
constexpr ScreenRow kLogo8 = Cp437Row(
    "║    ████████▒   ██▒         ███████▒    ██▒     ██▒      ██▒      ████████▒   ║");

// The usage box; rows 1, 5, 7, 9 and 10 are kMainTop, kFramedBlank and kMainBottom.
constexpr ScreenRow kUsageTitle = Cp437Row(
    "║  Flash Memory Download Utility for EC ROM                        Rev : 1.9b  ║");
constexpr ScreenRow kUsageCredit = Cp437Row(
    "║  Kestravo firmware tools team                                    2012/11/05  ║");
constexpr ScreenRow kUsageRule = Cp437Row(
    "╟──────────────────────────────────────────────────────────────────────────────╢");
constexpr ScreenRow kUsageCommand = Cp437Row(
    "║  USAGE : KESTRAVO romfile                                                    ║");
constexpr ScreenRow kUsageArgument = Cp437Row(
    "║        romfile - Specify the file to flash                                   ║");

constexpr ScreenRow kBlankRow = Cp437Row(
    "                                                                                ");

constexpr const ScreenRow* kMainCommonTop[] = {&kMainTop, &kMainTitle, &kMainTitleRule};
constexpr const ScreenRow* kMainIdentityRows[] = {
    &kIdentityFileName, &kIdentityChecksum, &kIdentityUpdateVer,
    &kIdentityErase,    &kIdentityProgram,  &kIdentityVerify};
constexpr const ScreenRow* kMainLogoRows[] = {&kLogo4, &kLogo5, &kLogo6,
                                              &kLogo7, &kLogo8, &kFramedBlank};
constexpr const ScreenRow* kMainCommonBottom[] = {&kProgressTop, &kProgressRow,
                                                  &kProgressBottom, &kFramedBlank, &kMainBottom};
constexpr const ScreenRow* kUsageRows[] = {&kMainTop,      &kUsageTitle,  &kUsageCredit,
                                           &kUsageRule,    &kFramedBlank, &kUsageCommand,
                                           &kFramedBlank,  &kUsageArgument, &kFramedBlank,
                                           &kMainBottom};

// The bar's geometry is the drawn row's: shaded cells at exactly its columns.
consteval bool BarCellsAtTheirColumns() {
  for (int column = 1; column <= TextPage::kColumns; ++column) {
    const bool cell = column >= kProgressFirstColumn && column <= kProgressLastColumn;
    const bool shaded = static_cast<unsigned char>(kProgressRow.text[column - 1]) == 0xB0;
    if (cell != shaded) return false;
  }
  return true;
}
static_assert(BarCellsAtTheirColumns(), "the progress bar's cells are not where the row draws them");

constexpr const char* kTitle =
    "Flash Memory Download Utility for EC ROM         Revision : 1.9b 2012/11/06";
constexpr ScreenPosition kTitleAt{4, 2};

}  // namespace

const char* MainScreenRowText(int row, MainScreenMode mode) {
  if (row >= 1 && row <= 3) return kMainCommonTop[row - 1]->text;
  if (row >= 4 && row <= 9)
    return (mode == kIdentityMode ? kMainIdentityRows : kMainLogoRows)[row - 4]->text;
  if (row >= 10 && row <= 14) return kMainCommonBottom[row - 10]->text;
  return nullptr;
}

const char* UsageScreenRowText(int row) {
  return row >= 1 && row <= 10 ? kUsageRows[row - 1]->text : nullptr;
}

void WriteMessage(TextScreen& screen, const char* text) {
  screen.MoveTo(kMessageAt.column, kMessageAt.row);
  screen.Write(text);
}

void WriteMessage(TextScreen& screen, uint8_t colour, const char* text) {
  screen.SetForeground(colour);
  WriteMessage(screen, text);
}

void DrawEmptyProgressBar(TextScreen& screen) {
  screen.MoveTo(1, ProgressBar);
  screen.Write(kProgressRow.text);
}

void DrawProgressCell(TextScreen& screen, int& column) {
  const char cell[2] = {static_cast<char>(kProgressCellCharacter), '\0'};
  screen.MoveTo(column, ProgressBar);
  screen.Write(cell);
  if (column < kProgressLastColumn) ++column;
}

void ClearScreen(TextScreen& screen) {
  screen.SetForeground(kLightGrey);
  screen.SetBackground(kBlack);
  // Rows 1 to 24 only: row 25 keeps whatever it held.
  for (int row = 1; row <= TextPage::kRows - 1; ++row) {
    screen.MoveTo(1, row);
    screen.Write(kBlankRow.text);
  }
}

void MainScreen(TextScreen& screen, MainScreenMode mode) {
  screen.SetBackground(kBlue);
  screen.SetForeground(kWhite);
  // Each row is exactly 80 characters, so each one leaves the cursor at the start of the
  // next row.
  screen.MoveTo(1, 1);
  for (int row = 1; row <= 14; ++row) screen.Write(MainScreenRowText(row, mode));
  screen.SetForeground(kLightCyan);
  screen.MoveTo(kTitleAt.column, kTitleAt.row);
  screen.Write(kTitle);
}

void UsageScreen(TextScreen& screen) {
  screen.SetBackground(kBlue);
  screen.SetForeground(kLightGrey);
  screen.MoveTo(1, 1);
  for (const ScreenRow* row : kUsageRows) screen.Write(row->text);
  // The box's last row leaves the cursor at column 1, row 11; the shell prompt comes one
  // row further down.
  screen.Write("\n");
}

}  // namespace kestravo
