#include "flash/flash_run.h"

#include <gtest/gtest.h>

#include "sim/legacy_usb.h"
#include "tests/support/run_recorder.h"

namespace {
using namespace test_support;

TEST(Probe, Experiment) {
  for (Child child : {Child::kPortmute, Child::kUnset}) {
    for (const char* preset : {"sst", "generic", "direct"}) {
      RunRecorder r(MakeProfile(preset), child);
      int status = r.Run(MarkedImage());
      std::printf("%s child=%d status=%d stolen=%llu smis=%llu log=%zu other=%zu us=%llu\n", preset,
                  int(child), status, (unsigned long long)r.nb().LegacyUsb().BytesStolen(),
                  (unsigned long long)r.nb().LegacyUsb().SmiCount(), r.Log().size(),
                  r.OtherWrites(), (unsigned long long)r.nb().Clock().NowUs());
      std::printf("%s\n", RowText(r.page(), 13).c_str());
    }
  }
}
}  // namespace
