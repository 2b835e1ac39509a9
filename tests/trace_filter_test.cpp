/*
 * Checks how a notebook's trace is filtered by port and by operation, first through the list
 * parsers and the line filter directly and then through the command line. The direct tests feed
 * the fixed trace or a short text to TraceLineFilter and compare what comes out. The last test
 * puts the same trace into a new notebook and expects the trace command to give matching results.
 */
#include "sim/tool/trace_filter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/tool/sim_cli.h"

namespace {

// Each line is a time, an operation and its operands. Ports 62, 64 and 66, both directions and
// several widths appear, so that a list that matches too much or too little changes the result.
const char* const kTrace =
    "0 begin KESTRAVO\n"
    "1 out32 0cf8 8000f880\n"
    "2 in32 0cfc 00000401\n"
    "9 in8 0066 08\n"
    "10 out8 0066 93\n"
    "11 in8 0062 30\n"
    "12 in8 0064 1c\n"
    "13 mr8 f0000020 ff\n"
    "14 int10 09 44 0e\n"
    "15 int16 00 1579\n"
    "16 exec PORTMUTE.EXE\n"
    "17 exit 0\n";

// An empty list is not parsed at all, which leaves that side of the filter as it was built. chunk
// is how many bytes each Feed gets, so a small one cuts lines in the middle.
std::string Filter(const std::string& ports, const std::string& ops, size_t chunk = 4096) {
  sim::TraceFilter filter;
  std::string error;
  if (!ports.empty()) {
    EXPECT_TRUE(sim::ParseTracePorts(ports, filter, &error)) << error;
  }
  if (!ops.empty()) {
    EXPECT_TRUE(sim::ParseTraceOps(ops, filter, &error)) << error;
  }
  sim::TraceLineFilter lines(filter);
  std::ostringstream out;
  const std::string trace = kTrace;
  for (size_t at = 0; at < trace.size(); at += chunk)
    lines.Feed(trace.data() + at, std::min(chunk, trace.size() - at), out);
  lines.Finish(out);
  return out.str();
}

TEST(TraceFilter, KeepsTheLinesEveryGivenListMatches) {
  struct Case {
    const char* ports;
    const char* ops;
    const char* kept;
  };
  // Ports are hexadecimal in either case, with or without 0x, and ranges include both ends. A port
  // list drops lines that have no port, such as mr8 and int10. "out" stands for every width, here
  // out32 and out8. With both lists a line must match both: 66 with in8 keeps the read at 9 and
  // drops the write at 10.
  const Case cases[] = {
      {"62,66", "", "9 in8 0066 08\n10 out8 0066 93\n11 in8 0062 30\n"},
      {"0x62-0x66", "", "9 in8 0066 08\n10 out8 0066 93\n11 in8 0062 30\n12 in8 0064 1c\n"},
      {"CF8-CFF", "", "1 out32 0cf8 8000f880\n2 in32 0cfc 00000401\n"},
      {"", "out", "1 out32 0cf8 8000f880\n10 out8 0066 93\n"},
      {"", "int10,int16", "14 int10 09 44 0e\n15 int16 00 1579\n"},
      {"", "begin,exec,exit", "0 begin KESTRAVO\n16 exec PORTMUTE.EXE\n17 exit 0\n"},
      {"66", "in8", "9 in8 0066 08\n"},
      {"60", "", ""},
      {"", "mr8", "13 mr8 f0000020 ff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ports) + " / " + c.ops);
    EXPECT_EQ(Filter(c.ports, c.ops), c.kept);
    // Lines cut across reads come out whole and the same.
    EXPECT_EQ(Filter(c.ports, c.ops, 1), c.kept);
    // Seven bytes at a time makes the cuts fall at different places from line to line.
    EXPECT_EQ(Filter(c.ports, c.ops, 7), c.kept);
  }
  EXPECT_EQ(Filter("", ""), kTrace) << "no list keeps everything";
}

TEST(TraceFilter, ALastLineWithoutItsNewlineIsFiltered) {
  sim::TraceFilter filter;
  // The error pointer may be null.
  ASSERT_TRUE(sim::ParseTraceOps("exit", filter, nullptr));
  sim::TraceLineFilter lines(filter);
  std::ostringstream out;
  const std::string text = "16 exec PORTMUTE.EXE\n17 exit 0";
  lines.Feed(text.data(), text.size(), out);
  // The last line has no newline to complete it in Feed, so it is due by the time Finish returns,
  // and it comes out with a newline added.
  lines.Finish(out);
  EXPECT_EQ(out.str(), "17 exit 0\n");
}

TEST(TraceFilter, RefusesListsItCannotRead) {
  // Refused are an empty list, an empty item after a comma, a port above ffff, a range that runs
  // backwards, and text that is not hexadecimal.
  for (const char* ports : {"", "62,", "x62", "10000", "66-62", "6g", "-5"}) {
    sim::TraceFilter filter;
    std::string error;
    EXPECT_FALSE(sim::ParseTracePorts(ports, filter, &error)) << ports;
    EXPECT_NE(error.find("--ports"), std::string::npos) << error;
  }
  // Names are matched by case, and a width that does not exist, as in in9, is refused.
  for (const char* ops : {"", "in9", "out8,", "INT10", "read"}) {
    sim::TraceFilter filter;
    std::string error;
    EXPECT_FALSE(sim::ParseTraceOps(ops, filter, &error)) << ops;
    EXPECT_NE(error.find("--ops"), std::string::npos) << error;
  }
}

}  // namespace

namespace {

TEST(TraceFilter, KestravoSimTraceFiltersTheNotebooksTrace) {
  char dir_template[] = "/tmp/trace_filter_XXXXXX";
  // mkdtemp writes the name it chose over the X's, so the template has to be a writable array.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = std::string(dir_template) + "/nb";
  auto cli = [](const std::vector<std::string>& args, std::string* out_text = nullptr) {
    std::ostringstream out, err;
    const int status = sim::RunSimCli(args, out, err);
    if (out_text) *out_text = out.str();
    return status;
  };
  ASSERT_EQ(cli({"new", dir, "--trace"}), 0);
  {
    // Replaces the notebook's own trace with the known one. The inner block closes the stream, so
    // the text is on disk before the command reads it.
    std::ofstream trace(dir + "/trace.log", std::ios::binary | std::ios::trunc);
    trace << kTrace;
  }
  std::string out;
  EXPECT_EQ(cli({"trace", dir, "--ports", "60-66", "--ops", "in8"}, &out), 0);
  EXPECT_EQ(out, "9 in8 0066 08\n11 in8 0062 30\n12 in8 0064 1c\n");
  EXPECT_EQ(cli({"trace", dir}, &out), 0);
  EXPECT_EQ(out, kTrace);
  // A list that cannot be read is bad usage, and so is an empty one given outright or a filter
  // together with --clear.
  EXPECT_EQ(cli({"trace", dir, "--ports", "6z"}), sim::kSimCliBadUsage);
  EXPECT_EQ(cli({"trace", dir, "--ops", ""}), sim::kSimCliBadUsage);
  EXPECT_EQ(cli({"trace", dir, "--clear", "--ops", "in8"}), sim::kSimCliBadUsage);
  std::filesystem::remove_all(dir_template);
}

}  // namespace
