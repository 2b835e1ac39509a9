/*
 * Reads 65536 bytes from the simulated EC in two passes, the second with extra port reads mixed
 * in, and prints the legacy USB counters of each for comparison.
 */
#include "flash/flash_run.h"

#include <gtest/gtest.h>

#include "flash/ec_host.h"
#include "sim/ec_device.h"
#include "sim/legacy_usb.h"
#include "tests/support/run_recorder.h"

namespace {
using namespace test_support;
using namespace kestravo;

TEST(Probe, Experiment) {
  for (int perturb : {0, 1}) {
    SimMachine sm;
    Hardware& hw = sm.machine.hw;
    // A failed write returns from the test, skipping any remaining pass.
    ASSERT_TRUE(EcWriteCommand(hw, 0xDC));
    ASSERT_TRUE(EcWriteCommand(hw, 0x03));
    ASSERT_TRUE(EcWriteCommand(hw, 0x00));
    for (int i = 0; i < 65536; ++i) {
      (void)EcReadData(hw);
      // With perturb set, this runs at i = 0, 7, 14 and so on, 9363 times.
      if (perturb && i % 7 == 0) (void)hw.io.In8(0x80);
    }
    std::printf("perturb=%d stolen=%llu smis=%llu\n", perturb,
                (unsigned long long)sm.nb.LegacyUsb().BytesStolen(),
                (unsigned long long)sm.nb.LegacyUsb().SmiCount());
  }
}
}  // namespace
