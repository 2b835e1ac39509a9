#pragma once
#include <cstdint>
#include <string>

#include "common/dos_services.h"

namespace kestravo {

// kestravo --info romfile: the image's identity as a run would find and show it (version,
// project, chip id, the checksum as the screen shows it, the bytes scanned, the file's
// length and whether it passes the 64 KB check), then what a flash would do with it before
// comparing it with the EC ("flash: accepted", or "flash: refused: why (exit status 2)";
// in JSON "flash", "refusal" and "refusal_status", null when accepted), without touching
// any machine. As lines
// "name: value", or one JSON object. False (and nothing written) when the file is no
// regular file that can be opened, or cannot be read back from its start.
[[nodiscard]] bool ImageInfo(DosServices& dos, const char* name, bool json, std::string& report);

}  // namespace kestravo
