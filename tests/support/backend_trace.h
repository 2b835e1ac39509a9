#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "sim/tool/trace_filter.h"
#include "tests/support/text_files.h"

namespace test_support {

// A trace's lines as the program made its accesses: times left out, folded reads expanded
// (as `kestravo-sim trace --expand` writes them), and what the real backend adds by design
// left out, so that a run on the real backend compares with the same run on the notebook:
// - notes: the backend's reasons (kept state, put-backs, locks, a child's steps);
// - "reading port P as the run finds it ...": the one read of P after it;
// - "reading the 8042's command byte as the run finds it ...": its handshake, through the
//   read of the answer at port 0x60;
// - "putting back what the run found ...": everything after it, up to the note that the
//   machine is put back before the final command (to the end where there is none).
inline std::vector<std::string> ProgramLines(const std::string& trace) {
  const sim::TraceFilter everything;
  sim::TraceLineFilter expand(everything, true);
  std::ostringstream expanded;
  expand.Feed(trace.data(), trace.size(), expanded);
  expand.Finish(expanded);
  std::vector<std::string> lines;
  enum class Skip { kNone, kOneRead, kThroughKbcAnswer, kPutBack } skip = Skip::kNone;
  for (const std::string& timed : Lines(expanded.str())) {
    const std::string line = timed.substr(timed.find(' ') + 1);
    if (skip == Skip::kPutBack) {
      if (line.rfind("note the machine is put back", 0) == 0) skip = Skip::kNone;
      continue;
    }
    if (line.rfind("note ", 0) == 0) {
      if (line.rfind("note putting back what the run found", 0) == 0) skip = Skip::kPutBack;
      if (line.rfind("note reading port ", 0) == 0) skip = Skip::kOneRead;
      if (line.rfind("note reading the 8042's command byte", 0) == 0) skip = Skip::kThroughKbcAnswer;
      continue;
    }
    if (skip == Skip::kOneRead) {
      skip = Skip::kNone;
      continue;
    }
    if (skip == Skip::kThroughKbcAnswer) {
      if (line.rfind("in8 0060 ", 0) == 0) skip = Skip::kNone;
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace test_support
