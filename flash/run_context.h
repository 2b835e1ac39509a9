#pragma once
#include "flash/machine.h"
#include "flash/run_guards.h"
#include "flash/run_report.h"
#include "flash/run_state.h"

namespace kestravo {

// What the phases of one run work with: the machine it runs on, its state, the guards of
// what it has changed on the machine, and whoever keeps its report. The run's outline
// (driver.cpp) makes it once and hands it to each phase; a context made without a recorder
// records nothing. The flash engine below the phases is handed only the machine and the
// run state it works on.
struct RunContext {
  Machine& machine;
  RunState& run;
  RunGuards& guards;
  ReportRecorder& recorder = NoReport();
};

}  // namespace kestravo
