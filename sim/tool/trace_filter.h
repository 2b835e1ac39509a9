#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// What `kestravo-sim trace --ports LIST --ops LIST` keeps of a trace. Each list given must
// match: --ports keeps port accesses (in8 ... out32) to the ports listed, --ops keeps lines
// whose operation is listed. A line that has no port does not match --ports.
struct TraceFilter {
  std::vector<std::pair<uint16_t, uint16_t>> ports;  // inclusive ranges
  std::vector<std::string> ops;

  bool Empty() const { return ports.empty() && ops.empty(); }
  bool Matches(std::string_view line) const;
};

// "62,66,cf8-cff": ports and ranges in hex, with or without 0x.
[[nodiscard]] bool ParseTracePorts(const std::string& list, TraceFilter& filter,
                                   std::string* error);
// "out8,int10": operations as the trace writes them; "in" and "out" stand for every width.
[[nodiscard]] bool ParseTraceOps(const std::string& list, TraceFilter& filter, std::string* error);

// Passes the trace through filter as it is read, chunk by chunk, in whole lines.
class TraceLineFilter {
 public:
  explicit TraceLineFilter(const TraceFilter& filter) : filter_(filter) {}
  void Feed(const char* data, size_t size, std::ostream& out);
  // A last line without its newline.
  void Finish(std::ostream& out);

 private:
  const TraceFilter& filter_;
  std::string partial_;
};

}  // namespace sim
