// A run's outcome does not depend on where in the legacy-USB emulation's millisecond it
// starts.
//
// Until PORTMUTE.EXE has run, the emulation's SMI handler takes an EC answer off the data
// port each millisecond while the EC is in flash-update mode. The flash-maker read comes
// before PORTMUTE.EXE, so at some phases of the clock the SMI takes its answer: the read
// then finds no OBF, but the data port still holds the maker code.

#include <gtest/gtest.h>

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

constexpr uint64_t kPhasesUs = 1000;  // one period of the emulation's SMI
constexpr uint64_t kShards = 10;

struct Outcome {
  int status;
  std::string message;
  std::string ec_outline;
  bool flashed;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "status " << o.status << ", \"" << o.message << "\", EC " << o.ec_outline
             << (o.flashed ? ", flashed" : ", not flashed");
}

Outcome RunFromPhase(const std::string& preset, uint64_t phase_us) {
  RunRecorder r(MakeProfile(preset));
  r.nb().Clock().Advance(phase_us);
  const std::vector<uint8_t> image = MarkedImage(65536);
  const int status = r.Run(image);
  return {status, CellsText(r.page(), 13, 4, 40), r.EcOutline(), r.FlashCells() == PaddedImage(image)};
}

class ClockPhase : public ::testing::TestWithParam<std::tuple<const char*, uint64_t>> {};

TEST_P(ClockPhase, EveryPhaseOfTheMillisecondGivesTheSameCompletedFlash) {
  const auto [preset, shard] = GetParam();
  const Outcome expected{kestravo::kExitCompleted,
                         "Flash Completely !                   ", "VNCDXDMEPRXF", true};
  for (uint64_t phase = shard; phase < kPhasesUs; phase += kShards) {
    const Outcome outcome = RunFromPhase(preset, phase);
    ASSERT_EQ(outcome, expected) << preset << " from phase " << phase << " us";
  }
}

INSTANTIATE_TEST_SUITE_P(EcPathPresets, ClockPhase,
                         ::testing::Combine(::testing::Values("sst", "generic"),
                                            ::testing::Range<uint64_t>(0, kShards)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param)) + "_phases_" +
                                  std::to_string(std::get<1>(test.param)) + "_mod_10";
                         });

}  // namespace
