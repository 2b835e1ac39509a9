/*
 * Checks that a text trace of port accesses is cut down to the wanted lines, and that folded runs
 * of equal reads can be written out again as single reads. The port and operation parsers fill a
 * filter, a line filter built from it takes the text in pieces of arbitrary size through Feed, and
 * Finish must come last to release a line still waiting for its newline. The helpers vary the
 * piece size, so line reassembly is tested along with matching. One test writes its input with the
 * trace recorder itself, and the last two go through the command line on a notebook's own trace
 * file.
 */
#include "sim/tool/trace_filter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/tool/sim_cli.h"
#include "tests/support/image_files.h"
#include "tests/support/text_files.h"
#include "tracing/trace.h"

namespace {

// Each line is a time, an operation and its operands. Lines such as begin, int10 or exec carry no
// port, so any port list drops them. The case table and the command-line test repeat these lines
// literally, so an edit here has to be made there too.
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

// An empty argument means the list is not given, so its parser is skipped; the parser itself
// refuses an empty string.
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
  // The last piece is clipped to what is left, so a chunk larger than the trace feeds it whole in
  // one call.
  for (size_t at = 0; at < trace.size(); at += chunk)
    lines.Feed(trace.data() + at, std::min(chunk, trace.size() - at), out);
  lines.Finish(out);
  return out.str();
}

// With both lists given a line must pass both: "66" with "in8" keeps only time 9, as time 10 is an
// out8 and time 11 is on port 62. Ports are hexadecimal with or without 0x, in either case, and a
// range includes both ends. The operation "out" takes in out8 and out32 alike.
TEST(TraceFilter, KeepsTheLinesEveryGivenListMatches) {
  struct Case {
    const char* ports;
    const char* ops;
    const char* kept;
  };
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
    EXPECT_EQ(Filter(c.ports, c.ops, 7), c.kept);
  }
  EXPECT_EQ(Filter("", ""), kTrace) << "no list keeps everything";
}

std::string PassThrough(const std::string& trace, const sim::TraceFilter& filter, bool expand,
                size_t chunk = 4096) {
  sim::TraceLineFilter lines(filter, expand);
  std::ostringstream out;
  for (size_t at = 0; at < trace.size(); at += chunk)
    lines.Feed(trace.data() + at, std::min(chunk, trace.size() - at), out);
  lines.Finish(out);
  return out.str();
}

// Each line without its time.
std::vector<std::string> Untimed(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A line without a space is kept whole, because npos + 1 wraps to 0.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

// A folded trace expanded is the unfolded one line for line, apart from the times of the
// reads a line folded; the filters keep or drop a folded line's reads together.
TEST(TraceFilter, ExpandingAFoldedTraceGivesBackEveryRead) {
  // The suffix counts further reads equal to the one before: the read at 3 followed by "+3" at 90
  // makes four reads, the last three all timed 90 once expanded.
  const std::string folded =
      "0 begin KESTRAVO\n"
      "3 in8 0066 00\n"
      "90 in8 0066 00 +3\n"
      "91 out8 0066 93\n"
      "92 in16 0062 00ab\n"
      "93 in16 0062 00ab +2\n"
      "94 in8 0064 1c\n"
      "95 in8 0064 1c +1";  // the last line without its newline
  const std::string expanded =
      "0 begin KESTRAVO\n3 in8 0066 00\n90 in8 0066 00\n90 in8 0066 00\n90 in8 0066 00\n"
      "91 out8 0066 93\n92 in16 0062 00ab\n93 in16 0062 00ab\n93 in16 0062 00ab\n"
      "94 in8 0064 1c\n95 in8 0064 1c\n";
  const sim::TraceFilter none;
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(PassThrough(folded, none, true, chunk), expanded);
    EXPECT_EQ(PassThrough(folded, none, false, chunk), folded + "\n") << "kept as it is unexpanded";
  }
  sim::TraceFilter ec;
  std::string error;
  ASSERT_TRUE(sim::ParseTracePorts("66", ec, &error));
  ASSERT_TRUE(sim::ParseTraceOps("in8", ec, &error));
  EXPECT_EQ(PassThrough(folded, ec, true), "3 in8 0066 00\n90 in8 0066 00\n90 in8 0066 00\n90 in8 0066 00\n");
  EXPECT_EQ(PassThrough(folded, ec, false), "3 in8 0066 00\n90 in8 0066 00 +3\n");

  // Lines like a folded one that are not: left as they are.
  for (const char* line : {"5 note waited +3", "5 out8 0066 00 +3", "5 in8 0066 00 +0",
                           "5 in8 0066 00 +3x", "5 in8 0066 +3", "5 in8 0066 00 +",
                           "5 in8 0066 00 +99999999999999999999999"}) {
    SCOPED_TRACE(line);
    // Refused in turn: a note, a write, a count of zero, a letter after the count, a missing
    // value, a missing count, and a count too large for 64 bits.
    sim::FoldedReads reads;
    EXPECT_FALSE(sim::ParseFoldedReads(line, reads));
    EXPECT_EQ(PassThrough(line, none, true), std::string(line) + "\n");
  }
}

// The round trip through the trace itself: the same accesses written folded and unfolded,
// polls among them, come out alike once the folded trace is expanded.
TEST(TraceFilter, AFoldedTraceExpandedIsTheUnfoldedTraceApartFromTimes) {
  const test_support::TempDirectory temp;
  const std::string dir = temp.Path();
  const std::string plain_path = dir + "/trace_filter_plain.log";
  const std::string folded_path = dir + "/trace_filter_folded.log";
  std::remove(plain_path.c_str());
  std::remove(folded_path.c_str());
  uint64_t now_us = 0;
  {
    tracing::Trace plain(now_us);
    tracing::Trace folded(now_us);
    folded.SetFoldReads(true);
    ASSERT_TRUE(plain.Open(plain_path));
    ASSERT_TRUE(folded.Open(folded_path));
    // A fixed seed, with plain remainders instead of library distributions, gives the same
    // accesses on every run and platform.
    std::mt19937 random(11);
    for (int i = 0; i < 20000; ++i) {
      // Kinds 0 to 4 are polls, so five steps in eight write 1 to 20 equal reads. With three ports
      // and two values, neighbouring steps often repeat the same read and a run can continue from
      // one step into the next.
      const auto kind = random() % 8;
      const auto port = static_cast<uint16_t>(0x60 + random() % 3);
      const auto value = static_cast<uint8_t>(random() % 2);
      const auto polls = 1 + random() % 20;
      // Both traces get the same step before the clock moves, so they differ only in folding.
      for (tracing::Trace* t : {&plain, &folded}) {
        if (kind < 5) {
          for (unsigned poll = 0; poll < polls; ++poll) t->In8(port, value);
        } else if (kind == 5) {
          t->Io("in16", port, 2, value);
        } else if (kind == 6) {
          t->Out8(port, value);
        } else if (i % 50 == 7) {
          // A flush can fall between two steps that poll the same port and value, so it must
          // neither lose nor double any reads of a run.
          t->Flush();
        } else {
          t->Note("between");
        }
      }
      now_us += random() % 3;
    }
  }
  // The traces went out of scope above, and nothing flushes them after the loop, so their
  // destruction has to complete the files before they are read.
  const std::string plain = test_support::ReadText(plain_path);
  const std::string folded = test_support::ReadText(folded_path);
  // Without this the comparison below would also pass if nothing had been folded.
  ASSERT_LT(folded.size(), plain.size() / 2) << "runs were folded";
  EXPECT_EQ(Untimed(PassThrough(folded, sim::TraceFilter{}, true)), Untimed(plain));
  std::remove(plain_path.c_str());
  std::remove(folded_path.c_str());
}

TEST(TraceFilter, ALastLineWithoutItsNewlineIsFiltered) {
  sim::TraceFilter filter;
  // The error pointer may be null, here with a list that parses.
  ASSERT_TRUE(sim::ParseTraceOps("exit", filter, nullptr));
  sim::TraceLineFilter lines(filter);
  std::ostringstream out;
  const std::string text = "16 exec PORTMUTE.EXE\n17 exit 0";
  lines.Feed(text.data(), text.size(), out);
  lines.Finish(out);
  EXPECT_EQ(out.str(), "17 exit 0\n");
}

TEST(TraceFilter, RefusesListsItCannotRead) {
  // "10000" is one past the highest port, FFFF, and "66-62" runs backwards.
  for (const char* ports : {"", "62,", "x62", "10000", "66-62", "6g", "-5"}) {
    sim::TraceFilter filter;
    std::string error;
    EXPECT_FALSE(sim::ParseTracePorts(ports, filter, &error)) << ports;
    EXPECT_NE(error.find("--ports"), std::string::npos) << error;
  }
  // Operation names are matched in lower case only, unlike the hexadecimal digits of ports.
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
  std::string dir_template = testing::TempDir() + "trace_filter_XXXXXX";
  // mkdtemp replaces the X's in place, so the string holds the real directory only after this
  // call, and the notebook path must be built from it afterwards.
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::string dir = std::string(dir_template) + "/nb";
  auto cli = [](const std::vector<std::string>& args, std::string* out_text = nullptr) {
    std::ostringstream out, err;
    const int status = sim::RunSimCli(args, out, err);
    if (out_text) *out_text = out.str();
    return status;
  };
  ASSERT_EQ(cli({"new", dir, "--trace"}), 0);
  {
    // Truncating replaces whatever the new notebook has in its trace, so the output can be
    // compared with the literal text.
    std::ofstream trace(dir + "/trace.log", std::ios::binary | std::ios::trunc);
    trace << kTrace;
  }
  std::string out;
  EXPECT_EQ(cli({"trace", dir, "--ports", "60-66", "--ops", "in8"}, &out), 0);
  EXPECT_EQ(out, "9 in8 0066 08\n11 in8 0062 30\n12 in8 0064 1c\n");
  EXPECT_EQ(cli({"trace", dir}, &out), 0);
  EXPECT_EQ(out, kTrace);
  EXPECT_EQ(cli({"trace", dir, "--ports", "6z"}), sim::kSimCliBadUsage);
  // A list given but empty is bad usage; only leaving the option out keeps everything.
  EXPECT_EQ(cli({"trace", dir, "--ops", ""}), sim::kSimCliBadUsage);
  EXPECT_EQ(cli({"trace", dir, "--clear", "--ops", "in8"}), sim::kSimCliBadUsage);
  std::filesystem::remove_all(dir_template);
}

// --expand on the notebook's trace, with and without the filters; refused with --clear.
TEST(TraceFilter, KestravoSimTraceExpandsFoldedReads) {
  std::string dir_template = testing::TempDir() + "trace_filter_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::string dir = std::string(dir_template) + "/nb";
  auto cli = [](const std::vector<std::string>& args, std::string* out_text = nullptr) {
    std::ostringstream out, err;
    const int status = sim::RunSimCli(args, out, err);
    if (out_text) *out_text = out.str();
    return status;
  };
  ASSERT_EQ(cli({"new", dir, "--trace"}), 0);
  const std::string folded = "0 begin KESTRAVO\n4 in8 0066 02\n9 in8 0066 02 +2\n10 out8 0066 93\n";
  {
    std::ofstream trace(dir + "/trace.log", std::ios::binary | std::ios::trunc);
    trace << folded;
  }
  std::string out;
  EXPECT_EQ(cli({"trace", dir}, &out), 0);
  EXPECT_EQ(out, folded);
  EXPECT_EQ(cli({"trace", dir, "--expand"}, &out), 0);
  EXPECT_EQ(out, "0 begin KESTRAVO\n4 in8 0066 02\n9 in8 0066 02\n9 in8 0066 02\n10 out8 0066 93\n");
  // The count suffix does not hide the operation from the filter: the folded in8 line passes and
  // comes out as its two reads, while the out8 is dropped.
  EXPECT_EQ(cli({"trace", dir, "--expand", "--ops", "in8"}, &out), 0);
  EXPECT_EQ(out, "4 in8 0066 02\n9 in8 0066 02\n9 in8 0066 02\n");
  EXPECT_EQ(cli({"trace", dir, "--clear", "--expand"}), sim::kSimCliBadUsage);
  std::filesystem::remove_all(dir_template);
}

}  // namespace
