#include "flash/flash_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flash/ec_host.h"
#include "flash/screens.h"
#include "flash/spi_bridge.h"
#include "tests/support/legacy_usb_off.h"
#include "tests/support/run_recorder.h"

namespace {

using kestravo::EngineResult;
using kestravo::RunState;
using test_support::CellsText;
using test_support::MakeProfile;
using test_support::RowAttributes;
using test_support::RowText;
using test_support::RunEvent;
using test_support::RunRecorder;

constexpr uint8_t kCell = 0xDB;
constexpr char kYellowOnBlue = 0x1E;
constexpr char kWhiteOnBlue = 0x1F;
constexpr char kRedOnBlue = 0x14;
constexpr char kLightRedOnBlue = 0x1C;

// A 64 KB block of image data: kImageFill with a pattern, so that no byte is 0x00 or 0xFF
// and a byte from the wrong address shows.
std::vector<uint8_t> BlockImage() {
  std::vector<uint8_t> image = test_support::FilledImage(kestravo::kBlockBytes);
  for (size_t i = 0; i < image.size(); i += 97) image[i] = static_cast<uint8_t>(0x40 + i % 61);
  return image;
}

// The screen rows the engine draws on, at one moment.
struct Snapshot {
  std::string bar;        // row 11
  std::string bar_attributes;
  std::string counter;    // columns 57-64 of row 9
};

// A notebook prepared as the flash run leaves it before its block loop: EC in flash-update
// mode, bridge configured, flash identified (and on the EC path the maker code read), the
// identity screen drawn in yellow; the RunState holds a block of image data.
class Engine {
 public:
  explicit Engine(const sim::Profile& profile) : r_(profile) {
    Hardware& hw = r_.machine().hw;
    // The engine runs here without the flash run's PORTMUTE.EXE.
    test_support::SwitchOffLegacyUsb(r_.nb());
    kestravo::LpcDecodeOpen(hw.io);
    EXPECT_TRUE(kestravo::EcWriteCommand(hw, kestravo::EC_CMD_FLASH_ENTER));
    hw.delay.Wait(100);
    kestravo::SpiBridgeConfigure(hw, kestravo::SIO_LDN_SPI_BRIDGE);
    EXPECT_TRUE(kestravo::SpiIdentify(hw, run_.DirectSpiPath));
    run_.FlashPath = &kestravo::ChooseBlockPath(run_.DirectSpiPath);
    EXPECT_TRUE(kestravo::EcWriteCommand(hw, kestravo::EC_CMD_FLASH_EXIT));
    hw.delay.Wait(500);
    EXPECT_TRUE(kestravo::EcWriteCommand(hw, kestravo::EC_CMD_FLASH_ENTER));
    hw.delay.Wait(100);
    if (!run_.DirectSpiPath) {
      EXPECT_TRUE(kestravo::EcWriteCommand(hw, kestravo::EC_CMD_FLASH_MAKER));
      run_.FlashMakerId = kestravo::EcReadData(hw);
    }
    kestravo::MainScreen(screen(), kestravo::kIdentityMode);
    screen().SetForeground(kestravo::kYellow);
    run_.ImageLow = image_.data();
    run_.ImageHigh = image_.data() + kestravo::kHalfBytes;
    run_.ReadBackLow = read_back_.data();
    run_.ReadBackHigh = read_back_.data() + kestravo::kHalfBytes;
    // Junk where the counter goes, to show its padding.
    for (int column = 57; column <= 70; ++column) r_.nb().Page().At(column - 1, 8) = {'Q', 0x4E};
  }

  void Load(const std::vector<uint8_t>& image, uint32_t image_length) {
    std::copy(image.begin(), image.end(), image_.begin());
    std::fill(read_back_.begin(), read_back_.end(), uint8_t{0xFF});
    run_.ImageLength = image_length;
  }

  // The block erased as the flash run does before its first attempt, then one attempt.
  // On the EC path, snapshots of the screen are taken after the given numbers of data
  // bytes, and when the program phase has ended.
  EngineResult EraseThenProgramAndVerify(const std::vector<uint32_t>& after_bytes = {}) {
    EXPECT_EQ(kestravo::EraseBlock(r_.machine(), run_, run_.BlockIndex), EngineResult::kOk);
    r_.sim().delay.Wait(1000);
    r_.ClearLog();
    uint32_t data_bytes = 0;
    r_.on_out = [&](uint16_t port, uint32_t value) {
      if (port == kestravo::EC_DATA) {
        ++data_bytes;
        // The hook runs after the write: the screen shows the bytes before this one.
        if (std::find(after_bytes.begin(), after_bytes.end(), data_bytes - 1) != after_bytes.end())
          snapshots_[data_bytes - 1] = Take();
      }
      if (port == kestravo::EC_SC && value == kestravo::EC_CMD_FLASH_READ) program_end_ = Take();
    };
    EngineResult result = kestravo::ProgramAndVerify(r_.machine(), run_);
    r_.on_out = nullptr;
    return result;
  }

  Snapshot Take() {
    const TextPage& page = r_.page();
    return {RowText(page, 11), RowAttributes(page, 11), CellsText(page, 9, 57, 64)};
  }

  TextScreen& screen() { return r_.sim().screen; }
  RunRecorder& recorder() { return r_; }
  RunState& run() { return run_; }
  const std::vector<uint8_t>& read_back() const { return read_back_; }
  const Snapshot& program_end() const { return program_end_; }
  const Snapshot& after(uint32_t bytes) { return snapshots_[bytes]; }

 private:
  RunRecorder r_;
  RunState run_;
  std::vector<uint8_t> image_ = std::vector<uint8_t>(kestravo::kBlockBytes);
  std::vector<uint8_t> read_back_ = std::vector<uint8_t>(kestravo::kBlockBytes);
  std::map<uint32_t, Snapshot> snapshots_;
  Snapshot program_end_;
};

// Row 11 with the first cells of the bar drawn in one colour (yellow by the program
// phase), the rest of the empty bar as it was drawn in white.
Snapshot Bar(int cells, char attribute = kYellowOnBlue) {
  std::string text = kestravo::MainScreenRowText(11, kestravo::kIdentityMode);
  std::string attributes(80, kWhiteOnBlue);
  for (int i = 0; i < cells; ++i) {
    text[3 + i] = static_cast<char>(kCell);
    attributes[3 + i] = attribute;
  }
  return {text, attributes, ""};
}

void ExpectBar(const Snapshot& shot, int cells, const std::string& counter) {
  const Snapshot expected = Bar(cells);
  EXPECT_EQ(shot.bar, expected.bar) << cells << " cells";
  EXPECT_EQ(shot.bar_attributes, expected.bar_attributes) << cells << " cells";
  EXPECT_EQ(shot.counter, counter);
}

// Program phase: one cell per ImageLength / 74 + 37 bytes, the step count starting again
// with each half, the column stopping at 77; the counter stops at ImageLength.
TEST(FlashEngine, ProgramPhaseDrawsACellPerStepAndCountsUpToImageLength) {
  struct Probe {
    uint32_t after_bytes;
    int cells;
    const char* counter;
  };
  struct Case {
    uint32_t image_length;
    std::vector<Probe> probes;
    int cells;            // at the end of the program phase (at most 74 columns)
    const char* counter;  // "%-8.0f" at column 57, row 9
  };
  const std::vector<Case> cases = {
      // 922 bytes a step: 35 cells per half, 70 in all (columns 4 to 73).
      {65536,
       {{921, 0, "QQQQQQQQ"},
        {922, 1, "922     "},
        {32768, 35, "32270   "},
        {32768 + 921, 35, "32270   "},  // the second half starts its steps from 0
        {32768 + 922, 36, "33690   "}},
       70, "65536   "},
      // 479 bytes a step: 68 cells per half; from the 74th cell on every one is at 77.
      {32768,
       {{68 * 479, 68, "32572   "},
        {32768 + 5 * 479, 73, "32768   "},
        {32768 + 6 * 479, 74, "32768   "}},
       74, "32768   "},
      // Below 74 bytes the step is 37 bytes: 885 cells per half.
      {73, {{37, 1, "37      "}, {73 * 37, 73, "73      "}, {74 * 37, 74, "73      "}}, 74,
       "73      "},
      {40000, {{577, 1, "577     "}}, 74, "40000   "},  // 40000 / 74 + 37 = 577
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image_length);
    Engine engine(MakeProfile("sst"));
    engine.Load(BlockImage(), c.image_length);
    std::vector<uint32_t> at;
    for (const Probe& p : c.probes) at.push_back(p.after_bytes);
    EXPECT_EQ(engine.EraseThenProgramAndVerify(at), EngineResult::kOk);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(p.after_bytes);
      ExpectBar(engine.after(p.after_bytes), p.cells, p.counter);
    }
    ExpectBar(engine.program_end(), c.cells, c.counter);
    EXPECT_EQ(engine.run().FlashedBytes, c.image_length);

    // The verify phase redraws all 74 cells in white; the marker is yellow.
    const Snapshot verified = Bar(74, kWhiteOnBlue);
    EXPECT_EQ(RowText(engine.recorder().page(), 11), verified.bar);
    EXPECT_EQ(RowAttributes(engine.recorder().page(), 11), verified.bar_attributes);
    EXPECT_EQ(CellsText(engine.recorder().page(), 9, 57, 64), c.counter);
    EXPECT_EQ(CellsText(engine.recorder().page(), 9, 65, 70), "QQQQQQ");
    EXPECT_EQ(CellsText(engine.recorder().page(), 9, 17, 17), "*");
    EXPECT_EQ(RowAttributes(engine.recorder().page(), 9)[16], kYellowOnBlue);
    EXPECT_EQ(engine.run().VerifyFailed, 0);
    EXPECT_EQ(engine.read_back(), BlockImage());
  }
}

// A read-back byte that differs, from a flash bit that no longer programs: the verify cell
// that covers it is red (37 cells of 885 bytes per half; the last 23 bytes of each half in
// none), the others white, the marker light red, the result a mismatch.
TEST(FlashEngine, AMismatchColoursTheCellThatCoversItAndFailsTheBlock) {
  struct Case {
    const char* preset;
    uint32_t address;
    int red_column;  // 0: none
  };
  const std::vector<Case> cases = {
      {"sst", 0x0000, 4},
      {"sst", 0x7FE8, 40},      // the last byte of the 37th cell (32,744)
      {"sst", 0x7FE9, 0},       // the first of the 23 bytes of the first half in no cell
      {"sst", 0x8000, 41},      // position 0 of ImageHigh: the 38th cell
      {"generic", 0x835E, 41},  // 862 bytes into ImageHigh: the steps start again at 0
      {"generic", 0x8375, 42},  // 885 bytes into ImageHigh: the 39th cell
      {"sst", 0xFFFF, 0},       // the last byte of the block
      {"direct", 0x8000, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + std::to_string(c.address));
    char fault[32];
    std::snprintf(fault, sizeof fault, "stuck-bit=0x%X:0", c.address);
    Engine engine(MakeProfile(c.preset, {fault}));
    std::vector<uint8_t> image = BlockImage();
    image[c.address] = 0x3C;  // bit 0 clear: the stuck bit reads back set
    engine.Load(image, 65536);
    EXPECT_EQ(engine.EraseThenProgramAndVerify(), EngineResult::kMismatch);

    Snapshot expected = Bar(74, kWhiteOnBlue);
    if (c.red_column != 0) expected.bar_attributes[c.red_column - 1] = kRedOnBlue;
    EXPECT_EQ(RowText(engine.recorder().page(), 11), expected.bar);
    EXPECT_EQ(RowAttributes(engine.recorder().page(), 11), expected.bar_attributes);
    EXPECT_EQ(CellsText(engine.recorder().page(), 9, 17, 17), "*");
    EXPECT_EQ(RowAttributes(engine.recorder().page(), 9)[16], kLightRedOnBlue);
    EXPECT_EQ(engine.run().VerifyFailed, 1);
    std::vector<uint8_t> read_back_expected = image;
    read_back_expected[c.address] = 0x3D;
    EXPECT_EQ(engine.read_back(), read_back_expected);
  }
}

TEST(FlashEngine, EcRequestsCarryTheMakersProgrammingOpcodeAndTheBlocksLowByte) {
  struct Case {
    uint8_t maker;
    uint16_t block;
    std::vector<uint8_t> program;
    std::vector<uint8_t> erase;
  };
  const std::vector<Case> cases = {
      {0xBF, 0, {0x02, 0xAD, 0x00, 0x00, 0x00}, {0x01, 0xD8, 0x00, 0x00, 0x00}},
      {0xEF, 0, {0x02, 0x02, 0x00, 0x00, 0x00}, {0x01, 0xD8, 0x00, 0x00, 0x00}},
      {0xC2, 0, {0x02, 0x02, 0x00, 0x00, 0x00}, {0x01, 0xD8, 0x00, 0x00, 0x00}},
      {0xBF, 0x0102, {0x02, 0xAD, 0x02, 0x00, 0x00}, {0x01, 0xD8, 0x02, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maker);
    RunRecorder r;
    RunState run;
    run.FlashMakerId = c.maker;
    run.FlashPath = &kestravo::ChooseBlockPath(false);
    EXPECT_EQ(kestravo::EcProgramStart(r.machine().hw, run, c.block), EngineResult::kOk);
    EXPECT_EQ(r.EcRequests().at(0).bytes, c.program);
    r.ClearLog();
    EXPECT_EQ(kestravo::EraseBlock(r.machine(), run, c.block), EngineResult::kOk);
    ASSERT_EQ(r.EcRequests().size(), 1u);
    EXPECT_EQ(r.EcRequests()[0].bytes, c.erase);
    EXPECT_EQ(r.Count(RunEvent::kOut, kestravo::EC_DATA, 0), 0u) << "all on the command port";
  }
}

// Direct path: chip erases until the flash reads blank, at most kMaxErasePasses; nothing
// goes to the EC.
TEST(FlashEngine, DirectEraseRepeatsTheChipEraseUntilBlankWithinItsPasses) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    EngineResult result;
    size_t chip_erases;
  };
  const std::vector<Case> cases = {
      {"healthy part", {}, EngineResult::kOk, 1},
      {"a byte never erases", {"never-blank"}, EngineResult::kNotBlank,
       static_cast<size_t>(kestravo::kMaxErasePasses)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine(MakeProfile("direct", c.faults));
    ASSERT_TRUE(engine.run().DirectSpiPath);
    std::fill_n(engine.recorder().nb().Flash().Data(), sim::FlashStorage::kSize, uint8_t{0x5A});
    engine.recorder().RecordSpiOpcodes();
    engine.recorder().ClearLog();
    EXPECT_EQ(kestravo::EraseBlock(engine.recorder().machine(), engine.run(), 0), c.result);

    const std::vector<uint8_t>& opcodes = engine.recorder().SpiOpcodes();
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), kestravo::SPI_CHIP_ERASE),
              static_cast<std::ptrdiff_t>(c.chip_erases));
    ASSERT_FALSE(opcodes.empty());
    EXPECT_EQ(opcodes.front(), kestravo::RDSR) << "the status read that opens the erase";
    EXPECT_EQ(engine.recorder().EcRequests().size(), 0u);
    std::vector<uint8_t> blank(sim::FlashStorage::kSize, 0xFF);
    if (c.result == EngineResult::kNotBlank) blank[0xFFFF] = 0x00;
    EXPECT_EQ(engine.recorder().FlashCells(), blank);
  }
}

TEST(FlashEngine, AdvanceFlashedBytesStopsAtImageLength) {
  RunState run;
  run.ImageLength = 2;
  for (uint32_t expected : {1u, 2u, 2u}) {
    kestravo::AdvanceFlashedBytes(run);
    EXPECT_EQ(run.FlashedBytes, expected);
  }
  run.ImageLength = 65536;
  run.FlashedBytes = 70000;  // above the limit: left alone
  kestravo::AdvanceFlashedBytes(run);
  EXPECT_EQ(run.FlashedBytes, 70000u);
}

// Read-back bytes whose OBF the host never saw (a legacy-USB SMI took the notice while the
// byte stayed in the data register) are compared like any other: up to 15 in a row leave
// a verified block verified. The 16th in a row ends the attempt at once: a mismatch after
// answers (the stream came up short), an EC time-out when none had come. An attempt that
// ends so shows the light-red marker, also when an earlier attempt had verified.
TEST(FlashEngine, UnansweredReadBacksAreComparedUntilSixteenInARowEndTheAttempt) {
  struct Case {
    uint32_t first_unanswered;
    uint32_t unanswered;
    EngineResult result;
    char marker;
  };
  const Case cases[] = {
      {1000, 15, EngineResult::kOk, kYellowOnBlue},
      {1000, 16, EngineResult::kMismatch, kLightRedOnBlue},
      {0, 15, EngineResult::kOk, kYellowOnBlue},
      {0, 16, EngineResult::kEcTimeout, kLightRedOnBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_unanswered) + "+" + std::to_string(c.unanswered));
    Engine engine(MakeProfile("sst"));
    engine.Load(BlockImage(), 65536);
    ASSERT_EQ(engine.EraseThenProgramAndVerify(), EngineResult::kOk);  // the marker yellow
    uint32_t data_reads = 0;
    engine.recorder().on_in8 = [&](uint16_t port, uint8_t value) -> uint8_t {
      if (port == kestravo::EC_DATA) ++data_reads;
      const bool hidden = data_reads >= c.first_unanswered &&
                          data_reads < c.first_unanswered + c.unanswered;
      if (port == kestravo::EC_SC && hidden) return static_cast<uint8_t>(value & ~kestravo::OBF);
      return value;
    };
    EXPECT_EQ(engine.EraseThenProgramAndVerify(), c.result);
    engine.recorder().on_in8 = nullptr;
    EXPECT_EQ(CellsText(engine.recorder().page(), 9, 17, 17), "*");
    EXPECT_EQ(RowAttributes(engine.recorder().page(), 9)[16], c.marker);
    EXPECT_EQ(engine.run().VerifyFailed, c.result == EngineResult::kOk ? 0 : 1);
  }
}

// An attempt whose program phase the EC stops taking bytes in fails like a mismatch: its
// marker turns light red although the verify phase never ran.
TEST(FlashEngine, AnAttemptThatTimesOutInItsProgramPhaseShowsTheFailedMarker) {
  Engine engine(MakeProfile("sst"));
  engine.Load(BlockImage(), 65536);
  ASSERT_EQ(engine.EraseThenProgramAndVerify(), EngineResult::kOk);
  ASSERT_EQ(RowAttributes(engine.recorder().page(), 9)[16], kYellowOnBlue);
  uint32_t data_writes = 0;
  engine.recorder().on_in8 = [&](uint16_t port, uint8_t value) -> uint8_t {
    if (port == kestravo::EC_SC && data_writes >= 100) return static_cast<uint8_t>(value | kestravo::IBF);
    return value;
  };
  engine.recorder().on_out = [&](uint16_t port, uint32_t) {
    data_writes += port == kestravo::EC_DATA ? 1 : 0;
  };
  kestravo::AttemptSteps steps;
  EXPECT_EQ(kestravo::ProgramAndVerify(engine.recorder().machine(), engine.run(), &steps),
            EngineResult::kEcTimeout);
  engine.recorder().on_in8 = nullptr;
  EXPECT_EQ(steps.program, EngineResult::kEcTimeout);
  EXPECT_FALSE(steps.verify.has_value());
  EXPECT_EQ(CellsText(engine.recorder().page(), 9, 17, 17), "*");
  EXPECT_EQ(RowAttributes(engine.recorder().page(), 9)[16], kLightRedOnBlue);
}

}  // namespace
