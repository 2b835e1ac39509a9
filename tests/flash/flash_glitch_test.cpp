// A moment in which the flash part cannot be reached fails one attempt, not the flash.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flash/machine.h"
#include "tests/support/run_recorder.h"

namespace {

using test_support::CellsText;
using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::PaddedImage;
using test_support::RunRecorder;

constexpr uint8_t SPI_CHIP_ERASE = 0xC7;

// On the direct path the bridge loses the part for a while after the 1000th page program.
// A short loss fails that attempt: the block is erased and programmed again and the flash
// completes. A loss that lasts through a whole erase of the block gives it up, with the EC
// taken out of flash-update mode as after any flash.
TEST(BridgeGlitch, AShortLossIsRetriedALongOneGivesTheBlockUp) {
  struct Case {
    const char* fault;
    int status;
    std::string message;
    long chip_erases;
    bool flashed;
  };
  const Case cases[] = {
      {"bridge-glitch=1000:10", kestravo::kExitCompleted, "Flash Completely !", 2, true},
      {"bridge-glitch=1000:60000", kestravo::kExitFlashError,
       "Flash Error !", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    RunRecorder r(MakeProfile("direct", {c.fault}));
    r.RecordSpiOpcodes();
    const std::vector<uint8_t> image = MarkedImage(65536);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.Run(image), c.status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CellsText(r.page(), 13, 4, 3 + static_cast<int>(c.message.size())), c.message);
    // The cause is said on standard error, never on the screen.
    EXPECT_EQ(err.find("Flash Error ! The flash part does not answer.") != std::string::npos,
              !c.flashed)
        << err;
    const std::vector<uint8_t>& opcodes = r.SpiOpcodes();
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), SPI_CHIP_ERASE), c.chip_erases);
    EXPECT_EQ(r.FlashCells() == PaddedImage(image), c.flashed);
    EXPECT_EQ(r.EcOutline(), "VNCDXDXF");
  }
}

}  // namespace
