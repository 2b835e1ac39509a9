#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

// Exit statuses of kestravo-sim.
constexpr int kSimCliOk = 0;
constexpr int kSimCliFailed = 1;    // the command could not be done (notebook, file)
constexpr int kSimCliBadUsage = 2;  // the command line was not understood

// Runs kestravo-sim with args (the arguments after the program name): makes and inspects
// virtual notebooks and writes firmware images. Results go to out; an error is one line on
// err and a non-zero status.
int RunSimCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same, waiting busy_wait_ms (rather than the program's own bound) for a notebook that
// a run holds.
int RunSimCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              int busy_wait_ms);

// The key names `kestravo-sim keys` takes (y Y n N enter esc space) or a 4-digit hex code,
// as the BIOS keyboard service returns them (scan code x 256 + character).
bool ParseKeyName(const std::string& name, uint16_t& code);

}  // namespace sim
