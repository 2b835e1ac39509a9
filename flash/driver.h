#pragma once
#include "flash/machine.h"
#include "flash/run_report.h"

namespace kestravo {

// Each run is told to recorder as it goes, which keeps its report as the common ending
// begins; a completed run whose report could not be kept ends with kExitReportLost. A run
// given no recorder keeps no report (NoReport).

// One run of the flash utility: argv[0] is the program, argv[1] (if any) the image file;
// further arguments are ignored. Returns the exit status (see machine.h).
// backup_path (--backup FILE): before the first erase the flash is copied there, durably;
// without the copy nothing is erased.
int KestravoRun(Machine& machine, int argc, const char* const argv[],
                const char* backup_path = nullptr, ReportRecorder& recorder = NoReport());

// kestravo --read FILE: the opening of a run (screens, the system's identity), then the
// EC's flash read through the path a flash would use and written durably to FILE; the run
// ends putting back what it changed, without the final EC command (nothing was flashed,
// so nothing calls for a power-off). 0 when the copy was written, 1 otherwise.
int KestravoReadRun(Machine& machine, const char* path, ReportRecorder& recorder = NoReport());

// kestravo --verify romfile: the opening of a run and the image's identification and size
// check, then the block a flash of the image would program compared with the EC's flash,
// read as --read reads it; the run ends as --read does. Nothing is erased or written.
// 0 when the flash holds the image, 1 when it differs (the first difference said on
// standard error), 2 when there was nothing to compare: the image refused, or the flash
// not read whole.
int KestravoVerifyRun(Machine& machine, const char* image_path,
                      ReportRecorder& recorder = NoReport());

}  // namespace kestravo
