#pragma once
#include <cstdint>

#include "common/hardware.h"
#include "flash/firmware_identity.h"

// The embedded controller's host interface: a status/command port and a data port with the
// handshake of the ACPI embedded-controller interface. The EC takes a written byte when its
// firmware gets to it (IBF clears) and offers a byte to the host by setting OBF. Over it the
// utility reads the system's identity, switches the EC in and out of its flash-update mode
// and, on the EC path, has the EC erase, program and read back its own flash. Every routine
// here is stateless; the system check, the flash run and the flash engine decide when each
// command is sent.
namespace kestravo {

// Ports and status bits.
inline constexpr uint16_t EC_SC = 0x66;    // read: status; write: command byte
inline constexpr uint16_t EC_DATA = 0x62;  // write: data byte to the EC; read: byte from the EC
inline constexpr uint8_t OBF = 0x01;       // a byte from the EC waits at EC_DATA
inline constexpr uint8_t IBF = 0x02;       // the EC has not yet taken the last byte written

// EC commands. Every byte of a command, parameters included, goes to EC_SC; only the
// programming data bytes and the RD_EC address go to EC_DATA.
inline constexpr uint8_t EC_CMD_FW_VERSION = 0x93;    // answer: version text ended by '$'
inline constexpr uint8_t EC_CMD_PROJECT_NAME = 0x92;  // answer: project text ended by '$'
inline constexpr uint8_t RD_EC = 0x80;                // then the address on EC_DATA; one answer
inline constexpr uint8_t EC_RAM_CHIP_ID = 0xDE;       // EC RAM address of the chip id byte
inline constexpr uint8_t EC_CMD_FLASH_ENTER = 0xDC;
inline constexpr uint8_t EC_CMD_FLASH_EXIT = 0xFE;
// The flash commands below are understood in flash-update mode only.
inline constexpr uint8_t EC_CMD_FLASH_MAKER = 0x04;    // answer: the part's JEDEC maker code
inline constexpr uint8_t EC_CMD_FLASH_ERASE = 0x01;    // then opcode, A23-16, A15-8, A7-0
inline constexpr uint8_t EC_CMD_FLASH_PROGRAM = 0x02;  // the same, then 65,536 data bytes
inline constexpr uint8_t EC_CMD_FLASH_READ = 0x03;     // then the block; 65,536 answers
inline constexpr uint8_t EC_CMD_FINAL = 0x95;          // the last command of every run

// EcReadData gives up on OBF after this many failed status reads (30,001 reads in all,
// about 30 ms at a microsecond an LPC cycle). The bound is a count of reads, not a time.
inline constexpr uint32_t EC_OBF_RETRY_READS = 30000;

// How long EcWriteCommand and EcWriteData wait for the EC to take the previous byte. The
// slowest thing the EC does before it takes a byte is a 64 KB block erase of its flash,
// typically a few hundred milliseconds and 2-3 s worst case on the datasheets of small
// SPI NOR parts, after a status-register write of up to 15 ms. Five seconds covers the
// slowest part with margin, yet ends a run against a hung EC in a time a technician waits.
inline constexpr uint64_t EC_IBF_TIMEOUT_US = 5'000'000;

// Waits until the EC has taken the previous byte, then writes command to EC_SC. False,
// with nothing written, when IBF was still set after EC_IBF_TIMEOUT_US.
[[nodiscard]] bool EcWriteCommand(Hardware& hw, uint8_t command);
// The same wait, then data to EC_DATA.
[[nodiscard]] bool EcWriteData(Hardware& hw, uint8_t data);

// Waits for OBF through at most 30,001 status reads without a pause, then reads EC_DATA
// whether or not OBF came: a missing answer gives whatever the port holds. When answered
// is given it tells whether OBF came, for callers that must notice an EC gone silent.
uint8_t EcReadData(Hardware& hw, bool* answered = nullptr);

// EC_CMD_FW_VERSION and EC_CMD_PROJECT_NAME: up to 16 answered bytes into buf (at least 17
// bytes), the text's '$' replaced by a NUL, or a NUL as the 17th byte when no '$' came.
// A NUL the EC answers is stored like any byte. The buffer is filled even when the command
// could not be written; the result is then false. When answered is given it tells whether
// the command went out and every byte read came with OBF.
[[nodiscard]] bool EcReadFirmwareVersion(Hardware& hw, char* buf, bool* answered = nullptr);
[[nodiscard]] bool EcReadProjectName(Hardware& hw, char* buf, bool* answered = nullptr);

// RD_EC of EC_RAM_CHIP_ID: the byte's two nibbles as the characters 0x30 + nibble in
// dst[0] and dst[1] (0x42 gives "42", 0xAB gives ":;"); no terminator. False when a write
// timed out (the byte read then is whatever the port held).
[[nodiscard]] bool EcReadChipId(Hardware& hw, char* dst, bool* answered = nullptr);

// The three identity reads of a run, in its order: EC_CMD_FW_VERSION, EC_CMD_PROJECT_NAME,
// RD_EC of EC_RAM_CHIP_ID. Each part holds what the EC gave (the chip id as "QV63" and the
// chip byte's two characters) and is given when its read was answered. An EC that does not
// take a command leaves the texts as whatever its port gave.
FirmwareIdentity EcReadIdentity(Hardware& hw);

}  // namespace kestravo
