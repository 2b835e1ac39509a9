#pragma once
#include <cstdint>

#include "common/hardware.h"
#include "platform/sim_services.h"
#include "sim/notebook.h"
#include "sim/profile.h"
#include "tests/support/recording_port_io.h"

namespace test_support {

// A fresh notebook with the program's view of it: recorded ports and the virtual clock.
struct RecordedNotebook {
  explicit RecordedNotebook(const sim::Profile& profile = {})
      : nb(profile), io(nb.Io()), delay(nb) {}
  uint64_t Now() { return nb.Clock().NowUs(); }

  sim::Notebook nb;
  RecordingPortIo io;
  platform::SimDelay delay;
  Hardware hw{io, delay};
};

}  // namespace test_support
