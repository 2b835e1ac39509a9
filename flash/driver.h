#pragma once
#include "flash/machine.h"

namespace kestravo {

// One run of the flash utility: argv[0] is the program, argv[1] (if any) the image file;
// further arguments are ignored. Returns the exit status (see machine.h).
int KestravoRun(Machine& machine, int argc, const char* const argv[]);

}  // namespace kestravo
