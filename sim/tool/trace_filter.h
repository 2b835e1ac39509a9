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

// A folded run of reads, "<us> in8 0066 ff +<count>" (see tracing/trace.h): the line of
// one of its reads, "<us> in8 0066 ff", and the count; nothing for any other line.
struct FoldedReads {
  std::string_view read;
  uint64_t count = 0;
};
[[nodiscard]] bool ParseFoldedReads(std::string_view line, FoldedReads& folded);

// Passes the trace through filter as it is read, chunk by chunk, in whole lines. With
// expand, a line of folded reads is written as its reads again, each with the line's time
// (the last read's), and filtered as they are.
class TraceLineFilter {
 public:
  explicit TraceLineFilter(const TraceFilter& filter, bool expand = false)
      : filter_(filter), expand_(expand) {}
  void Feed(const char* data, size_t size, std::ostream& out);
  // A last line without its newline.
  void Finish(std::ostream& out);

 private:
  void Line(std::string_view line, std::ostream& out);

  const TraceFilter& filter_;
  bool expand_;
  std::string partial_;
};

}  // namespace sim
