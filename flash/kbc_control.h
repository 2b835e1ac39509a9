#pragma once
#include <cstdint>

#include "common/bios_video.h"
#include "common/hardware.h"
#include "common/key_input.h"
#include "common/port_io.h"

// The keyboard controller, the interrupt masks and the two console services of a run.
// While the EC's flash is rewritten, the PS/2 keyboard and mouse are kept quiet: their
// interrupt lines masked at the 8259s, the keyboard told to stop scanning, the mouse to
// stop reporting, the controller's keyboard interface disabled. Every routine here is
// stateless; the system check and the flash run decide when each one runs.
//
// Every wait is a count of status reads with a one-millisecond busy wait after each read
// that fails, so a wait that runs out takes a known time. A wait that runs out never
// becomes an error: it ends the attempt or lets the next step go ahead.
namespace kestravo {

// 8259 interrupt mask registers and the lines this program masks there.
inline constexpr uint16_t PIC1_IMR = 0x21;  // master: IRQ0-7
inline constexpr uint16_t PIC2_IMR = 0xA1;  // slave: IRQ8-15
inline constexpr uint8_t PIC1_IRQ1_MASK = 0x02;   // IRQ1, the keyboard
inline constexpr uint8_t PIC2_IRQ12_MASK = 0x10;  // IRQ12, the mouse (bit 4 of the slave)

// 8042 ports and status bits.
inline constexpr uint16_t KBC_DATA = 0x60;
inline constexpr uint16_t KBC_STATUS = 0x64;   // read
inline constexpr uint16_t KBC_COMMAND = 0x64;  // write
inline constexpr uint8_t KBC_STATUS_OBF = 0x01;  // a byte waits at KBC_DATA
inline constexpr uint8_t KBC_STATUS_IBF = 0x02;  // the controller has not taken the last byte

// 8042 controller commands.
inline constexpr uint8_t KBC_CMD_DISABLE_KEYBOARD = 0xAD;
inline constexpr uint8_t KBC_CMD_ENABLE_KEYBOARD = 0xAE;
inline constexpr uint8_t KBC_CMD_WRITE_AUX = 0xD4;  // next data byte goes to the mouse

// PS/2 device commands written to KBC_DATA.
inline constexpr uint8_t PS2_CMD_DISABLE = 0xF5;  // keyboard: stop scanning; mouse: stop reporting
inline constexpr uint8_t PS2_CMD_ENABLE = 0xF4;   // keyboard: resume scanning

// The scan code that answers yes at a prompt: the Y key position of a US layout.
inline constexpr uint8_t KEY_SCAN_YES = 0x15;

// Cursor start and end scan lines for the BIOS (bit 5 of the start byte hides it).
inline constexpr uint8_t CURSOR_START_HIDDEN = 0x2B;
inline constexpr uint8_t CURSOR_START_VISIBLE = 0x0B;
inline constexpr uint8_t CURSOR_END = 0x0C;

// Wait bounds, in status reads (a failed read is followed by Delay(1); the input-buffer
// wait ends at its last failed read without one).
inline constexpr uint32_t KBC_INPUT_EMPTY_READS = 150000;  // 15 passes of 10,000, about 150 s
inline constexpr uint32_t KBC_RESPONSE_READS = 10000;      // about 10 s for a device's answer
inline constexpr uint32_t KBC_COMMAND_READS = 20001;       // about 20 s, then written anyway
inline constexpr int KBC_DEVICE_ATTEMPTS = 3;

// The mask operations give the mask register as they found it, for a run that must put
// the lines back as they were.
uint8_t MaskKeyboardIrq(PortIo& io);
void UnmaskKeyboardIrq(PortIo& io);
// There is no unmask for IRQ12: the mouse stays off when the program ends.
uint8_t MaskMouseIrq(PortIo& io);

// True as soon as the controller has taken the last byte written (IBF clear), false after
// KBC_INPUT_EMPTY_READS reads that all found it full.
[[nodiscard]] bool WaitKbcInputEmpty(Hardware& hw);

// Tells the keyboard to stop scanning; up to 3 attempts, each sending PS2_CMD_DISABLE and
// waiting up to KBC_RESPONSE_READS reads for the answer, which is read and discarded.
// Returns silently when no attempt got an answer.
void DisableKeyboard(Hardware& hw);
// The same for the mouse, through KBC_CMD_WRITE_AUX.
void DisableMouse(Hardware& hw);
// Tells the keyboard to scan again: PS2_CMD_ENABLE is written at most once (only the wait
// for the input buffer is retried) and a missing answer is not retried.
void EnableKeyboard(Hardware& hw);

// Writes a controller command once the input buffer is empty, or after KBC_COMMAND_READS
// reads found it full. Always 1; the callers do not look.
int SendKbcCommand(Hardware& hw, uint8_t command);

// BIOS keyboard service function 0: waits for a keystroke and gives its scan code (the
// character code is dropped).
uint8_t ReadScanCode(KeyInput& keys);

// BIOS video service function 1 with the cursor shape of mode 0 (hidden) or 1 (visible).
void SetCursorVisible(BiosVideo& video, int mode);

}  // namespace kestravo
