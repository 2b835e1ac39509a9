#include "flash/spi_bridge.h"

#include <array>

#include "common/pci_config.h"
#include "common/status_poll.h"

namespace kestravo {

namespace {

constexpr uint8_t kBridgeBaseHi = BRIDGE_BASE >> 8;
constexpr uint8_t kBridgeBaseLo = BRIDGE_BASE & 0xFF;

constexpr PortWrite BridgeByte(uint8_t reg, uint8_t value) {
  return {static_cast<uint16_t>(BRIDGE_BASE + reg), value};
}

// What opens a transaction: the latches set for SPI, the transaction before closed, then
// the opcode sent.
constexpr std::array<PortWrite, 7> BeginWrites(uint8_t op) {
  return {BridgeByte(BRIDGE_REG_3, BRIDGE_REG3_SPI),       BridgeByte(BRIDGE_REG_2, BRIDGE_REG2_SPI),
          BridgeByte(BRIDGE_REG_0, BRIDGE_REG0_SPI),       BridgeByte(BRIDGE_REG_SELECT, BRIDGE_SELECT_CLOSE),
          BridgeByte(BRIDGE_REG_DATA, BRIDGE_DATA_CLOSE),  BridgeByte(BRIDGE_REG_SELECT, BRIDGE_SELECT_BYTES),
          BridgeByte(BRIDGE_REG_DATA, op)};
}

// The one status poll of the bridge: a fresh RDSR transaction per poll, one status byte
// read, until (status & mask) == wanted or timeout_us has passed since the first poll.
bool SpiPollStatus(Hardware& hw, uint8_t mask, uint8_t wanted, uint64_t timeout_us) {
  static constexpr auto kRequest = BeginWrites(RDSR);
  StatusPoll poll;
  poll.request = kRequest.data();
  poll.request_writes = kRequest.size();
  poll.status_port = BRIDGE_BASE + BRIDGE_REG_DATA;
  poll.mask = mask;
  poll.wanted = wanted;
  poll.timeout_us = timeout_us;
  return hw.io.PollStatus(poll, hw.delay).met;
}

void SendAddress(Hardware& hw, uint8_t hi, uint16_t addr) {
  BridgeWrite(hw, BRIDGE_REG_DATA, hi);
  BridgeWrite(hw, BRIDGE_REG_DATA, static_cast<uint8_t>(addr >> 8));
  BridgeWrite(hw, BRIDGE_REG_DATA, static_cast<uint8_t>(addr & 0xFF));
}

void ConfigWrite(PortIo& io, uint16_t index_port, uint8_t reg, uint8_t value) {
  io.Out8(index_port, reg);
  io.Out8(static_cast<uint16_t>(index_port + 1), value);
}

}  // namespace

void LpcDecodeOpen(PortIo& io) {
  PciWrite32(io, LPC_IO_DEC_ADDRESS, LPC_DECODE_ALL);
  PciWrite16(io, LPC_GEN1_DEC_ADDRESS, LPC_GEN1_ALT_CONFIG);
}

void SpiBridgeConfigure(Hardware& hw, uint8_t ldn) {
  // Nothing answering at 0x2E (all ones) means the chip is strapped to the alternative pair.
  const uint16_t index = hw.io.In8(SIO_INDEX) == 0xFF ? SIO_ALT_INDEX : SIO_INDEX;
  ConfigWrite(hw.io, index, SIO_REG_LDN, ldn);
  hw.io.Out8(index, SIO_REG_LDN);
  ConfigWrite(hw.io, index, SIO_REG_ACTIVATE, 0x01);
  ConfigWrite(hw.io, index, SIO_REG_BASE_HI, kBridgeBaseHi);
  ConfigWrite(hw.io, index, SIO_REG_BASE_LO, kBridgeBaseLo);
}

void BridgeWrite(Hardware& hw, uint8_t reg, uint8_t value) {
  hw.io.Out8(static_cast<uint16_t>(BRIDGE_BASE + reg), value);
}

uint8_t BridgeRead(Hardware& hw, uint8_t reg) {
  return hw.io.In8(static_cast<uint16_t>(BRIDGE_BASE + reg));
}

// BeginWrites' writes, one by one: a loop over the table would make the table on every
// call, and a transaction is opened on every poll and every programmed byte.
void SpiBegin(Hardware& hw, uint8_t op) {
  BridgeWrite(hw, BRIDGE_REG_3, BRIDGE_REG3_SPI);
  BridgeWrite(hw, BRIDGE_REG_2, BRIDGE_REG2_SPI);
  BridgeWrite(hw, BRIDGE_REG_0, BRIDGE_REG0_SPI);
  BridgeWrite(hw, BRIDGE_REG_SELECT, BRIDGE_SELECT_CLOSE);
  BridgeWrite(hw, BRIDGE_REG_DATA, BRIDGE_DATA_CLOSE);
  BridgeWrite(hw, BRIDGE_REG_SELECT, BRIDGE_SELECT_BYTES);
  BridgeWrite(hw, BRIDGE_REG_DATA, op);
}

void SpiEnd(Hardware& hw) {
  SpiBegin(hw, WRDI);
  BridgeWrite(hw, BRIDGE_REG_3, BRIDGE_REG_IDLE);
  BridgeWrite(hw, BRIDGE_REG_2, BRIDGE_REG_IDLE);
}

bool SpiWaitWel(Hardware& hw) { return SpiPollStatus(hw, WEL, WEL, SPI_WEL_TIMEOUT_US); }

bool SpiWaitReady(Hardware& hw) { return SpiPollStatus(hw, BUSY, 0, SPI_READY_TIMEOUT_US); }

bool SpiWriteEnable(Hardware& hw) {
  BridgeWrite(hw, BRIDGE_REG_3, BRIDGE_REG3_WRITE_ENABLE);
  BridgeWrite(hw, BRIDGE_REG_2, BRIDGE_REG2_SPI);
  BridgeWrite(hw, BRIDGE_REG_0, BRIDGE_REG0_SPI);
  SpiBegin(hw, WRSR);
  BridgeWrite(hw, BRIDGE_REG_DATA, 0x00);  // new status: no block protected
  SpiBegin(hw, WREN);                      // its close also starts the status write
  return SpiWaitWel(hw);
}

bool SpiReadMakerDevice(Hardware& hw, uint8_t& maker, uint8_t& device) {
  if (!SpiWriteEnable(hw)) return false;
  SpiBegin(hw, SPI_READ_ID);
  SendAddress(hw, 0x00, 0x0000);
  maker = BridgeRead(hw, BRIDGE_REG_DATA);
  device = BridgeRead(hw, BRIDGE_REG_DATA);
  SpiEnd(hw);
  return true;
}

bool SpiReadJedecId(Hardware& hw, bool& direct_spi_path, uint8_t* jedec) {
  if (!SpiWriteEnable(hw)) return false;
  SpiBegin(hw, SPI_READ_JEDEC_ID);
  const uint8_t b1 = BridgeRead(hw, BRIDGE_REG_DATA);
  const uint8_t b2 = BridgeRead(hw, BRIDGE_REG_DATA);
  const uint8_t b3 = BridgeRead(hw, BRIDGE_REG_DATA);  // the capacity does not decide the path
  SpiEnd(hw);
  direct_spi_path = b1 == SPI_JEDEC_DIRECT_MAKER && b2 == SPI_JEDEC_DIRECT_TYPE;
  if (jedec != nullptr) {
    jedec[0] = b1;
    jedec[1] = b2;
    jedec[2] = b3;
  }
  return true;
}

bool SpiIdentify(Hardware& hw, bool& direct_spi_path, SpiPartId* part) {
  SpiPartId read;
  if (!SpiReadMakerDevice(hw, read.maker, read.device)) return false;
  if (part != nullptr) *part = read;
  // An SST part (or anything answering like its 512 Kbit device) is left to the EC.
  if (read.maker == SPI_MAKER_SST || read.device == SPI_DEVICE_SST_512K) return true;
  if (!SpiReadJedecId(hw, direct_spi_path, read.jedec)) return false;
  read.jedec_read = true;
  if (part != nullptr) *part = read;
  return true;
}

bool SpiProgramByte(Hardware& hw, uint8_t hi, uint16_t addr, uint8_t data) {
  if (!SpiWriteEnable(hw)) return false;
  SpiBegin(hw, SPI_PAGE_PROGRAM);
  SendAddress(hw, hi, addr);
  BridgeWrite(hw, BRIDGE_REG_DATA, data);
  // The first RDSR closes the program transaction, which starts the programming.
  if (!SpiWaitReady(hw)) return false;
  SpiEnd(hw);
  return true;
}

void SpiReadStart(Hardware& hw, uint8_t hi, uint16_t addr) {
  SpiBegin(hw, SPI_READ);
  SendAddress(hw, hi, addr);
}

uint8_t SpiReadByte(Hardware& hw) { return BridgeRead(hw, BRIDGE_REG_DATA); }

void SpiReadBytes(Hardware& hw, uint8_t* out, uint32_t count) {
  hw.io.In8Repeated(BRIDGE_BASE + BRIDGE_REG_DATA, out, count);
}

bool SpiBlankCheck(Hardware& hw) {
  for (uint32_t a = 0; a <= 0xFFFF; ++a) {
    SpiReadStart(hw, 0x00, static_cast<uint16_t>(a));
    if (SpiReadByte(hw) != 0xFF) return false;
  }
  return true;
}

}  // namespace kestravo
