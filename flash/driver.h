#pragma once
#include "flash/machine.h"

namespace kestravo {

// One run of the flash utility: argv[0] is the program, argv[1] (if any) the image file;
// further arguments are ignored. Returns the exit status (see machine.h).
// backup_path (--backup FILE): before the first erase the flash is copied there, durably;
// without the copy nothing is erased.
int KestravoRun(Machine& machine, int argc, const char* const argv[],
                const char* backup_path = nullptr);

// kestravo --read FILE: the opening of a run (screens, the system's identity), then the
// EC's flash read through the path a flash would use and written durably to FILE; the run
// ends putting back what it changed, without the final EC command (nothing was flashed,
// so nothing calls for a power-off). 0 when the copy was written, 1 otherwise.
int KestravoReadRun(Machine& machine, const char* path);

}  // namespace kestravo
