/*
 * Turns the port and operation lists of a command line into a TraceFilter, and passes trace text
 * through it. Feed cuts the chunks into lines, keeping an unfinished one in partial_ until its
 * newline comes, and hands them to Line, which matches and writes them. Finish has to follow the
 * last Feed, or a last line without a newline is lost. The filter is held by reference, so it must
 * outlive the TraceLineFilter.
 */
#include "sim/tool/trace_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace sim {

namespace {

constexpr std::array<const char*, 14> kOps = {"in8",   "in16",  "in32",  "out8", "out16",
                                             "out32", "mr8",   "mw8",   "int10", "int16",
                                             "begin", "exec",  "exit",  "note"};

// Empty items are kept, so "62,,66" gives three items and an empty list gives one empty item; both
// list parsers then reject the empty item.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// At most four hex digits are taken after the optional 0x, so the value fits 16 bits: "cf8" goes
// 0xc, 0xcf, 0xcf8. On failure port is left as it was.
bool ParsePort(std::string text, uint16_t& port) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  for (char c : text) {
    const char* digits = "0123456789abcdef";
    const char* at = std::strchr(digits, c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    // strchr also finds the terminating NUL of digits, so a NUL character in the text would
    // otherwise count as a digit of value 16.
    if (c == '\0' || at == nullptr) return false;
    value = value * 16 + static_cast<unsigned>(at - digits);
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// The fields of a line: its time, its operation and, for a port access, its port.
struct Fields {
  std::string_view op;
  std::string_view port;
};

// The fields are views into line and live no longer than its text. A line without a space gives
// two empty fields.
Fields Split(std::string_view line) {
  Fields fields;
  size_t at = line.find(' ');
  if (at == std::string_view::npos) return fields;
  const size_t op_end = line.find(' ', at + 1);
  fields.op = line.substr(at + 1, op_end == std::string_view::npos ? std::string_view::npos
                                                                    : op_end - at - 1);
  if (op_end != std::string_view::npos && (fields.op.substr(0, 2) == "in" || fields.op.substr(0, 3) == "out")) {
    const size_t port_end = line.find(' ', op_end + 1);
    fields.port = line.substr(op_end + 1, port_end == std::string_view::npos
                                              ? std::string_view::npos
                                              : port_end - op_end - 1);
  }
  return fields;
}

}  // namespace

bool ParseTracePorts(const std::string& list, TraceFilter& filter, std::string* error) {
  for (const std::string& item : Split(list)) {
    const size_t dash = item.find('-');
    uint16_t first = 0, last = 0;
    // A single port becomes a range of one, "62" giving 0x62 to 0x62. A range whose first port is
    // above its last is refused.
    const bool ok = dash == std::string::npos
                        ? ParsePort(item, first) && ParsePort(item, last)
                        : ParsePort(item.substr(0, dash), first) &&
                              ParsePort(item.substr(dash + 1), last) && first <= last;
    if (!ok) {
      if (error) *error = "--ports: '" + item + "' is not a port or a range of ports in hex (like 62 or cf8-cff)";
      return false;
    }
    // Ranges are added to those already in the filter, and the ones before a bad item stay there
    // when the parse fails.
    filter.ports.emplace_back(first, last);
  }
  return true;
}

bool ParseTraceOps(const std::string& list, TraceFilter& filter, std::string* error) {
  for (const std::string& item : Split(list)) {
    if (item == "in" || item == "out") {
      for (const char* width : {"8", "16", "32"}) filter.ops.push_back(item + width);
      continue;
    }
    if (std::find_if(kOps.begin(), kOps.end(), [&](const char* op) { return item == op; }) ==
        kOps.end()) {
      if (error) {
        *error = "--ops: '" + item + "' is not an operation of the trace (";
        // Comparing pointers is enough to find the last name, since op is itself an element of
        // kOps.
        for (const char* op : kOps) *error += std::string(op) + (op == kOps.back() ? "" : ", ");
        *error += ", or in and out for every width)";
      }
      return false;
    }
    filter.ops.push_back(item);
  }
  return true;
}

// An empty list lets every line through; within a list one match is enough.
bool TraceFilter::Matches(std::string_view line) const {
  const Fields fields = Split(line);
  if (!ops.empty() && std::find(ops.begin(), ops.end(), fields.op) == ops.end()) return false;
  if (!ports.empty()) {
    uint16_t port = 0;
    if (fields.port.empty() || !ParsePort(std::string(fields.port), port)) return false;
    return std::any_of(ports.begin(), ports.end(), [&](const std::pair<uint16_t, uint16_t>& range) {
      return port >= range.first && port <= range.second;
    });
  }
  return true;
}

// folded is set only on success, and its read is a view into line. "12 in8 0066 ff +3" gives "12
// in8 0066 ff" and 3.
bool ParseFoldedReads(std::string_view line, FoldedReads& folded) {
  // "<us> <op> <port> <value> +<count>": five fields, the op a port read.
  const size_t plus = line.rfind(" +");
  if (plus == std::string_view::npos || plus + 2 >= line.size()) return false;
  const std::string_view read = line.substr(0, plus);
  const Fields fields = Split(read);
  if (fields.op != "in8" && fields.op != "in16" && fields.op != "in32") return false;
  if (std::count(read.begin(), read.end(), ' ') != 3) return false;
  uint64_t count = 0;
  for (const char c : line.substr(plus + 2)) {
    // The bound is tested before the multiplication, so count * 10 + 9 cannot overflow.
    if (c < '0' || c > '9' || count > (UINT64_MAX - 9) / 10) return false;
    count = count * 10 + static_cast<uint64_t>(c - '0');
  }
  if (count == 0) return false;
  folded.read = read;
  folded.count = count;
  return true;
}

void TraceLineFilter::Line(std::string_view line, std::ostream& out) {
  FoldedReads folded;
  // The folded line is matched once for all its reads: the count at its end changes neither
  // operation nor port.
  const bool expanded = expand_ && ParseFoldedReads(line, folded);
  if (!filter_.Matches(line)) return;
  if (!expanded) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.put('\n');
    return;
  }
  for (uint64_t i = 0; i < folded.count; ++i) {
    out.write(folded.read.data(), static_cast<std::streamsize>(folded.read.size()));
    out.put('\n');
  }
}

void TraceLineFilter::Feed(const char* data, size_t size, std::ostream& out) {
  const char* end = data + size;
  while (data < end) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    if (newline == nullptr) {
      partial_.append(data, end);
      return;
    }
    std::string_view line(data, static_cast<size_t>(newline - data));
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    // line may be a view of partial_, so partial_ is cleared only after the line is written.
    Line(line, out);
    partial_.clear();
    data = newline + 1;
  }
}

void TraceLineFilter::Finish(std::ostream& out) {
  // The last line is written with a newline even though its input had none.
  if (!partial_.empty()) Line(partial_, out);
  partial_.clear();
}

}  // namespace sim
