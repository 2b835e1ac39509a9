#pragma once
#include <cstdint>

#include "common/hardware.h"
#include "common/port_io.h"

// The super-I/O SPI bridge: five byte registers of a logical device behind a configuration
// port pair, through which the host drives SPI transactions on the EC's flash part itself.
// Registers 0-3 select what register 4 does; register 4 carries the SPI bytes (opcode,
// address, data) and returns the part's answers. The bridge is used only while the EC is in
// flash-update mode, when the EC has let go of its flash.
//
// Every transaction here is opened by SpiBegin, which first closes whatever transaction was
// still open: the close is what starts a program, erase or status write the part was sent.
namespace kestravo {

// Where the chipset's LPC bridge sits (bus 0, device 0x1F, function 0) and the two decode
// registers LpcDecodeOpen writes.
inline constexpr uint32_t LPC_IO_DEC_ADDRESS = 0x8000F880;  // 0x80-0x81 selects, 0x82-0x83 enables
inline constexpr uint32_t LPC_GEN1_DEC_ADDRESS = 0x8000F884;
// Selectors 0 (COM 0x3F8, LPT 0x378, floppy 0x3F0) and every fixed-range enable.
inline constexpr uint32_t LPC_DECODE_ALL = 0xFFFF0000;
// Generic range 1 at 0x3320, enabled: it holds the alternative configuration pair.
inline constexpr uint16_t LPC_GEN1_ALT_CONFIG = 0x3321;

// Configuration port pairs and registers.
inline constexpr uint16_t SIO_INDEX = 0x2E;
inline constexpr uint16_t SIO_DATA = 0x2F;
inline constexpr uint16_t SIO_ALT_INDEX = 0x3322;
inline constexpr uint16_t SIO_ALT_DATA = 0x3323;
inline constexpr uint8_t SIO_REG_LDN = 0x07;
inline constexpr uint8_t SIO_REG_ACTIVATE = 0x30;
inline constexpr uint8_t SIO_REG_BASE_HI = 0x60;
inline constexpr uint8_t SIO_REG_BASE_LO = 0x61;
inline constexpr uint8_t SIO_LDN_SPI_BRIDGE = 0x0F;  // the logical device the flash run configures

// The bridge's five registers, at BRIDGE_BASE + n, and the values written to them.
// Registers 0 to 3 are latches that select what register 4 does: with register 3 at
// BRIDGE_REG3_SPI, register 2 at BRIDGE_REG2_SPI and register 0 at BRIDGE_REG0_SPI,
// register 1 chooses between closing the transaction in progress and carrying bytes.
inline constexpr uint16_t BRIDGE_BASE = 0x3F0;
inline constexpr uint8_t BRIDGE_REG_0 = 0;
inline constexpr uint8_t BRIDGE_REG_SELECT = 1;
inline constexpr uint8_t BRIDGE_REG_2 = 2;
inline constexpr uint8_t BRIDGE_REG_3 = 3;
inline constexpr uint8_t BRIDGE_REG_DATA = 4;

inline constexpr uint8_t BRIDGE_REG0_SPI = 0x00;
inline constexpr uint8_t BRIDGE_SELECT_CLOSE = 0xFE;  // BRIDGE_DATA_CLOSE to register 4 closes
inline constexpr uint8_t BRIDGE_SELECT_BYTES = 0xFD;  // register 4 carries opcode, operands, answers
inline constexpr uint8_t BRIDGE_REG2_SPI = 0xFF;
inline constexpr uint8_t BRIDGE_REG3_SPI = 0x0F;
// SpiWriteEnable sets register 3 to this before its status write.
inline constexpr uint8_t BRIDGE_REG3_WRITE_ENABLE = 0xFF;
// Registers 3 and 2 at the end of a command sequence (SpiEnd).
inline constexpr uint8_t BRIDGE_REG_IDLE = 0x00;
inline constexpr uint8_t BRIDGE_DATA_CLOSE = 0x00;

// SPI NOR opcodes.
inline constexpr uint8_t WRSR = 0x01;
inline constexpr uint8_t SPI_PAGE_PROGRAM = 0x02;
inline constexpr uint8_t SPI_READ = 0x03;
inline constexpr uint8_t WRDI = 0x04;
inline constexpr uint8_t RDSR = 0x05;
inline constexpr uint8_t WREN = 0x06;
inline constexpr uint8_t SPI_READ_ID = 0x90;        // maker and device ID
inline constexpr uint8_t SPI_READ_JEDEC_ID = 0x9F;
inline constexpr uint8_t SPI_CHIP_ERASE = 0xC7;

// Status register bits.
inline constexpr uint8_t BUSY = 0x01;  // a program, erase or status write runs
inline constexpr uint8_t WEL = 0x02;   // write enable latch

// Identification answers that decide the path.
inline constexpr uint8_t SPI_MAKER_SST = 0xBF;
inline constexpr uint8_t SPI_DEVICE_SST_512K = 0x48;
inline constexpr uint8_t SPI_JEDEC_DIRECT_MAKER = 0xC2;
inline constexpr uint8_t SPI_JEDEC_DIRECT_TYPE = 0x22;

// How long the status polls wait. WEL is set the moment the part sees WREN's chip select
// released, so the first or second poll shows it; 5 ms is hundreds of polls and only runs
// out when nothing answers. Busy lasts longest for a chip erase: typically 1-1.5 s on the
// 512 Kbit parts on these boards, with datasheet maxima of a few seconds; 20 s covers the
// slowest part with a wide margin and still ends a run against a dead bridge.
inline constexpr uint64_t SPI_WEL_TIMEOUT_US = 5'000;
inline constexpr uint64_t SPI_READY_TIMEOUT_US = 20'000'000;

// Opens the chipset's LPC decoding so that the configuration pairs, the EC and 8042 ports
// and the bridge's registers reach the LPC bus: a 32-bit write of LPC_DECODE_ALL to
// registers 0x80-0x83 and a 16-bit write of LPC_GEN1_ALT_CONFIG to 0x84-0x85 (0x86-0x87,
// the range's mask, keep their value). Nothing is read first or back.
void LpcDecodeOpen(PortIo& io);

// Sets logical device ldn up at BRIDGE_BASE and activates it, through the standard pair
// unless port 0x2E reads 0xFF (then the alternative one). Nothing is read back.
void SpiBridgeConfigure(Hardware& hw, uint8_t ldn);

void BridgeWrite(Hardware& hw, uint8_t reg, uint8_t value);
uint8_t BridgeRead(Hardware& hw, uint8_t reg);

// Closes any transaction in progress and opens one with opcode op. Operand bytes are then
// written to register 4 and answers read from it.
void SpiBegin(Hardware& hw, uint8_t op);
// Opens a WRDI transaction (left open: the next SpiBegin closes it) and clears registers 3
// and 2, ending the command sequence.
void SpiEnd(Hardware& hw);

// Polls RDSR, each poll a fresh transaction, until WEL is set: false if it was not within
// SPI_WEL_TIMEOUT_US.
[[nodiscard]] bool SpiWaitWel(Hardware& hw);
// Polls RDSR until BUSY is clear: 1 when the part is ready, 0 if it was still busy (or
// nothing answered) after SPI_READY_TIMEOUT_US.
[[nodiscard]] bool SpiWaitReady(Hardware& hw);
// A status write of 0x00 (clearing the protection bits), WREN, then SpiWaitWel's result.
[[nodiscard]] bool SpiWriteEnable(Hardware& hw);

// What the flash part answered to its identification.
struct SpiPartId {
  uint8_t maker = 0;   // 0x90's first answer byte
  uint8_t device = 0;  // and its second
  bool jedec_read = false;
  uint8_t jedec[3] = {};  // 0x9F: maker, memory type, capacity
};

// 0x90 at address 0: maker and device bytes. False (nothing read) when WEL timed out.
[[nodiscard]] bool SpiReadMakerDevice(Hardware& hw, uint8_t& maker, uint8_t& device);
// 0x9F: direct_spi_path becomes whether the JEDEC ID begins 0xC2 0x22; jedec, when given,
// gets its three bytes. False (and both untouched) when WEL timed out.
[[nodiscard]] bool SpiReadJedecId(Hardware& hw, bool& direct_spi_path, uint8_t* jedec = nullptr);
// Decides the path: a 0x90 answer of maker 0xBF or device 0x48 keeps direct_spi_path
// false without a JEDEC read; otherwise the JEDEC ID decides. False when a wait timed out.
// part, when given, gets the answers read.
[[nodiscard]] bool SpiIdentify(Hardware& hw, bool& direct_spi_path, SpiPartId* part = nullptr);

// One page-program command of one data byte at hi:addr, waited for. False when a wait
// timed out (the byte may then not be programmed).
[[nodiscard]] bool SpiProgramByte(Hardware& hw, uint8_t hi, uint16_t addr, uint8_t data);
// Opens a read at hi:addr and leaves it open for SpiReadByte.
void SpiReadStart(Hardware& hw, uint8_t hi, uint16_t addr);
uint8_t SpiReadByte(Hardware& hw);
// count bytes of the open read into out, as count SpiReadByte calls read them.
void SpiReadBytes(Hardware& hw, uint8_t* out, uint32_t count);
// 1 if each of the first 64 KB reads 0xFF, each address its own one-byte read; 0 at the
// first byte that does not.
[[nodiscard]] bool SpiBlankCheck(Hardware& hw);

}  // namespace kestravo
