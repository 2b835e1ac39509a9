// The program's side of the SPI bridge against a fresh notebook: the port sequences of each
// operation, what the flash part and its cells end up as, and the time bounds of the polls.
#include "flash/spi_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim_services.h"
#include "sim/notebook.h"
#include "sim/spi_flash_part.h"
#include "sim/super_io.h"
#include "tests/support/recording_port_io.h"

namespace {

using namespace kestravo;
using test_support::Out8At;
using test_support::PortAccess;

sim::Profile FlashProfile(const std::string& ids) {
  sim::Profile profile;
  const bool known = sim::ApplyFlashPreset(profile.flash, ids) ||
                     sim::ParseFlashIds(profile.flash, ids);
  EXPECT_TRUE(known) << ids;
  return profile;
}

// A PortIo that passes everything on but answers reads of one port with a fixed byte: a
// bridge whose data register is stuck.
class StuckPort : public PortIo {
 public:
  StuckPort(PortIo& inner, uint16_t port, uint8_t value)
      : inner_(inner), port_(port), value_(value) {}
  uint8_t In8(uint16_t port) override {
    const uint8_t v = inner_.In8(port);
    return port == port_ ? value_ : v;
  }
  uint16_t In16(uint16_t port) override { return inner_.In16(port); }
  uint32_t In32(uint16_t port) override { return inner_.In32(port); }
  void Out8(uint16_t port, uint8_t value) override { inner_.Out8(port, value); }
  void Out16(uint16_t port, uint16_t value) override { inner_.Out16(port, value); }
  void Out32(uint16_t port, uint32_t value) override { inner_.Out32(port, value); }

 private:
  PortIo& inner_;
  uint16_t port_;
  uint8_t value_;
};

// A fresh notebook seen through recorded ports (hw) and, for the long polls, unrecorded
// ones (raw).
struct Bench {
  explicit Bench(const sim::Profile& profile = {})
      : nb(profile), io(nb.Io()), delay(nb), part(nb.FlashPart()) {}
  explicit Bench(const std::string& ids) : Bench(FlashProfile(ids)) {}

  // What a run does before it touches the bridge.
  void Open() {
    LpcDecodeOpen(io);
    SpiBridgeConfigure(hw, SIO_LDN_SPI_BRIDGE);
  }
  uint64_t Now() { return nb.Clock().NowUs(); }

  sim::Notebook nb;
  test_support::RecordingPortIo io;
  platform::SimDelay delay;
  Hardware hw{io, delay};
  Hardware raw{nb.Io(), delay};
  sim::SpiFlashPart& part;
};

// The opcodes sent: each write to register 4 that follows the byte selection in register 1.
std::vector<uint8_t> Opcodes(const std::vector<PortAccess>& log) {
  std::vector<uint8_t> opcodes;
  bool next_is_opcode = false;
  for (const PortAccess& a : log) {
    if (!a.write) continue;
    if (a.port == BRIDGE_BASE + BRIDGE_REG_SELECT) {
      next_is_opcode = a.value == BRIDGE_SELECT_BYTES;
    } else if (a.port == BRIDGE_BASE + BRIDGE_REG_DATA && next_is_opcode) {
      opcodes.push_back(static_cast<uint8_t>(a.value));
      next_is_opcode = false;
    }
  }
  return opcodes;
}

// The same with runs of RDSR polls shown once.
std::vector<uint8_t> Commands(const std::vector<PortAccess>& log) {
  std::vector<uint8_t> commands;
  for (uint8_t op : Opcodes(log))
    if (commands.empty() || op != RDSR || commands.back() != RDSR) commands.push_back(op);
  return commands;
}

// The bytes written to register 4 after the first opcode op, up to the next register 1 write.
std::vector<uint8_t> OperandsOf(const std::vector<PortAccess>& log, uint8_t op) {
  std::vector<uint8_t> bytes;
  bool next_is_opcode = false;
  bool inside = false;
  for (const PortAccess& a : log) {
    if (!a.write) continue;
    if (a.port == BRIDGE_BASE + BRIDGE_REG_SELECT) {
      if (inside) return bytes;
      next_is_opcode = a.value == BRIDGE_SELECT_BYTES;
    } else if (a.port == BRIDGE_BASE + BRIDGE_REG_DATA) {
      if (inside) bytes.push_back(static_cast<uint8_t>(a.value));
      else if (next_is_opcode && a.value == op) inside = true;
      next_is_opcode = false;
    }
  }
  return bytes;
}

TEST(SpiBridge, ConfigureUsesTheAlternativePairOnlyWhenPort2EReadsFF) {
  for (bool alt : {false, true}) {
    SCOPED_TRACE(alt ? "alternative" : "standard");
    sim::Profile profile;
    profile.superio_alt = alt;
    Bench b(profile);
    LpcDecodeOpen(b.io);
    b.io.Clear();
    SpiBridgeConfigure(b.hw, 0x0F);

    const uint16_t index = alt ? 0x3322 : 0x2E;
    const auto data = static_cast<uint16_t>(index + 1);
    // The standard pair's index latch powers on 0x00, which keeps the standard pair.
    EXPECT_EQ(b.io.Log().front(), (PortAccess{false, 1, 0x2E, alt ? 0xFFu : 0x00u}));
    EXPECT_EQ(b.io.Writes(),
              (std::vector<PortAccess>{Out8At(index, 0x07), Out8At(data, 0x0F),
                                       Out8At(index, 0x07), Out8At(index, 0x30),
                                       Out8At(data, 0x01), Out8At(index, 0x60),
                                       Out8At(data, 0x03), Out8At(index, 0x61),
                                       Out8At(data, 0xF0)}));
    const sim::SuperIo& chip = b.nb.SuperIoChip();
    EXPECT_EQ(chip.Ldn(), 0x0F);
    EXPECT_TRUE(chip.Active(0x0F));
    EXPECT_EQ(chip.Base(0x0F), 0x3F0);
    EXPECT_EQ(chip.BridgeMappedAt(), 0x3F0);
  }
}

// Only all ones at 0x2E means nothing answers there: any other byte, those nearest 0xFF
// included, keeps the standard pair.
TEST(SpiBridge, ConfigureTakesTheAlternativePairForFFAlone) {
  struct Case {
    uint8_t port_2e;
    uint16_t index;
  };
  const Case cases[] = {{0xFF, 0x3322}, {0xFE, 0x2E}, {0xFD, 0x2E}, {0x7F, 0x2E}, {0x00, 0x2E}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.port_2e));
    sim::Notebook nb{sim::Profile{}};
    StuckPort answer(nb.Io(), SIO_INDEX, c.port_2e);
    test_support::RecordingPortIo io(answer);
    platform::SimDelay delay(nb);
    Hardware hw{io, delay};
    SpiBridgeConfigure(hw, 0x0F);
    const std::vector<PortAccess> writes = io.Writes();
    ASSERT_EQ(writes.size(), 9u);
    for (const PortAccess& w : writes) {
      EXPECT_TRUE(w.port == c.index || w.port == c.index + 1u) << w.port;
    }
  }
}

TEST(SpiBridge, BeginAndEndWriteTheRegisterSequenceAndEndLeavesWrdiToBeClosed) {
  Bench b("generic");
  b.Open();
  b.io.Clear();
  SpiBegin(b.hw, WREN);
  EXPECT_EQ(b.io.Writes(),
            (std::vector<PortAccess>{Out8At(0x3F3, 0x0F), Out8At(0x3F2, 0xFF),
                                     Out8At(0x3F0, 0x00), Out8At(0x3F1, 0xFE),
                                     Out8At(0x3F4, 0x00), Out8At(0x3F1, 0xFD),
                                     Out8At(0x3F4, 0x06)}));
  EXPECT_FALSE(b.part.WriteEnabled()) << "WREN acts when its transaction is closed";
  b.io.Clear();
  SpiEnd(b.hw);  // closes the WREN, opens a WRDI
  EXPECT_EQ(b.io.Writes(),
            (std::vector<PortAccess>{Out8At(0x3F3, 0x0F), Out8At(0x3F2, 0xFF),
                                     Out8At(0x3F0, 0x00), Out8At(0x3F1, 0xFE),
                                     Out8At(0x3F4, 0x00), Out8At(0x3F1, 0xFD),
                                     Out8At(0x3F4, 0x04), Out8At(0x3F3, 0x00),
                                     Out8At(0x3F2, 0x00)}));
  EXPECT_TRUE(b.part.WriteEnabled());
  EXPECT_TRUE(b.part.Selected());
  SpiBegin(b.hw, RDSR);
  EXPECT_FALSE(b.part.WriteEnabled());
  EXPECT_EQ(SpiReadByte(b.hw), 0x00);
}

TEST(SpiBridge, IdentificationDecidesThePathFromTheIdAnswers) {
  struct Case {
    std::string ids;
    bool direct;
    bool jedec_read;
  };
  const Case cases[] = {
      {"sst", false, false},             // BF 48
      {"BF:12:C2:22:10", false, false},  // maker BF, any device
      {"C2:48:C2:22:10", false, false},  // device 48, any maker
      {"direct", true, true},            // C2 05 / C2 22 10
      {"C2:05:C2:22:7E", true, true},    // any third JEDEC byte
      {"C2:05:C2:20:10", false, true},
      {"C8:05:C8:22:10", false, true},
      {"generic", false, true},
      {"FF:FF:FF:FF:FF", false, true},   // nothing useful: the EC path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    Bench b(c.ids);
    b.Open();
    b.io.Clear();
    bool direct = false;
    ASSERT_TRUE(SpiIdentify(b.hw, direct));
    EXPECT_EQ(direct, c.direct);
    // Each ID read is preceded by a status write of 0x00 and WREN, also on the EC path.
    std::vector<uint8_t> expected = {WRSR, WREN, RDSR, SPI_READ_ID, WRDI};
    if (c.jedec_read) {
      for (uint8_t op : {WRSR, WREN, RDSR, SPI_READ_JEDEC_ID, WRDI}) expected.push_back(op);
    }
    EXPECT_EQ(Commands(b.io.Log()), expected);
    EXPECT_EQ(OperandsOf(b.io.Log(), WRSR), std::vector<uint8_t>{0x00});
    EXPECT_EQ(OperandsOf(b.io.Log(), SPI_READ_ID), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
  }
}

TEST(SpiBridge, ProgramByteSendsHighMiddleLowThenDataAndWaitsOutTheBusyPart) {
  Bench b("direct");
  b.Open();
  b.nb.Flash().Write(0x1234, 0xF7);
  b.io.Clear();
  const uint64_t start = b.Now();
  ASSERT_TRUE(SpiProgramByte(b.hw, 0x00, 0x1234, 0x5A));

  EXPECT_EQ(OperandsOf(b.io.Log(), SPI_PAGE_PROGRAM),
            (std::vector<uint8_t>{0x00, 0x12, 0x34, 0x5A}));
  EXPECT_EQ(Commands(b.io.Log()),
            (std::vector<uint8_t>{WRSR, WREN, RDSR, SPI_PAGE_PROGRAM, RDSR, WRDI}));
  EXPECT_EQ(b.nb.Flash().Read(0x1234), 0xF7 & 0x5A);
  EXPECT_EQ(b.nb.Flash().Read(0x1233), 0xFF);
  EXPECT_EQ(b.nb.Flash().Read(0x1235), 0xFF);
  EXPECT_FALSE(b.part.WriteEnabled());
  EXPECT_FALSE(b.part.Busy());

  // The part's 10 us byte program shows as polls that read BUSY before one that does not.
  std::vector<uint8_t> statuses;
  bool after_program = false;
  const auto& log = b.io.Log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == Out8At(0x3F4, SPI_PAGE_PROGRAM)) after_program = true;
    if (after_program && !log[i].write && log[i].port == 0x3F4)
      statuses.push_back(static_cast<uint8_t>(log[i].value));
  }
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front() & BUSY, BUSY);
  EXPECT_EQ(statuses.back() & BUSY, 0);
  EXPECT_GE(b.Now() - start, b.part.Times().byte_program_us);
}

TEST(SpiBridge, ProgramWithoutWriteEnableIsIgnoredByThePart) {
  Bench b("direct");
  b.Open();
  SpiBegin(b.hw, SPI_PAGE_PROGRAM);
  for (uint8_t x : {uint8_t{0x00}, uint8_t{0x12}, uint8_t{0x34}, uint8_t{0x00}}) BridgeWrite(b.hw, BRIDGE_REG_DATA, x);
  ASSERT_TRUE(SpiWaitReady(b.hw));
  SpiEnd(b.hw);
  EXPECT_EQ(b.nb.Flash().Read(0x1234), 0xFF);
}

TEST(SpiBridge, ChipEraseBusyTimeIsWaitedOutWithinTheReadyBound) {
  for (const char* preset : {"generic", "direct"}) {
    SCOPED_TRACE(preset);
    Bench b(preset);
    b.Open();
    for (uint32_t a = 0; a < sim::FlashStorage::kSize; ++a) b.nb.Flash().Write(a, 0xA5);
    ASSERT_TRUE(SpiWriteEnable(b.raw));
    SpiBegin(b.raw, SPI_CHIP_ERASE);
    const uint64_t start = b.Now();
    SpiEnd(b.raw);  // its close starts the erase
    ASSERT_TRUE(SpiWaitReady(b.raw));
    const uint64_t waited = b.Now() - start;
    EXPECT_GE(waited, b.part.Times().chip_erase_us);
    EXPECT_LT(waited, b.part.Times().chip_erase_us + 100);
    EXPECT_EQ(b.nb.Flash().Read(0x0000), 0xFF);
    EXPECT_EQ(b.nb.Flash().Read(0xFFFF), 0xFF);
  }
}

TEST(SpiBridge, BlankCheckReadsEachAddressAsItsOwnCommandUntilTheFirstUnerasedByte) {
  struct Case {
    const char* name;
    int unerased;  // address holding 0x7E, or -1
    bool blank;
    size_t reads;
  };
  const Case cases[] = {
      {"erased", -1, true, 65536},
      {"last byte not erased", 0xFFFF, false, 65536},
      {"first byte not erased", 0x0000, false, 1},
      {"a middle byte", 0x8000, false, 0x8001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b("direct");
    b.Open();
    if (c.unerased >= 0) b.nb.Flash().Write(static_cast<uint32_t>(c.unerased), 0x7E);
    b.io.Clear();
    EXPECT_EQ(SpiBlankCheck(b.hw), c.blank);
    const std::vector<uint8_t> opcodes = Opcodes(b.io.Log());
    EXPECT_EQ(opcodes.size(), c.reads);
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), SPI_READ),
              static_cast<std::ptrdiff_t>(c.reads));
    EXPECT_EQ(b.io.Reads(0x3F4), c.reads);
    // The last read went to the address that decided.
    const uint32_t last = c.unerased >= 0 ? static_cast<uint32_t>(c.unerased) : 0xFFFF;
    EXPECT_EQ(OperandsOf(std::vector<PortAccess>(b.io.Log().end() - 11, b.io.Log().end()),
                         SPI_READ),
              (std::vector<uint8_t>{0x00, static_cast<uint8_t>(last >> 8),
                                    static_cast<uint8_t>(last)}));
  }
}

TEST(SpiBridge, ReadStartLeavesTheReadOpenForSequentialBytes) {
  Bench b("direct");
  b.Open();
  for (uint32_t a = 0; a < 4; ++a) b.nb.Flash().Write(0xFFFE + a, static_cast<uint8_t>(0x31 + a));
  SpiReadStart(b.hw, 0x00, 0xFFFE);
  EXPECT_EQ(SpiReadByte(b.hw), 0x31);
  EXPECT_EQ(SpiReadByte(b.hw), 0x32);
  EXPECT_EQ(SpiReadByte(b.hw), 0x33) << "the read wraps to address 0";
  EXPECT_TRUE(b.part.Selected());

  // A run of bytes is a read of register 4 for each, and nothing else.
  b.io.Clear();
  uint8_t bytes[3] = {};
  SpiReadBytes(b.hw, bytes, 3);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3),
            (std::vector<uint8_t>{0x34, b.nb.Flash().Read(2), b.nb.Flash().Read(3)}));
  ASSERT_EQ(b.io.Log().size(), 3u);
  for (const PortAccess& access : b.io.Log()) {
    EXPECT_FALSE(access.write);
    EXPECT_EQ(access.port, BRIDGE_BASE + BRIDGE_REG_DATA);
  }
}

TEST(SpiBridge, WithoutLpcDecodeOpenTheBridgeIsOutOfReach) {
  Bench b("direct");
  SpiBridgeConfigure(b.hw, SIO_LDN_SPI_BRIDGE);
  // 0x2E is not decoded, so it reads 0xFF and the undecoded alternative pair is chosen.
  EXPECT_EQ(b.io.Log().front(), (PortAccess{false, 1, 0x2E, 0xFF}));
  EXPECT_EQ(b.io.WritesTo(0x3322), 5u);
  EXPECT_EQ(b.io.WritesTo(0x3323), 4u);
  EXPECT_EQ(b.nb.SuperIoChip().Ldn(), 0x00);
  EXPECT_FALSE(b.nb.SuperIoChip().Active(0x0F));
  EXPECT_EQ(b.nb.SuperIoChip().BridgeMappedAt(), 0);

  // Register 4 reads all ones: a part that looks write-enabled, all-0xFF IDs (the EC path)
  // and forever busy.
  bool direct = true;
  ASSERT_TRUE(SpiIdentify(b.hw, direct));
  EXPECT_FALSE(direct);
  const uint64_t start = b.Now();
  EXPECT_FALSE(SpiProgramByte(b.raw, 0x00, 0x1234, 0x00));
  const uint64_t waited = b.Now() - start;
  EXPECT_GE(waited, SPI_READY_TIMEOUT_US);
  EXPECT_LT(waited, SPI_READY_TIMEOUT_US + 1'000);
  EXPECT_EQ(b.nb.Flash().Read(0x1234), 0xFF);
  EXPECT_FALSE(b.part.Selected());
  EXPECT_FALSE(b.part.WriteEnabled());
}

TEST(SpiBridge, WelThatNeverSetsRunsOutAfterItsTimeAndStopsTheCommand) {
  Bench b("direct");
  b.Open();
  StuckPort zero(b.io, 0x3F4, 0x00);
  Hardware hw{zero, b.delay};

  uint64_t start = b.Now();
  EXPECT_FALSE(SpiWriteEnable(hw));
  const uint64_t waited = b.Now() - start;
  EXPECT_GE(waited, SPI_WEL_TIMEOUT_US);
  EXPECT_LT(waited, SPI_WEL_TIMEOUT_US + 100);

  b.io.Clear();
  bool direct = false;
  EXPECT_FALSE(SpiIdentify(hw, direct));
  EXPECT_FALSE(direct);
  EXPECT_EQ(Commands(b.io.Log()), (std::vector<uint8_t>{WRSR, WREN, RDSR}))
      << "no ID command after the time-out";
  b.io.Clear();
  EXPECT_FALSE(SpiProgramByte(hw, 0x00, 0x1234, 0x00));
  const std::vector<uint8_t> opcodes = Opcodes(b.io.Log());
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), SPI_PAGE_PROGRAM), 0);
  EXPECT_EQ(b.nb.Flash().Read(0x1234), 0xFF);
}

}  // namespace
