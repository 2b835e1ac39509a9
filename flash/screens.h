#pragma once
#include <cstdint>

#include "common/text_screen.h"

namespace kestravo {

// The PC text colours the flash utility uses.
constexpr uint8_t kBlack = 0;       // cleared screen, last line of a completed run
constexpr uint8_t kBlue = 1;        // background of the main screen and the usage box
constexpr uint8_t kRed = 4;         // verify progress cell of a stretch with a mismatch
constexpr uint8_t kLightGrey = 7;   // cleared screen, usage box text, colours left at exit
constexpr uint8_t kLightCyan = 11;  // title of the main screen
constexpr uint8_t kLightRed = 12;   // errors, phase labels, a failed verify marker
constexpr uint8_t kYellow = 14;     // values, prompts, progress, markers, success
constexpr uint8_t kWhite = 15;      // frame and labels of the main screen

// The two modes of the main screen.
enum MainScreenMode : uint8_t { kLogoMode = 0, kIdentityMode = 1 };

// Where the utility writes on the main screen (1-based column and row).
struct ScreenPosition {
  int column;
  int row;
};

// Messages and prompts are written at column 4 of this row.
constexpr int MessageRow = 13;
constexpr ScreenPosition kMessageAt{4, MessageRow};

// The progress bar: its 74 cells are columns 4 to 77 of this row, each drawn as a full
// block over the empty bar's shading.
constexpr int ProgressBar = 11;
constexpr int kProgressFirstColumn = 4;
constexpr int kProgressCells = 74;
constexpr int kProgressLastColumn = kProgressFirstColumn + kProgressCells - 1;
constexpr uint8_t kProgressCellCharacter = 0xDB;
// How far the bar moves. The program phase draws a cell per ImageLength / kStepDivisor +
// kStepAddend bytes, which leaves a 64 KB image at 70 cells. The verify phase draws one per
// kVerifyCellBytes, 37 cells per 32 KB half, so that the two halves fill the bar exactly
// (the last 23 bytes of each half fall in no cell).
constexpr uint32_t kStepDivisor = 74;
constexpr uint32_t kStepAddend = 37;
constexpr uint16_t kVerifyCellBytes = 885;

constexpr ScreenPosition kFileNameAt{16, 4};
constexpr ScreenPosition kSystemProjectAt{57, 4};
constexpr ScreenPosition kChecksumAt{16, 5};
constexpr ScreenPosition kSystemVersionAt{57, 5};
constexpr ScreenPosition kImageVersionAt{56, 6};  // one column left of the other values
constexpr ScreenPosition kFlashedBytesAt{57, 9};
// Block markers "*" go to column kBlockMarkerColumn + BlockIndex of these rows.
constexpr int kBlockMarkerColumn = 17;
constexpr int kEraseRow = 7;
constexpr int kProgramRow = 8;
constexpr int kVerifyRow = 9;
// The last line of a run, and where the cursor is left.
constexpr ScreenPosition kEndOfRunAt{1, 15};

// Display width of the file name field (columns 16 to 30 of row 4).
constexpr int kFileNameWidth = 15;

// The texts written at kMessageAt, in code page 437.
// The revision and date the screens show in their title.
constexpr const char* kScreenRevision = "1.9b 2012/11/06";

constexpr const char* kMsgCanNotOpen = "Can not open file !\n";
constexpr const char* kMsgOver64K = "The ROM file size is over 64K.";
constexpr const char* kMsgChipPrompt =
    "The Chip id of ROM file is different with system. Continue(Y/N)? n";
constexpr const char* kMsgProjectPrompt =
    "The project name of ROM file is different with system. Continue(Y/N)? n";
// Covers a prompt answered yes: columns 4 to 74.
constexpr const char* kMsgPromptCleared =
    "                                                                       ";
constexpr const char* kMsgNotCorrect = "ROM file is not correct !";
constexpr const char* kMsgWaitErase = "Waitting Erase..... ";
constexpr const char* kMsgEraseCleared = "                    ";
constexpr const char* kMsgProgram = "Program....  ";
constexpr const char* kMsgVerify = "Verify....   ";
constexpr const char* kMsgFlashCompleted = "Flash Completely !";
constexpr const char* kMsgFlashError = "Flash Error !";
// The block buffers could not be obtained: nothing was flashed.
constexpr const char* kMsgBackupFailed = "Can not write the backup file !";
constexpr const char* kMsgNoMemory = "Not enough memory to flash !";
// Written at kEndOfRunAt, yellow on black.
constexpr const char* kMsgAutoShutdown = "System auto shutdown......";

// Writes text at kMessageAt, in the current colours or in the given foreground colour.
void WriteMessage(TextScreen& screen, const char* text);
void WriteMessage(TextScreen& screen, uint8_t colour, const char* text);

// Row 11 of the main screen in the current colours: the bar without cells.
void DrawEmptyProgressBar(TextScreen& screen);
// A cell at column of the bar in the current colours; column then moves on, up to the last
// cell, where every further cell is drawn again.
void DrawProgressCell(TextScreen& screen, int& column);

// Rows 1 to 24 blank in light grey on black; row 25 is left as it is.
// Leaves foreground 7, background 0.
void ClearScreen(TextScreen& screen);

// Rows 1 to 14 of the main screen in white on blue, the title then rewritten in light
// cyan. Leaves foreground 11, background 1: writers of values set only the foreground.
void MainScreen(TextScreen& screen, MainScreenMode mode);

// Rows 1 to 10 of the usage box in light grey on blue, then a line feed, which leaves the
// cursor at column 1, row 12. Leaves foreground 7, background 1.
void UsageScreen(TextScreen& screen);

// The 80-character texts the screens are drawn from (code page 437, NUL-terminated):
// rows 1 to 14 of the main screen in the given mode (rows 4 to 9 differ between modes),
// rows 1 to 10 of the usage box. Nullptr for a row outside the screen.
const char* MainScreenRowText(int row, MainScreenMode mode);
const char* UsageScreenRowText(int row);

}  // namespace kestravo
