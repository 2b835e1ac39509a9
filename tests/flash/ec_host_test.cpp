#include "flash/ec_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/sim_services.h"
#include "sim/ec_device.h"
#include "sim/notebook.h"
#include "tests/support/recorded_notebook.h"
#include "tests/support/recording_port_io.h"

namespace {

using test_support::Out8At;
using test_support::PortAccess;

using Bench = test_support::RecordedNotebook;

sim::Profile SilentEc() {
  sim::Profile profile;
  profile.faults.ec_silent = true;
  return profile;
}

sim::Profile StuckIbf() {
  sim::Profile profile;
  profile.faults.ibf_stuck = true;
  return profile;
}

TEST(EcHost, IdentityTextsEndAtTheDollarOrAfterSixteenBytes) {
  using Reader = std::function<bool(Hardware&, char*, bool*)>;
  struct Op {
    const char* name;
    Reader read;
    uint8_t command;
    std::string sim::Profile::*text;
  };
  const Op ops[] = {
      {"version", kestravo::EcReadFirmwareVersion, 0x93, &sim::Profile::version},
      {"project", kestravo::EcReadProjectName, 0x92, &sim::Profile::project},
  };
  struct Case {
    const char* name;
    std::string answer;  // what the EC answers before its '$'
    std::string stored;  // the buffer up to and including the terminator
    std::size_t data_reads;
  };
  const Case cases[] = {
      {"three letters", "K7Q", std::string("K7Q\0", 4), 4},
      {"sixteen without a dollar", "ABCDEFGHIJKLMNOPQ", std::string("ABCDEFGHIJKLMNOP\0", 17), 16},
      {"empty", "", std::string("\0", 1), 1},
      {"a NUL inside", std::string("AB\0CD", 5), std::string("AB\0CD\0", 6), 6},
  };
  for (const Op& op : ops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op.name) + ": " + c.name);
      sim::Profile profile;
      profile.*op.text = c.answer;
      Bench b{profile};
      char buf[20];
      std::memset(buf, 0x5A, sizeof buf);
      EXPECT_TRUE(op.read(b.hw, buf, nullptr));
      EXPECT_EQ(std::string(buf, c.stored.size()), c.stored);
      for (std::size_t i = c.stored.size(); i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A) << i;
      const std::vector<PortAccess> writes = {Out8At(0x66, op.command)};
      EXPECT_EQ(b.io.Writes(), writes);
      EXPECT_EQ(b.io.Reads(0x62), c.data_reads);
    }
  }
}

TEST(EcHost, SeventeenthByteOfALongTextIsLeftWaitingInTheEc) {
  sim::Profile profile;
  profile.version = "ABCDEFGHIJKLMNOPQ";
  Bench b{profile};
  char buf[17];
  ASSERT_TRUE(kestravo::EcReadFirmwareVersion(b.hw, buf));
  b.delay.Wait(1);
  EXPECT_EQ(b.nb.Io().In8(0x66), kestravo::OBF);
  EXPECT_EQ(b.nb.Io().In8(0x62), 'Q');
}

TEST(EcHost, ChipIdIsTheRamByteAsTwoNibbleCharacters) {
  struct Case {
    uint8_t chip_byte;
    const char* id;
  };
  const Case cases[] = {{0x42, "QV6342"}, {0xAB, "QV63:;"}, {0x0F, "QV630?"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    sim::Profile profile;
    profile.chip_byte = c.chip_byte;
    Bench b{profile};
    char chip_id[8] = "QV6342";
    chip_id[6] = 0x5A;
    EXPECT_TRUE(kestravo::EcReadChipId(b.hw, chip_id + 4));
    EXPECT_EQ(std::string(chip_id, 6), c.id);
    EXPECT_EQ(chip_id[6], 0x5A);  // no terminator written
    // RD_EC on the command port, its address on the data port.
    const std::vector<PortAccess> writes = {Out8At(0x66, 0x80), Out8At(0x62, 0xDE)};
    EXPECT_EQ(b.io.Writes(), writes);
    EXPECT_EQ(b.io.Reads(0x62), 1u);
  }
}

TEST(EcHost, WritesWaitUntilTheEcHasTakenThePreviousByte) {
  Bench b;
  ASSERT_TRUE(kestravo::EcWriteCommand(b.hw, 0x80));
  ASSERT_TRUE(kestravo::EcWriteData(b.hw, 0xDE));
  const std::vector<PortAccess>& log = b.io.Log();
  // A fresh EC takes the command at once; the data byte waits for IBF to clear.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], (PortAccess{false, 1, 0x66, 0x00}));
  EXPECT_EQ(log[1], Out8At(0x66, 0x80));
  EXPECT_EQ(log[2], (PortAccess{false, 1, 0x66, kestravo::IBF}));
  EXPECT_EQ(log[log.size() - 2], (PortAccess{false, 1, 0x66, 0x00}));
  EXPECT_EQ(log.back(), Out8At(0x62, 0xDE));
  for (std::size_t i = 2; i + 2 < log.size(); ++i)
    EXPECT_EQ(log[i], (PortAccess{false, 1, 0x66, kestravo::IBF})) << i;
  // The EC takes a byte within microseconds.
  EXPECT_LT(b.Now(), 20u);
}

TEST(EcHost, ReadDataFromASilentEcGivesUpAfter30001StatusReads) {
  Bench b{SilentEc()};
  ASSERT_TRUE(kestravo::EcWriteCommand(b.hw, kestravo::EC_CMD_FW_VERSION));
  b.delay.Wait(1);  // taken, and never answered
  b.io.Clear();
  const uint64_t start = b.Now();
  EXPECT_EQ(kestravo::EcReadData(b.hw), 0x00);  // the data register's power-on value
  const std::vector<PortAccess>& log = b.io.Log();
  ASSERT_EQ(log.size(), 30002u);
  for (std::size_t i = 0; i < 30001; ++i) ASSERT_EQ(log[i], (PortAccess{false, 1, 0x66, 0x00}));
  EXPECT_EQ(log.back(), (PortAccess{false, 1, 0x62, 0x00}));
  EXPECT_EQ(b.Now() - start, 30002u);  // a count of reads, never longer
}

TEST(EcHost, IdentityFromASilentEcIsSixteenBytesOfTheDataRegister) {
  Bench b{SilentEc()};
  char version[17];
  std::memset(version, 0x5A, sizeof version);
  EXPECT_TRUE(kestravo::EcReadFirmwareVersion(b.hw, version));
  EXPECT_EQ(std::string(version, 17), std::string(17, '\0'));
  EXPECT_EQ(b.io.Reads(0x62), 16u);
  EXPECT_EQ(b.io.Reads(0x66), 1u + 16u * 30001u);  // one IBF poll, then 16 full OBF waits
  char chip[2];
  EXPECT_TRUE(kestravo::EcReadChipId(b.hw, chip));
  EXPECT_EQ(std::string(chip, 2), "00");
}

// The three reads of a run into one identity: what the EC gave, and whether each read was
// answered, so that a run and a probe read the EC alike.
TEST(EcHost, TheIdentityReadsGiveEachPartAndWhetherItWasAnswered) {
  struct Case {
    const char* what;
    sim::Profile profile;
    const char* version;
    const char* project;
    const char* chip_id;
    bool given;
  };
  sim::Profile other;
  other.version = "03.07A";
  other.project = "B7730";
  other.chip_byte = 0xAB;
  const Case cases[] = {
      {"the notebook", sim::Profile{}, "02.15", "KV630", "QV6342", true},
      {"another notebook, chip nibbles above 9", other, "03.07A", "B7730", "QV63:;", true},
      {"a silent EC: what the data register holds", SilentEc(), "", "", "QV6300", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b{c.profile};
    const kestravo::FirmwareIdentity identity = kestravo::EcReadIdentity(b.hw);
    EXPECT_STREQ(identity.Version(), c.version);
    EXPECT_STREQ(identity.Project(), c.project);
    EXPECT_STREQ(identity.ChipId(), c.chip_id);
    for (const kestravo::IdentityPart part : kestravo::kIdentityParts)
      EXPECT_EQ(identity.Given(part), c.given) << kestravo::IdentityKey(part);
    // 0x93, 0x92, then RD_EC with its address: nothing else is written.
    const std::vector<PortAccess> writes = {Out8At(0x66, 0x93), Out8At(0x66, 0x92),
                                            Out8At(0x66, 0x80), Out8At(0x62, 0xDE)};
    EXPECT_EQ(b.io.Writes(), writes);
  }
}

TEST(EcHost, IbfThatNeverClearsEndsEachWriteAfterItsTimeBoundWithNothingWritten) {
  struct Case {
    const char* name;
    std::function<bool(Hardware&)> op;
    uint64_t extra_us;  // the operation's reads after the timed-out write
  };
  const Case cases[] = {
      {"EcWriteCommand", [](Hardware& hw) { return kestravo::EcWriteCommand(hw, 0xDC); }, 0},
      {"EcWriteData", [](Hardware& hw) { return kestravo::EcWriteData(hw, 0x5A); }, 0},
      {"EcReadFirmwareVersion",
       [](Hardware& hw) {
         char buf[17];
         return kestravo::EcReadFirmwareVersion(hw, buf);
       },
       16u * 30002u},
      // The address is not sent without its command: one time-out, not two.
      {"EcReadChipId",
       [](Hardware& hw) {
         char chip[2];
         return kestravo::EcReadChipId(hw, chip);
       },
       30002u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Notebook nb{StuckIbf()};
    platform::SimDelay delay{nb};
    Hardware hw{nb.Io(), delay};  // unrecorded: the wait is five million reads
    ASSERT_TRUE(kestravo::EcWriteCommand(hw, kestravo::EC_CMD_FLASH_ENTER));
    delay.Wait(1);
    ASSERT_TRUE(nb.Ec().InFlashUpdateMode());
    // The stuck EC never takes this one.
    ASSERT_TRUE(kestravo::EcWriteCommand(hw, kestravo::EC_CMD_FLASH_EXIT));
    const uint64_t start_us = nb.Clock().NowUs();
    const uint64_t start_accesses = nb.RawBus().Accesses();
    EXPECT_FALSE(c.op(hw));
    // Exactly the bound, in status reads only: no write went out after it.
    const uint64_t spent_us = nb.Clock().NowUs() - start_us;
    EXPECT_EQ(spent_us, kestravo::EC_IBF_TIMEOUT_US + c.extra_us);
    EXPECT_EQ(nb.RawBus().Accesses() - start_accesses, spent_us);
    EXPECT_EQ(nb.Ec().SaveState()["host"]["input"], kestravo::EC_CMD_FLASH_EXIT);
    EXPECT_TRUE(nb.Ec().InFlashUpdateMode());
  }
}

TEST(EcHost, TheIbfBoundCoversABlockErase) {
  // The slowest part of the presets erases a block in 0.7 s; the wait must see it through.
  sim::Profile profile;
  sim::ApplyFlashPreset(profile.flash, "direct");
  Bench b{profile};
  for (uint8_t byte : std::initializer_list<uint8_t>{0xDC, 0x01, 0xD8, 0x00, 0x00, 0x00})
    ASSERT_TRUE(kestravo::EcWriteCommand(b.hw, byte));
  const uint64_t start = b.Now();
  EXPECT_TRUE(kestravo::EcWriteCommand(b.hw, kestravo::EC_CMD_FLASH_EXIT));
  EXPECT_GE(b.Now() - start, 700'000u);
}

}  // namespace
