// The SPI NOR part as its masters drive it: chip select, bytes clocked, chip select
// released. These tests hold the part's datasheet behaviour: status and WEL, what programming
// and erasing do to the cells, busy periods in virtual time, protection, AAI, the faults.
#include "sim/spi_flash_part.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/notebook.h"
#include "sim/profile.h"
#include "tests/support/legacy_usb_off.h"

namespace {

using Part = sim::SpiFlashPart;

// A profile whose flash part is a preset ("sst", "generic", "direct") or raw IDs.
sim::Profile PresetProfile(const std::string& ids) {
  sim::Profile profile;
  const bool known = sim::ApplyFlashPreset(profile.flash, ids) ||
                     sim::ParseFlashIds(profile.flash, ids);
  EXPECT_TRUE(known) << ids;
  return profile;
}

// A fresh notebook whose flash cells hold a pattern that is neither blank nor zero. The
// firmware's legacy-USB SMIs, which would hold the clock at their handlers, are off.
struct Bench {
  explicit Bench(const sim::Profile& profile) : nb(profile), part(nb.FlashPart()) {
    test_support::SwitchOffLegacyUsb(nb);
    for (uint32_t a = 0; a < sim::FlashStorage::kSize; ++a)
      nb.Flash().Write(a, static_cast<uint8_t>(0x5A ^ (a * 7)));
  }
  explicit Bench(const std::string& preset) : Bench(PresetProfile(preset)) {}

  // One transaction: the bytes sent, then `answers` bytes clocked in with 0x00.
  std::vector<uint8_t> Command(std::initializer_list<uint8_t> bytes, size_t answers = 0) {
    part.Select();
    for (uint8_t b : bytes) part.Transfer(b);
    std::vector<uint8_t> in;
    for (size_t i = 0; i < answers; ++i) in.push_back(part.Transfer(0x00));
    part.Deselect();
    return in;
  }
  uint8_t Status() { return Command({Part::RDSR}, 1)[0]; }
  void WaitReady() {
    while (part.Busy()) nb.Clock().Advance(1);
  }
  void Unprotect() {
    Command({Part::WREN});
    Command({Part::WRSR, 0x00});
    WaitReady();
  }
  uint8_t Cell(uint32_t a) { return nb.Flash().Read(a); }
  uint64_t Now() { return nb.Clock().NowUs(); }

  sim::Notebook nb;
  Part& part;
};

TEST(SpiFlashPart, PowerOnStatusAndIdentificationFollowThePreset) {
  struct Case {
    std::string ids;  // a preset name or raw M:D:J1:J2:J3
    uint8_t status;
    uint8_t maker, device;
    std::vector<uint8_t> jedec;  // what 0x9F answers
    std::vector<uint8_t> res;    // what 0xAB 00 00 00 answers
  };
  // The SST25VF512A has no JEDEC ID and answers 0xAB as it answers 0x90; the others give
  // their device byte to 0xAB after three dummy bytes.
  const Case cases[] = {
      {"sst", 0x0C, 0xBF, 0x48, {0xFF, 0xFF, 0xFF}, {0xBF, 0x48}},
      {"generic", 0x00, 0xEF, 0x05, {0xEF, 0x30, 0x10}, {0x05, 0x05}},
      {"direct", 0x00, 0xC2, 0x05, {0xC2, 0x22, 0x10}, {0x05, 0x05}},
      {"12:34:56:78:9A", 0x00, 0x12, 0x34, {0x56, 0x78, 0x9A}, {0x34, 0x34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    Bench b(c.ids);
    EXPECT_EQ(b.Status(), c.status);
    EXPECT_EQ(b.Command({Part::REMS, 0x00, 0x00, 0x00}, 4),
              (std::vector<uint8_t>{c.maker, c.device, c.maker, c.device}));
    EXPECT_EQ(b.Command({Part::REMS, 0x00, 0x00, 0x01}, 2),
              (std::vector<uint8_t>{c.device, c.maker}));
    EXPECT_EQ(b.Command({Part::RDID}, 3), c.jedec);
    EXPECT_EQ(b.Command({Part::RES, 0x00, 0x00, 0x00}, 2), c.res);
  }
}

TEST(SpiFlashPart, ReadRunsOnAndWrapsAtTheTopOfThePart) {
  Bench b("generic");
  EXPECT_EQ(b.Command({Part::READ, 0x00, 0xFF, 0xFE}, 4),
            (std::vector<uint8_t>{b.Cell(0xFFFE), b.Cell(0xFFFF), b.Cell(0), b.Cell(1)}));
  // Address bits above 64 KiB are not decoded.
  EXPECT_EQ(b.Command({Part::READ, 0x07, 0x12, 0x34}, 1)[0], b.Cell(0x1234));
}

TEST(SpiFlashPart, WriteCommandsNeedWelWhichSetsOnReleaseAndEachConsumes) {
  Bench b("direct");
  const uint8_t before = b.Cell(0x1234);
  b.Command({Part::PP, 0x00, 0x12, 0x34, 0x00});
  EXPECT_EQ(b.Cell(0x1234), before) << "a program without WREN must do nothing";
  b.Command({Part::SE, 0x00, 0x10, 0x00});
  EXPECT_EQ(b.Cell(0x1000), static_cast<uint8_t>(0x5A ^ (0x1000 * 7)));
  b.Command({Part::WRSR, 0x0C});
  EXPECT_EQ(b.Status(), 0x00);

  // WREN takes effect when chip select goes high.
  b.part.Select();
  b.part.Transfer(Part::WREN);
  EXPECT_FALSE(b.part.WriteEnabled());
  b.part.Deselect();
  EXPECT_TRUE(b.part.WriteEnabled());
  EXPECT_EQ(b.Status(), Part::STATUS_WEL);
  b.Command({Part::WRDI});
  EXPECT_EQ(b.Status(), 0x00);

  b.Command({Part::WREN});
  b.Command({Part::PP, 0x00, 0x12, 0x34, 0x00});
  EXPECT_EQ(b.Cell(0x1234), 0x00);
  EXPECT_TRUE(b.part.WriteEnabled()) << "WEL stays set while the program runs";
  b.WaitReady();
  EXPECT_FALSE(b.part.WriteEnabled());
  b.Command({Part::PP, 0x00, 0x12, 0x35, 0x00});
  EXPECT_NE(b.Cell(0x1235), 0x00) << "WEL was used up by the first program";
}

TEST(SpiFlashPart, SelectingAnOpenTransactionEndsItFirst) {
  // The bridge leaves its last command open; the EC then selects the part for its own.
  Bench b("generic");
  b.part.Select();
  b.part.Transfer(Part::WREN);
  b.part.Select();
  EXPECT_TRUE(b.part.WriteEnabled()) << "the WREN ended by the second select took effect";
  b.part.Transfer(Part::RDSR);
  EXPECT_EQ(b.part.Transfer(0x00), Part::STATUS_WEL);
  b.part.Deselect();
}

TEST(SpiFlashPart, ProgrammingOnlyClearsBitsAndErasingSetsThemAgain) {
  Bench b("generic");
  auto program = [&](uint32_t a, uint8_t v) {
    b.Command({Part::WREN});
    b.Command({Part::PP, 0x00, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), v});
    b.WaitReady();
  };
  b.nb.Flash().Write(0x0100, 0xF0);
  program(0x0100, 0x3C);
  EXPECT_EQ(b.Cell(0x0100), 0x30);
  program(0x0100, 0xFF);
  EXPECT_EQ(b.Cell(0x0100), 0x30) << "a 1 cannot be programmed back";

  // A 4 KiB sector erase touches its sector only.
  b.Command({Part::WREN});
  b.Command({Part::SE, 0x00, 0x12, 0x34});
  b.WaitReady();
  for (uint32_t a = 0x1000; a < 0x2000; ++a) ASSERT_EQ(b.Cell(a), 0xFF) << a;
  EXPECT_EQ(b.Cell(0x0FFF), static_cast<uint8_t>(0x5A ^ (0x0FFF * 7)));
  EXPECT_EQ(b.Cell(0x2000), static_cast<uint8_t>(0x5A ^ (0x2000 * 7)));
  EXPECT_EQ(b.Cell(0x0100), 0x30);

  for (uint8_t opcode : {Part::BE, Part::CE, Part::CE_60}) {
    SCOPED_TRACE(opcode);
    b.nb.Flash().Write(0x0000, 0x12);
    b.nb.Flash().Write(0xFFFF, 0x34);
    b.Command({Part::WREN});
    if (opcode == Part::BE) b.Command({opcode, 0x00, 0x00, 0x00});
    else b.Command({opcode});
    b.WaitReady();
    EXPECT_EQ(b.Cell(0x0000), 0xFF);
    EXPECT_EQ(b.Cell(0xFFFF), 0xFF);
  }
}

TEST(SpiFlashPart, PageProgramWrapsInsideItsPageAndKeepsTheLast256Bytes) {
  Bench b("generic");
  b.Command({Part::WREN});
  b.Command({Part::PP, 0x00, 0x12, 0xFE, 0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(b.Cell(0x12FE), 0x11 & static_cast<uint8_t>(0x5A ^ (0x12FE * 7)));
  EXPECT_EQ(b.Cell(0x12FF), 0x22 & static_cast<uint8_t>(0x5A ^ (0x12FF * 7)));
  EXPECT_EQ(b.Cell(0x1200), 0x33 & static_cast<uint8_t>(0x5A ^ (0x1200 * 7)));
  EXPECT_EQ(b.Cell(0x1201), 0x44 & static_cast<uint8_t>(0x5A ^ (0x1201 * 7)));
  EXPECT_EQ(b.Cell(0x1300), static_cast<uint8_t>(0x5A ^ (0x1300 * 7)));
  b.WaitReady();

  // 258 bytes from offset 0 of an erased page: the first two are overwritten by the last two.
  b.Command({Part::WREN});
  b.Command({Part::SE, 0x00, 0x20, 0x00});
  b.WaitReady();
  b.Command({Part::WREN});
  b.part.Select();
  for (uint8_t x : {Part::PP, uint8_t{0x00}, uint8_t{0x20}, uint8_t{0x00}}) b.part.Transfer(x);
  for (int i = 0; i < 258; ++i) b.part.Transfer(static_cast<uint8_t>(i < 256 ? 0x0F : 0xF0));
  b.part.Deselect();
  EXPECT_EQ(b.Cell(0x2000), 0xF0);
  EXPECT_EQ(b.Cell(0x2001), 0xF0);
  EXPECT_EQ(b.Cell(0x2002), 0x0F);
  EXPECT_EQ(b.Cell(0x20FF), 0x0F);
  EXPECT_EQ(b.Cell(0x2100), 0xFF);
}

// Program, erase and (on the Winbond and Macronix parts) status write: BUSY and WEL read
// set for the operation's time, and only RDSR is answered meanwhile.
TEST(SpiFlashPart, BusyTimesFollowThePartAndOnlyRdsrIsAnsweredMeanwhile) {
  struct Case {
    std::string preset;
    std::vector<uint8_t> command;
    uint64_t busy_us;
  };
  const std::vector<Case> cases = {
      {"sst", {Part::PP, 0x00, 0x10, 0x00, 0x00}, 20},
      {"sst", {Part::SE, 0x00, 0x10, 0x00}, 25'000},
      {"sst", {Part::BE32, 0x00, 0x80, 0x00}, 25'000},
      {"sst", {Part::CE_60}, 100'000},
      {"generic", {Part::PP, 0x00, 0x10, 0x00, 0x00}, 800},
      {"generic", {Part::BE, 0x00, 0x00, 0x00}, 400'000},
      {"generic", {Part::CE_60}, 1'000'000},
      {"generic", {Part::WRSR, 0x00}, 10'000},
      {"direct", {Part::PP, 0x00, 0x10, 0x00, 0x00}, 10},
      {"direct", {Part::BE, 0x00, 0x00, 0x00}, 700'000},
      {"direct", {Part::CE}, 1'500'000},
      {"direct", {Part::WRSR, 0x00}, 5'000},
      {"00:11:22:33:44", {Part::BE, 0x00, 0x00, 0x00}, 400'000},
      {"00:11:22:33:44", {Part::WRSR, 0x00}, 10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset + " opcode " + std::to_string(c.command[0]));
    Bench b(c.preset);
    b.Unprotect();
    b.Command({Part::WREN});
    b.part.Select();
    for (uint8_t x : c.command) b.part.Transfer(x);
    b.part.Deselect();
    const uint64_t start = b.Now();
    EXPECT_TRUE(b.part.Busy());
    EXPECT_EQ(b.Status(), Part::STATUS_BUSY | Part::STATUS_WEL);
    // Busy, the part ignores everything else: a read gives nothing, WREN is lost.
    EXPECT_EQ(b.Command({Part::READ, 0x00, 0x00, 0x00}, 1)[0], 0xFF);
    b.Command({Part::WREN});
    b.Command({Part::WRDI});
    b.nb.Clock().Advance(start + c.busy_us - 1 - b.Now());
    EXPECT_TRUE(b.part.Busy());
    EXPECT_EQ(b.Status(), Part::STATUS_BUSY | Part::STATUS_WEL) << "WRDI was ignored too";
    b.nb.Clock().Advance(1);
    EXPECT_FALSE(b.part.Busy());
    EXPECT_EQ(b.Status(), 0x00) << "WEL clears as the operation ends";
  }
}

// The SST part writes its status register at once; WREN or EWSR just before enables it.
TEST(SpiFlashPart, SstStatusWriteHasNoBusyTimeAndEwsrEnablesItForTheNextInstructionOnly) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> enable;  // transactions before WRSR 0x00
    uint8_t status;                            // after it
  };
  const std::vector<Case> cases = {
      {"WREN", {{Part::WREN}}, 0x00},
      {"EWSR", {{Part::EWSR}}, 0x00},
      {"nothing", {}, 0x0C},
      {"EWSR, then RDSR", {{Part::EWSR}, {Part::RDSR, 0x00}}, 0x0C},
      {"EWSR, then a read", {{Part::EWSR}, {Part::READ, 0x00, 0x00, 0x00, 0x00}}, 0x0C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b("sst");
    for (const std::vector<uint8_t>& transaction : c.enable) {
      b.part.Select();
      for (uint8_t x : transaction) b.part.Transfer(x);
      b.part.Deselect();
    }
    b.Command({Part::WRSR, 0x00});
    EXPECT_FALSE(b.part.Busy());
    EXPECT_EQ(b.Status(), c.status);
  }

  // EWSR opens the status register, not the array: the program after it needs WREN.
  Bench b("sst");
  b.Command({Part::EWSR});
  b.Command({Part::WRSR, 0x00});
  b.Command({Part::PP, 0x00, 0x10, 0x00, 0x00});
  EXPECT_NE(b.Cell(0x1000), 0x00);
  b.Command({Part::WREN});
  b.Command({Part::PP, 0x00, 0x10, 0x00, 0x00});
  EXPECT_EQ(b.Cell(0x1000), 0x00);

  // The other parts have no EWSR.
  Bench g("generic");
  g.Command({Part::EWSR});
  g.Command({Part::WRSR, 0x0C});
  EXPECT_EQ(g.Status(), 0x00);
  EXPECT_FALSE(g.part.Busy());
}

TEST(SpiFlashPart, BlockProtectBitsRefuseWritesToTheProtectedRange) {
  // The SST part powers up with BP1:BP0 = 11: nothing can be programmed or erased.
  Bench b("sst");
  b.Command({Part::WREN});
  b.Command({Part::PP, 0x00, 0x00, 0x10, 0x00});
  EXPECT_NE(b.Cell(0x0010), 0x00);
  EXPECT_FALSE(b.part.WriteEnabled()) << "a refused program still uses up WEL";
  b.Command({Part::WREN});
  b.Command({Part::CE_60});
  EXPECT_FALSE(b.part.Busy());
  EXPECT_NE(b.Cell(0x0000), 0xFF);

  // WRSR writes bits 2-7 only and needs WEL.
  b.Command({Part::WREN});
  b.Command({Part::WRSR, 0xFF});
  EXPECT_EQ(b.Status(), 0xFC);
  b.Command({Part::WREN});
  b.Command({Part::WRSR, Part::STATUS_BP0});  // upper quarter, 0xC000-0xFFFF
  EXPECT_EQ(b.Status(), Part::STATUS_BP0);

  b.Command({Part::WREN});
  b.Command({Part::PP, 0x00, 0xC0, 0x00, 0x00});
  b.WaitReady();
  EXPECT_NE(b.Cell(0xC000), 0x00);
  b.Command({Part::WREN});
  b.Command({Part::PP, 0x00, 0xBF, 0xFF, 0x00});
  b.WaitReady();
  EXPECT_EQ(b.Cell(0xBFFF), 0x00);
  b.Command({Part::WREN});
  b.Command({Part::SE, 0x00, 0xF0, 0x00});
  EXPECT_NE(b.Cell(0xF000), 0xFF);
  b.Command({Part::WREN});
  b.Command({Part::BE32, 0x00, 0x80, 0x00});
  EXPECT_NE(b.Cell(0x8000), 0xFF) << "the upper 32 KiB block covers the protected quarter";
  b.Command({Part::WREN});
  b.Command({Part::CE_60});
  EXPECT_NE(b.Cell(0x0000), 0xFF);
  b.Command({Part::WREN});
  b.Command({Part::BE32, 0x00, 0x00, 0x00});
  b.WaitReady();
  EXPECT_EQ(b.Cell(0x0000), 0xFF) << "the lower block is not protected";
}

TEST(SpiFlashPart, SstByteAaiProgramsConsecutiveBytesUntilWrdi) {
  Bench b("sst");
  b.Unprotect();
  b.Command({Part::WREN});
  b.Command({Part::SE, 0x00, 0x10, 0x00});
  b.WaitReady();
  b.Command({Part::WREN});
  b.Command({Part::AAI, 0x00, 0x10, 0x01, 0x12});
  EXPECT_TRUE(b.part.InAai());
  EXPECT_TRUE(b.part.Busy());
  b.WaitReady();
  EXPECT_EQ(b.Status(), Part::STATUS_WEL) << "WEL stays set through AAI";
  // Only AAI bytes, RDSR and WRDI are taken in AAI mode.
  EXPECT_EQ(b.Command({Part::READ, 0x00, 0x10, 0x00}, 1)[0], 0xFF);
  for (uint8_t data : {uint8_t{0x34}, uint8_t{0x56}}) {
    b.Command({Part::AAI, data});
    EXPECT_TRUE(b.part.Busy());
    b.WaitReady();
  }
  b.Command({Part::WRDI});
  EXPECT_FALSE(b.part.InAai());
  EXPECT_EQ(b.Status(), 0x00);
  EXPECT_EQ(b.Command({Part::READ, 0x00, 0x10, 0x00}, 5),
            (std::vector<uint8_t>{0xFF, 0x12, 0x34, 0x56, 0xFF}));
  b.Command({Part::AAI, 0x00});
  EXPECT_EQ(b.Cell(0x1004), 0xFF) << "no AAI byte outside AAI mode";
}

TEST(SpiFlashPart, SstAaiEndsAtTheTopOfThePart) {
  Bench b("sst");
  b.Unprotect();
  b.Command({Part::WREN});
  b.Command({Part::AAI, 0x00, 0xFF, 0xFE, 0x00});
  b.WaitReady();
  b.Command({Part::AAI, 0x00});
  EXPECT_FALSE(b.part.InAai());
  b.WaitReady();
  EXPECT_FALSE(b.part.WriteEnabled());
  EXPECT_EQ(b.Cell(0xFFFF), 0x00);
  EXPECT_NE(b.Cell(0x0000), 0x00);
}

// Each part takes the instructions of its datasheet and ignores every other opcode: an
// erase, program or status write the part does not have changes nothing and leaves WEL set.
TEST(SpiFlashPart, EachPartTakesItsOwnInstructionSetOnly) {
  struct Case {
    std::string preset;
    std::vector<uint8_t> command;  // after WREN, on cells of the test pattern
    uint32_t first, last;          // the cells it erases (first > last: none)
    uint32_t programmed;           // the cell it programs to 0x00 (0xFFFFFFFF: none)
  };
  constexpr uint32_t kNone = 0xFFFFFFFF;
  const std::vector<Case> cases = {
      // SST25VF512A: 4 and 32 KiB blocks, chip erase 0x60; 0x02 programs one byte.
      {"sst", {Part::SE, 0x00, 0x12, 0x34}, 0x1000, 0x1FFF, kNone},
      {"sst", {Part::BE32, 0x00, 0x9A, 0xBC}, 0x8000, 0xFFFF, kNone},
      {"sst", {Part::CE_60}, 0x0000, 0xFFFF, kNone},
      {"sst", {Part::BE, 0x00, 0x00, 0x00}, 1, 0, kNone},
      {"sst", {Part::CE}, 1, 0, kNone},
      {"sst", {Part::PP, 0x00, 0x20, 0x00, 0x00, 0x00}, 1, 0, 0x2000},
      {"sst", {0xAD, 0x00, 0x20, 0x00, 0x00, 0x00}, 1, 0, kNone},
      // W25X05 and MX25L512: 4 and 64 KiB, chip erase 0x60 and 0xC7; no AAI, no 0x52.
      {"generic", {Part::SE, 0x00, 0x12, 0x34}, 0x1000, 0x1FFF, kNone},
      {"generic", {Part::BE, 0x00, 0x9A, 0xBC}, 0x0000, 0xFFFF, kNone},
      {"generic", {Part::CE}, 0x0000, 0xFFFF, kNone},
      {"generic", {Part::BE32, 0x00, 0x00, 0x00}, 1, 0, kNone},
      {"generic", {Part::AAI, 0x00, 0x20, 0x00, 0x00}, 1, 0, kNone},
      {"generic", {0xAD, 0x00, 0x20, 0x00, 0x00, 0x00}, 1, 0, kNone},
      {"direct", {Part::CE_60}, 0x0000, 0xFFFF, kNone},
      {"direct", {Part::BE32, 0x00, 0x00, 0x00}, 1, 0, kNone},
      {"direct", {Part::AAI, 0x00, 0x20, 0x00, 0x00}, 1, 0, kNone},
      {"direct", {Part::BE, 0x00, 0x00, 0x00}, 0x0000, 0xFFFF, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset + " opcode " + std::to_string(c.command[0]));
    Bench b(c.preset);
    b.Unprotect();
    std::vector<uint8_t> expected(b.nb.Flash().Data(), b.nb.Flash().Data() + 0x10000);
    for (uint32_t a = c.first; a <= c.last && c.first <= c.last; ++a) expected[a] = 0xFF;
    if (c.programmed != kNone) expected[c.programmed] = 0x00;
    b.Command({Part::WREN});
    b.part.Select();
    for (uint8_t x : c.command) b.part.Transfer(x);
    b.part.Deselect();
    const bool acts = c.first <= c.last || c.programmed != kNone;
    EXPECT_EQ(b.part.Busy(), acts);
    b.WaitReady();
    EXPECT_EQ(b.part.WriteEnabled(), !acts) << "an ignored opcode leaves WEL as it was";
    EXPECT_EQ(std::vector<uint8_t>(b.nb.Flash().Data(), b.nb.Flash().Data() + 0x10000),
              expected);
  }
}

TEST(SpiFlashPart, FastReadAnswersAfterItsDummyByte) {
  for (const char* preset : {"sst", "generic", "direct"}) {
    SCOPED_TRACE(preset);
    Bench b(preset);
    EXPECT_EQ(b.Command({Part::FAST_READ, 0x00, 0xFF, 0xFF, 0x00}, 2),
              (std::vector<uint8_t>{b.Cell(0xFFFF), b.Cell(0x0000)}));
  }
}

// After 0xB9 the Winbond and Macronix parts take only 0xAB; the SST part has no power-down.
TEST(SpiFlashPart, DeepPowerDownIgnoresEverythingButTheRelease) {
  struct Case {
    const char* preset;
    bool powers_down;
  };
  for (const Case c : {Case{"generic", true}, Case{"direct", true}, Case{"sst", false}}) {
    SCOPED_TRACE(c.preset);
    Bench b(c.preset);
    b.Command({Part::DP});
    EXPECT_EQ(b.part.PoweredDown(), c.powers_down);
    const uint8_t cell = b.Cell(0x0123);
    const uint8_t answered = b.Command({Part::READ, 0x00, 0x01, 0x23}, 1)[0];
    EXPECT_EQ(answered, c.powers_down ? 0xFF : cell);
    b.Command({Part::WREN});
    EXPECT_EQ(b.part.WriteEnabled(), !c.powers_down);
    b.Command({Part::RES});
    EXPECT_FALSE(b.part.PoweredDown());
    EXPECT_EQ(b.Command({Part::READ, 0x00, 0x01, 0x23}, 1)[0], cell);
  }
}

TEST(SpiFlashPart, StuckBitStaysOneThroughProgramsButEraseStillWorks) {
  sim::Profile profile = PresetProfile("direct");
  ASSERT_TRUE(sim::ParseFault(profile.faults, "stuck-bit=0x4321:5"));
  Bench b(profile);
  b.Command({Part::WREN});
  b.Command({Part::CE});
  b.WaitReady();
  b.Command({Part::WREN});
  b.Command({Part::PP, 0x00, 0x43, 0x20, 0x00, 0x00, 0x00});
  b.WaitReady();
  EXPECT_EQ(b.Cell(0x4320), 0x00);
  EXPECT_EQ(b.Cell(0x4321), 0x20);
  EXPECT_EQ(b.Cell(0x4322), 0x00);
  b.Command({Part::WREN});
  b.Command({Part::SE, 0x00, 0x40, 0x00});
  b.WaitReady();
  EXPECT_EQ(b.Cell(0x4321), 0xFF);
}

TEST(SpiFlashPart, VerifyFailCorruptsOneByteOfTheFirstNLongReads) {
  sim::Profile profile = PresetProfile("generic");
  ASSERT_TRUE(sim::ParseFault(profile.faults, "verify-fail=2"));
  Bench b(profile);
  auto long_read = [&](uint32_t start) {
    b.part.Select();
    for (uint8_t x : {Part::READ, uint8_t{0x00}, static_cast<uint8_t>(start >> 8),
                      static_cast<uint8_t>(start)})
      b.part.Transfer(x);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 0x8001; ++i) bytes.push_back(b.part.Transfer(0x00));
    b.part.Deselect();
    int wrong = 0;
    for (uint32_t i = 0; i < bytes.size(); ++i) {
      const uint8_t cell = b.Cell((start + i) & 0xFFFF);
      if (bytes[i] != cell) {
        ++wrong;
        EXPECT_EQ(i, 0x8000u);
        EXPECT_EQ(bytes[i], static_cast<uint8_t>(~cell));
      }
    }
    return wrong;
  };
  // A read that stops short of 32 KiB is not one of the N.
  EXPECT_EQ(b.Command({Part::READ, 0x00, 0x00, 0x00}, 0x8000),
            std::vector<uint8_t>(b.nb.Flash().Data(), b.nb.Flash().Data() + 0x8000));
  EXPECT_EQ(long_read(0x0000), 1);
  EXPECT_EQ(long_read(0x4000), 1);
  EXPECT_EQ(long_read(0x0000), 0);
  EXPECT_EQ(b.part.VerifyFailUsed(), 2u);
  EXPECT_EQ(b.part.SaveState()["verify_fail_used"], 2);
}

TEST(SpiFlashPart, NeverBlankLeavesTheLastByteAfterAChipEraseOnly) {
  sim::Profile profile = PresetProfile("direct");
  profile.faults.never_blank = true;
  Bench b(profile);
  b.Command({Part::WREN});
  b.Command({Part::CE});
  b.WaitReady();
  EXPECT_EQ(b.Cell(0x0000), 0xFF);
  EXPECT_EQ(b.Cell(0xFFFE), 0xFF);
  EXPECT_EQ(b.Cell(0xFFFF), 0x00);
  b.Command({Part::WREN});
  b.Command({Part::SE, 0x00, 0xF0, 0x00});
  b.WaitReady();
  EXPECT_EQ(b.Cell(0xFFFF), 0xFF);
}

TEST(SpiFlashPart, StateKeepsRegistersAndTheOpenTransaction) {
  Bench a("sst");
  a.Unprotect();
  a.Command({Part::WREN});
  a.Command({Part::WRSR, 0x04});
  a.Command({Part::WREN});
  a.Command({Part::AAI, 0x00, 0x20, 0x00, 0x00});
  a.part.Select();
  a.part.Transfer(Part::RDSR);
  const nlohmann::json saved = a.part.SaveState();
  EXPECT_EQ(saved["preset"], "sst");
  EXPECT_EQ(saved["maker"], "0xbf");
  EXPECT_EQ(saved["status"], "0x07");  // BP0, WEL, BUSY

  Bench b("sst");
  b.nb.Clock().Set(a.Now());
  b.part.LoadState(saved);
  EXPECT_TRUE(b.part.Selected());
  EXPECT_EQ(b.part.Transfer(0x00), 0x07) << "the RDSR goes on where it was";
  b.part.Deselect();
  EXPECT_TRUE(b.part.InAai());
  EXPECT_EQ(b.part.BusyUntilUs(), a.part.BusyUntilUs());
  EXPECT_EQ(b.part.SaveState()["aai"]["address"], "0x2001");
  b.nb.Clock().Set(a.part.BusyUntilUs());
  EXPECT_EQ(b.Status(), 0x06) << "WEL stays set through AAI";

  b.part.PowerOn();
  EXPECT_FALSE(b.part.InAai());
  EXPECT_FALSE(b.part.Busy());
  EXPECT_EQ(b.Status(), 0x0C);
}

// A transaction saved after any of its bytes and loaded into another part goes on there as
// it would have gone on in the first: selected before its opcode, reading its address, an
// instruction the part ignores while busy, a status read.
TEST(SpiFlashPart, ATransactionGoesOnAfterALoadAsItWouldHaveWithout) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // the whole transaction, answers clocked with 0x00
    bool busy;                   // a chip erase runs meanwhile
  };
  const Case cases[] = {
      {"a read", {Part::READ, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00}, false},
      {"a fast read", {Part::FAST_READ, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00}, false},
      {"the JEDEC ID", {Part::RDID, 0x00, 0x00, 0x00, 0x00}, false},
      {"a read while busy", {Part::READ, 0x00, 0x12, 0x34, 0x00, 0x00}, true},
      {"the status while busy", {Part::RDSR, 0x00, 0x00}, true},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", saved after byte " + std::to_string(cut));
      Bench a("direct"), b("direct");
      if (c.busy) {
        a.Unprotect();
        a.Command({Part::WREN});
        a.Command({Part::CE});
      }
      a.part.Select();
      std::vector<uint8_t> answers_a, answers_b;
      for (size_t i = 0; i < cut; ++i) answers_a.push_back(a.part.Transfer(c.bytes[i]));
      answers_b = answers_a;
      b.nb.Clock().Set(a.Now());
      ASSERT_TRUE(b.part.LoadState(a.part.SaveState()));
      for (size_t i = cut; i < c.bytes.size(); ++i) {
        answers_a.push_back(a.part.Transfer(c.bytes[i]));
        answers_b.push_back(b.part.Transfer(c.bytes[i]));
      }
      EXPECT_EQ(answers_b, answers_a);
      a.part.Deselect();
      b.part.Deselect();
      EXPECT_EQ(b.part.Transfer(0x00), 0xFF) << "released, the part leaves MISO high";
      EXPECT_EQ(b.part.SaveState(), a.part.SaveState());
    }
  }
}

// The same for a page program of more than a page, saved after any of its bytes: the part
// that loads it programs the same cells (the last 256 bytes, wrapped in their page), also
// from a state that holds fewer address bytes than it counts.
TEST(SpiFlashPart, APageProgramGoesOnAfterALoadAsItWouldHaveWithout) {
  std::vector<uint8_t> bytes = {Part::PP, 0x00, 0x31, 0xF0};
  for (int i = 0; i < 260; ++i) bytes.push_back(static_cast<uint8_t>(i * 37 + 11));
  auto cells = [](Bench& bench) {
    std::vector<uint8_t> page;
    for (uint32_t a = 0x3100; a < 0x3200; ++a) page.push_back(bench.Cell(a));
    return page;
  };
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE("saved after byte " + std::to_string(cut));
    Bench a("generic"), b("generic");
    a.Command({Part::WREN});
    a.part.Select();
    for (size_t i = 0; i < cut; ++i) a.part.Transfer(bytes[i]);
    b.nb.Clock().Set(a.Now());
    ASSERT_TRUE(b.part.LoadState(a.part.SaveState()));
    for (size_t i = cut; i < bytes.size(); ++i) {
      a.part.Transfer(bytes[i]);
      b.part.Transfer(bytes[i]);
    }
    a.part.Deselect();
    b.part.Deselect();
    EXPECT_EQ(cells(b), cells(a));
    EXPECT_EQ(b.part.SaveState(), a.part.SaveState());
  }
  // Counted past its address with only one address byte held: the next two bytes complete
  // the address, and the data after them goes where the count puts it, as the count's
  // data bytes had come before it (0x3140 + 4).
  Bench c("generic");
  c.Command({Part::WREN});
  c.part.Select();
  c.part.Transfer(Part::PP);
  nlohmann::json state = c.part.SaveState();
  state["transaction"]["count"] = 5;
  state["transaction"]["operand"] = "00";
  ASSERT_TRUE(c.part.LoadState(state));
  for (uint8_t x : {uint8_t{0x31}, uint8_t{0x40}, uint8_t{0x0F}, uint8_t{0xF0}}) c.part.Transfer(x);
  c.part.Deselect();
  EXPECT_EQ(c.Cell(0x3144), 0x0F & static_cast<uint8_t>(0x5A ^ (0x3144 * 7)));
  EXPECT_EQ(c.Cell(0x3145), 0xF0 & static_cast<uint8_t>(0x5A ^ (0x3145 * 7)));
  EXPECT_EQ(c.Cell(0x3140), static_cast<uint8_t>(0x5A ^ (0x3140 * 7)));
}

// A read's data clocked as a run gives what its Transfers give one by one and leaves the
// part as they leave it: from the first data byte across the top of the part and over the
// byte the verify fault inverts, from inside the data, past a fast read's dummy byte, and up
// to the top of the count. Where the next byte is not a read's data, or the run would count
// past the top, the part clocks nothing and refuses the run.
TEST(SpiFlashPart, AReadsDataClockedAsARunIsItsTransfersOneByOne) {
  sim::Profile profile = PresetProfile("direct");
  ASSERT_TRUE(sim::ParseFault(profile.faults, "verify-fail=1"));
  constexpr uint32_t kTop = UINT32_MAX;
  constexpr uint8_t kUnread = 0xA5;
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;  // after the select
    uint32_t count;             // loaded as the transaction's count, where not 0
    size_t run;
    bool taken;
    bool faulty;  // the run clocks the byte the verify fault inverts
  };
  const std::vector<Case> cases = {
      {"across the top and the faulty byte", {Part::READ, 0x00, 0xF0, 0x00}, 0, 0x8100, true, true},
      {"from inside the data", {Part::READ, 0x00, 0x12, 0x34, 0x00, 0x00}, 0, 0x100, true, false},
      {"past a fast read's dummy byte", {Part::FAST_READ, 0x00, 0x12, 0x34, 0x00}, 0, 0x100, true, false},
      {"up to the top of the count", {Part::READ, 0x00, 0x12, 0x34}, kTop - 5, 5, true, false},
      {"past the top of the count", {Part::READ, 0x00, 0x12, 0x34}, kTop - 5, 6, false, false},
      {"the address", {Part::READ, 0x00, 0x12}, 0, 4, false, false},
      {"a fast read's dummy byte", {Part::FAST_READ, 0x00, 0x12, 0x34}, 0, 4, false, false},
      {"a status read", {Part::RDSR}, 0, 4, false, false},
      {"the opcode", {}, 0, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench singly(profile), as_run(profile);
    for (Bench* b : {&singly, &as_run}) {
      b->part.Select();
      for (uint8_t x : c.sent) b->part.Transfer(x);
      if (c.count != 0) {
        nlohmann::json state = b->part.SaveState();
        state["transaction"]["count"] = c.count;
        ASSERT_TRUE(b->part.LoadState(state));
      }
    }
    const nlohmann::json before = as_run.part.SaveState();
    std::vector<uint8_t> run(c.run, kUnread);
    ASSERT_EQ(as_run.part.TransferReadData(run.data(), run.size()), c.taken);
    if (!c.taken) {
      EXPECT_EQ(as_run.part.SaveState(), before);
      EXPECT_EQ(run, std::vector<uint8_t>(c.run, kUnread)) << "nothing is clocked";
      continue;
    }
    std::vector<uint8_t> transfers(c.run);
    for (uint8_t& byte : transfers) byte = singly.part.Transfer(0x00);
    EXPECT_EQ(run, transfers);
    EXPECT_EQ(as_run.part.VerifyFailUsed(), c.faulty ? 1u : 0u);
    EXPECT_EQ(as_run.part.SaveState(), singly.part.SaveState());
    // The read goes on, and ends, alike.
    EXPECT_EQ(as_run.part.Transfer(0x00), singly.part.Transfer(0x00));
    as_run.part.Deselect();
    singly.part.Deselect();
    EXPECT_EQ(as_run.part.SaveState(), singly.part.SaveState());
  }
}

}  // namespace
