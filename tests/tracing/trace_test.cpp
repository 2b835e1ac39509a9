// The trace file, line by line: "<virtual us> <op> <fields...>" with hex in lower case,
// as the programs' traces have always been written, whatever the buffering behind it.
#include "tracing/trace.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "sim/virtual_clock.h"
#include "tests/support/image_files.h"

namespace {

// Appends line at the file's end through a stream of its own, as a child run does while the
// parent's trace is open.
[[nodiscard]] bool AppendAsAnotherProgram(const std::string& path, const char* line) {
  std::FILE* other = std::fopen(path.c_str(), "a");
  if (other == nullptr) return false;
  const bool written = std::fputs(line, other) >= 0;
  return std::fclose(other) == 0 && written;
}

class TraceFile : public testing::Test {
 protected:
  void SetUp() override { std::remove(path.c_str()); }
  void TearDown() override { std::remove(path.c_str()); }

  std::string Text() const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const test_support::TempDirectory temp;
  const std::string path = temp.Path() + "/trace_test_" +
                           testing::UnitTest::GetInstance()->current_test_info()->name() +
                           ".log";
  sim::VirtualClock clock;
};

TEST_F(TraceFile, EveryLineKindIsWrittenInItsFormat) {
  {
    tracing::Trace trace(clock.NowRef());
    ASSERT_TRUE(trace.Open(path));
    trace.Begin("KESTRAVO");
    clock.Advance(7);
    trace.Io("in8", 0x0066, 1, 0x08);
    trace.Io("in16", 0x0CFC, 2, 0x00AB);
    trace.Io("in32", 0x0CFC, 4, 0x1);
    trace.Io("out8", 0xFFFF, 1, 0xFF);
    trace.Io("out16", 0x0000, 2, 0xBEEF);
    trace.Io("out32", 0x0CF8, 4, 0x8000F880u);
    trace.Io("in8", 0x0062, 1, 0x1234);  // the width gives the least digits, not the most
    clock.Advance(3);
    trace.Mem("mr8", 0xFEB00020u, 0x0A);
    trace.Mem("mw8", 0x00000000u, 0x00);
    trace.Int10SetCursorType(0x0607);
    trace.Int10SetCursorPosition(0x0C03);
    trace.Int10WriteCharAttr('K', 0x1F);
    trace.Int16ReadKey(0x1579);
    clock.Advance(990);
    trace.Exec("PORTMUTE.EXE");
    trace.Exit(7);
    trace.Exit(0);
    trace.Exit(-1);
    trace.Exit(INT_MIN);
    trace.Exit(INT_MAX);
    trace.Note("port 0x80 refused: outside the claimed ranges");
    trace.Note(std::string("cut\0off", 7));  // a text ends at its NUL
    trace.Note("");
    trace.Exec("");
    trace.Begin("PORTMUTE");
    clock.Set(18446744073709551614u);
    trace.Io("out8", 0x0080, 1, 0x5A);
    trace.Out8(0x0080, 0x5A);
    clock.Set(5);  // a notebook restored to an earlier state
    trace.Io("in8", 0x0064, 1, 0x1C);
    trace.In8(0x0064, 0x1C);
    clock.Advance(4);
    trace.In8(0x0000, 0x00);
    trace.Out8(0xFFFF, 0xFF);
  }
  EXPECT_EQ(Text(),
            "0 begin KESTRAVO\n"
            "7 in8 0066 08\n"
            "7 in16 0cfc 00ab\n"
            "7 in32 0cfc 00000001\n"
            "7 out8 ffff ff\n"
            "7 out16 0000 beef\n"
            "7 out32 0cf8 8000f880\n"
            "7 in8 0062 1234\n"
            "10 mr8 feb00020 0a\n"
            "10 mw8 00000000 00\n"
            "10 int10 01 0607\n"
            "10 int10 02 0c03\n"
            "10 int10 09 4b 1f\n"
            "10 int16 00 1579\n"
            "1000 exec PORTMUTE.EXE\n"
            "1000 exit 7\n"
            "1000 exit 0\n"
            "1000 exit -1\n"
            "1000 exit -2147483648\n"
            "1000 exit 2147483647\n"
            "1000 note port 0x80 refused: outside the claimed ranges\n"
            "1000 note cut\n"
            "1000 note \n"
            "1000 exec \n"
            "1000 begin PORTMUTE\n"
            "18446744073709551614 out8 0080 5a\n"
            "18446744073709551614 out8 0080 5a\n"
            "5 in8 0064 1c\n"
            "5 in8 0064 1c\n"
            "9 in8 0000 00\n"
            "9 out8 ffff ff\n");
}

// A run's lines come a microsecond or a few apart, with jumps over busy waits and a clock
// set back when a notebook is restored; each line's time is its own, in decimal. The
// expected text is printed with the formats the trace has always had.
TEST_F(TraceFile, ManyLinesAcrossBufferFillsMatchTheirPrintedText) {
  std::mt19937 random(7);
  std::string expected;
  char line[128];
  {
    tracing::Trace trace(clock.NowRef());
    ASSERT_TRUE(trace.Open(path));
    const char* ops[] = {"in8", "in16", "in32", "out8", "out16", "out32"};
    const unsigned widths[] = {1, 2, 4, 1, 2, 4};
    // Starts just below a digit more, and around a count-up that carries through every
    // digit: 999999 -> 1000000, 1999999 -> 2000000.
    for (uint64_t start_us : {uint64_t{0}, uint64_t{999'990}, uint64_t{1'999'995},
                              uint64_t{99'999'999'999'999'990u}, uint64_t{42}}) {
      clock.Set(start_us);
      for (int i = 0; i < 20000; ++i) {
        const auto pick = static_cast<unsigned>(random() % 6);
        // A run's ports are a few, some alike in their low bits (each a line of its own
        // text), as often as any port at all.
        const uint16_t few_ports[] = {0x0062, 0x0042, 0x0066, 0x0046, 0x004e, 0x104e, 0x0000};
        const auto port = random() % 2 == 0 ? few_ports[random() % std::size(few_ports)]
                                            : static_cast<uint16_t>(random());
        const uint32_t value = static_cast<uint32_t>(random()) >> (32 - 8 * widths[pick]);
        // Byte cycles come through the byte lines as often as through Io.
        if (pick == 0 && random() % 2 == 0) {
          trace.In8(port, static_cast<uint8_t>(value));
        } else if (pick == 3 && random() % 2 == 0) {
          trace.Out8(port, static_cast<uint8_t>(value));
        } else {
          trace.Io(ops[pick], port, widths[pick], value);
        }
        std::snprintf(line, sizeof line, "%" PRIu64 " %s %04x %0*x\n", clock.NowUs(), ops[pick],
                      port, static_cast<int>(widths[pick] * 2), value);
        expected += line;
        // Mostly the next microsecond, sometimes further (a busy wait) or the same.
        const auto step = static_cast<unsigned>(random() % 16);
        clock.Advance(step < 10 ? step : step * 1000);
      }
      const auto address = static_cast<uint32_t>(random());
      trace.Mem("mw8", address, 0x5A);
      std::snprintf(line, sizeof line, "%" PRIu64 " mw8 %08x %02x\n", clock.NowUs(), address,
                    0x5A);
      expected += line;
    }
  }
  const std::string text = Text();
  ASSERT_GT(text.size(), 2 * tracing::Trace::kBufferBytes);
  EXPECT_EQ(text, expected);
}

// The notebook flushes before a child run and at every save, closes when another trace
// file is asked for, and destroys its trace at the end; the child appends to the same
// file in between.
TEST_F(TraceFile, LinesReachTheFileOnFlushCloseAndDestructionAndAReopenAppends) {
  tracing::Trace trace(clock.NowRef());
  ASSERT_TRUE(trace.Open(path));
  trace.Begin("KESTRAVO");
  trace.Flush();
  EXPECT_EQ(Text(), "0 begin KESTRAVO\n");

  const std::string long_note(3 * tracing::Trace::kBufferBytes + 17, 'n');
  clock.Advance(1);
  trace.Note(long_note);
  trace.Exit(0);
  trace.Close();
  EXPECT_FALSE(trace.Enabled());
  trace.Exit(1);  // closed: nothing
  const std::string closed = "0 begin KESTRAVO\n1 note " + long_note + "\n1 exit 0\n";
  EXPECT_EQ(Text(), closed);

  {
    tracing::Trace child(clock.NowRef());
    ASSERT_TRUE(child.Open(path));
    child.Begin("PORTMUTE");
  }
  EXPECT_EQ(Text(), closed + "1 begin PORTMUTE\n");
  ASSERT_TRUE(trace.Open(path));
  trace.Exit(2);
  trace.Flush();
  EXPECT_EQ(Text(), closed + "1 begin PORTMUTE\n1 exit 2\n");
}

// A run of alike port reads is its first read's line, then one "+<count>" line for the
// rest, timed at the last read; anything else between two reads keeps them apart.
TEST_F(TraceFile, FoldedReadsAreTheFirstReadThenOneLineForTheRest) {
  struct Case {
    const char* name;
    std::function<void(tracing::Trace&, sim::VirtualClock&)> calls;
    const char* text;
  };
  auto polls = [](tracing::Trace& t, sim::VirtualClock& c, uint16_t port, uint8_t value, int n) {
    for (int i = 0; i < n; ++i) {
      t.In8(port, value);
      c.Advance(1);
    }
  };
  const Case cases[] = {
      {"a single read stays as it was",
       [&](tracing::Trace& t, sim::VirtualClock& c) { polls(t, c, 0x66, 0x02, 1); },
       "0 in8 0066 02\n"},
      {"two reads: the first and +1 at the second's time",
       [&](tracing::Trace& t, sim::VirtualClock& c) { polls(t, c, 0x66, 0x02, 2); },
       "0 in8 0066 02\n1 in8 0066 02 +1\n"},
      {"a long poll, ended by the write after it",
       [&](tracing::Trace& t, sim::VirtualClock& c) {
         polls(t, c, 0x66, 0x02, 1000);
         t.Out8(0x66, 0x93);
       },
       "0 in8 0066 02\n999 in8 0066 02 +999\n1000 out8 0066 93\n"},
      {"a new value, a new port, another width each start a run",
       [&](tracing::Trace& t, sim::VirtualClock& c) {
         polls(t, c, 0x66, 0x02, 3);
         polls(t, c, 0x66, 0x00, 2);
         polls(t, c, 0x62, 0x00, 1);
         t.Io("in16", 0x62, 2, 0x00);
         t.Io("in16", 0x62, 2, 0x00);
         t.Io("in32", 0x62, 4, 0x00);
         t.Io("in32", 0x62, 4, 0x00);
       },
       "0 in8 0066 02\n2 in8 0066 02 +2\n3 in8 0066 00\n4 in8 0066 00 +1\n5 in8 0062 00\n"
       "6 in16 0062 0000\n6 in16 0062 0000 +1\n6 in32 0062 00000000\n"
       "6 in32 0062 00000000 +1\n"},
      {"Io's reads and the byte reads fold alike",
       [&](tracing::Trace& t, sim::VirtualClock&) {
         t.Io("in8", 0x64, 1, 0x1C);
         t.In8(0x64, 0x1C);
         t.Io("in8", 0x64, 1, 0x1C);
       },
       "0 in8 0064 1c\n0 in8 0064 1c +2\n"},
      {"every other line ends a run",
       [&](tracing::Trace& t, sim::VirtualClock& c) {
         polls(t, c, 0x64, 0x1C, 2);
         t.Mem("mr8", 0xFEB00020u, 0x0A);
         polls(t, c, 0x64, 0x1C, 2);
         t.Note("between");
         polls(t, c, 0x64, 0x1C, 2);
         t.Int10WriteCharAttr('K', 0x1F);
         polls(t, c, 0x64, 0x1C, 2);
         t.Io("out16", 0x64, 2, 0x1C);
         polls(t, c, 0x64, 0x1C, 2);
         t.Exec("PORTMUTE.EXE");
         t.Exit(0);
       },
       "0 in8 0064 1c\n1 in8 0064 1c +1\n2 mr8 feb00020 0a\n2 in8 0064 1c\n3 in8 0064 1c +1\n"
       "4 note between\n4 in8 0064 1c\n5 in8 0064 1c +1\n6 int10 09 4b 1f\n6 in8 0064 1c\n"
       "7 in8 0064 1c +1\n8 out16 0064 001c\n8 in8 0064 1c\n9 in8 0064 1c +1\n"
       "10 exec PORTMUTE.EXE\n10 exit 0\n"},
      {"writes and memory reads are never folded",
       [&](tracing::Trace& t, sim::VirtualClock&) {
         t.Out8(0x80, 0x01);
         t.Out8(0x80, 0x01);
         t.Io("out32", 0xCF8, 4, 0x8000F880u);
         t.Io("out32", 0xCF8, 4, 0x8000F880u);
         t.Mem("mr8", 0x10, 0x00);
         t.Mem("mr8", 0x10, 0x00);
       },
       "0 out8 0080 01\n0 out8 0080 01\n0 out32 0cf8 8000f880\n0 out32 0cf8 8000f880\n"
       "0 mr8 00000010 00\n0 mr8 00000010 00\n"},
      {"a run pending when the trace closes is written",
       [&](tracing::Trace& t, sim::VirtualClock& c) {
         polls(t, c, 0x66, 0x01, 5);
         t.Close();
       },
       "0 in8 0066 01\n4 in8 0066 01 +4\n"},
      {"a run cleared away is gone with the lines before it",
       [&](tracing::Trace& t, sim::VirtualClock& c) {
         polls(t, c, 0x66, 0x01, 5);
         ASSERT_TRUE(t.Clear());
         polls(t, c, 0x66, 0x01, 2);
       },
       "5 in8 0066 01\n6 in8 0066 01 +1\n"},
      {"folding turned off writes the run pending, then every read",
       [&](tracing::Trace& t, sim::VirtualClock& c) {
         polls(t, c, 0x66, 0x01, 3);
         t.SetFoldReads(false);
         polls(t, c, 0x66, 0x01, 2);
       },
       "0 in8 0066 01\n2 in8 0066 01 +2\n3 in8 0066 01\n4 in8 0066 01\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    clock.Set(0);
    {
      tracing::Trace trace(clock.NowRef());
      trace.SetFoldReads(true);
      ASSERT_TRUE(trace.Open(path));
      c.calls(trace, clock);
    }
    EXPECT_EQ(Text(), c.text);
  }
}

// The notebook's traces are never folded: a trace folds only when asked to, and the
// option outlives reopening the file.
TEST_F(TraceFile, ReadsAreFoldedOnlyWhenAskedFor) {
  {
    tracing::Trace trace(clock.NowRef());
    EXPECT_FALSE(trace.FoldsReads());
    ASSERT_TRUE(trace.Open(path));
    trace.In8(0x66, 0x02);
    trace.In8(0x66, 0x02);
    trace.SetFoldReads(true);
    trace.Close();
    ASSERT_TRUE(trace.Open(path));
    EXPECT_TRUE(trace.FoldsReads());
    trace.In8(0x66, 0x02);
    trace.In8(0x66, 0x02);
  }
  EXPECT_EQ(Text(), "0 in8 0066 02\n0 in8 0066 02\n0 in8 0066 02\n0 in8 0066 02 +1\n");
}

// The child writes to the same file between the parent's flush and its next line: the
// parent's run never reaches over the child's lines.
TEST_F(TraceFile, AFlushEndsTheRunSoThatAChildsLinesComeBetween) {
  tracing::Trace trace(clock.NowRef());
  trace.SetFoldReads(true);
  ASSERT_TRUE(trace.Open(path));
  trace.In8(0x66, 0x00);
  clock.Advance(2);
  trace.In8(0x66, 0x00);
  trace.Flush();
  EXPECT_EQ(Text(), "0 in8 0066 00\n2 in8 0066 00 +1\n");
  {
    tracing::Trace child(clock.NowRef());
    child.SetFoldReads(true);
    ASSERT_TRUE(child.Open(path));
    child.In8(0x66, 0x00);
  }
  clock.Advance(1);
  trace.In8(0x66, 0x00);
  trace.In8(0x66, 0x00);
  trace.Close();
  EXPECT_EQ(Text(),
            "0 in8 0066 00\n2 in8 0066 00 +1\n2 in8 0066 00\n3 in8 0066 00\n3 in8 0066 00 +1\n");
}

// Between flushes every append ends the file on a multiple of kAppendAlignBytes, wherever
// the file ended before (lines of an earlier run, a child's line after a flush); the part
// of a line past it follows in the next append, and the file holds every line in order.
TEST_F(TraceFile, EachAppendEndsTheFileOnAnAlignedLengthAndLosesNothing) {
  auto length = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<size_t>(st.st_size);
  };
  std::string expected = "an earlier run's line, of an odd length\n";
  {
    std::ofstream earlier(path, std::ios::binary);
    earlier << expected;
  }
  tracing::Trace trace(clock.NowRef());
  ASSERT_TRUE(trace.Open(path));
  auto lines_until_appended = [&](size_t at_least) {
    char line[48];
    for (uint32_t i = 0; length() < at_least; ++i) {
      clock.Advance(i % 3);
      trace.Out8(0x002E, static_cast<uint8_t>(i));
      std::snprintf(line, sizeof line, "%" PRIu64 " out8 002e %02x\n", clock.NowUs(), i & 0xFF);
      expected += line;
    }
    EXPECT_EQ(length() % tracing::Trace::kAppendAlignBytes, 0u) << length();
    EXPECT_EQ(Text(), expected.substr(0, length()));
  };
  lines_until_appended(length() + 1);
  lines_until_appended(length() + 1);
  trace.Flush();
  EXPECT_EQ(Text(), expected);
  ASSERT_TRUE(AppendAsAnotherProgram(path, "9 begin PORTMUTE\n"));
  expected += "9 begin PORTMUTE\n";
  lines_until_appended(length() + 1);
  trace.Close();
  EXPECT_EQ(Text(), expected);
}

TEST_F(TraceFile, ATraceThatCannotBeOpenedWritesNothing) {
  tracing::Trace trace(clock.NowRef());
  EXPECT_FALSE(trace.Enabled());
  trace.Io("in8", 0x0060, 1, 0xFA);
  trace.Flush();
  EXPECT_FALSE(trace.Open(temp.Path() + "/no such directory/trace.log"));
  EXPECT_FALSE(trace.Enabled());
  trace.Note("nowhere");
  trace.Close();
  std::FILE* file = std::fopen(path.c_str(), "r");
  EXPECT_EQ(file, nullptr);
  if (file != nullptr) std::fclose(file);
}

}  // namespace

namespace {

// A trace whose writes fail (here a pipe nobody reads any more, as a full disk fails them)
// keeps why, so that the run's end can say it and not pass for a whole trace.
TEST(TraceLoss, AWriteThatFailsIsKeptAsTheTracesFailure) {
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const uint64_t now_us = 7;
  tracing::Trace trace(now_us);
  ASSERT_TRUE(trace.Adopt(ends[1]));
  trace.Begin("KESTRAVO");
  EXPECT_EQ(trace.Failure(), "") << "nothing written yet";
  trace.Flush();
  EXPECT_EQ(trace.Failure(), std::strerror(EPIPE));
  trace.Close();
  EXPECT_EQ(trace.Failure(), std::strerror(EPIPE)) << "kept after the close";
  // A trace opened again starts whole.
  const test_support::TempDirectory temp;
  const std::string path = temp.Path() + "/trace_loss.log";
  ASSERT_TRUE(trace.Open(path));
  EXPECT_EQ(trace.Failure(), "");
  trace.Close();
  std::remove(path.c_str());
  ASSERT_EQ(::sigaction(SIGPIPE, &old, nullptr), 0);
}


// The file's blocks are reserved ahead of the appends, past its end: at every moment the
// file holds the lines and nothing more (a run cut short leaves no tail of zeros), a child
// appending meanwhile finds the end where the lines end, and once the trace is closed the
// blocks it did not use are given back.
TEST_F(TraceFile, ReservedBlocksNeverShowInTheFileAndAreGivenBackOnClose) {
  auto length_and_blocks = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::pair<off_t, off_t>{st.st_size, st.st_blocks * 512};
  };
  std::string expected;
  {
    tracing::Trace trace(clock.NowRef());
    ASSERT_TRUE(trace.Open(path));
    // More than one buffer's worth, so that appends are made before the end.
    for (uint32_t i = 0; expected.size() < 3 * tracing::Trace::kBufferBytes; ++i) {
      clock.Advance(1);
      trace.Out8(0x03F4, static_cast<uint8_t>(i));
      char line[48];
      std::snprintf(line, sizeof line, "%" PRIu64 " out8 03f4 %02x\n", clock.NowUs(), i & 0xFF);
      expected += line;
    }
    trace.Flush();
    EXPECT_EQ(length_and_blocks().first, static_cast<off_t>(expected.size()));
    EXPECT_EQ(Text(), expected);
    // Another program appends at the end while the trace is open, as a child run does.
    ASSERT_TRUE(AppendAsAnotherProgram(path, "9 begin PORTMUTE\n"));
    expected += "9 begin PORTMUTE\n";
    clock.Advance(1);
    trace.Exit(0);
    expected += std::to_string(clock.NowUs()) + " exit 0\n";
  }
  EXPECT_EQ(Text(), expected);
  const auto [length, blocks] = length_and_blocks();
  EXPECT_EQ(length, static_cast<off_t>(expected.size()));
  // What is left allocated is the lines' own blocks, give or take a file system's rounding,
  // not the reservation ahead (kPreallocateBytes).
  EXPECT_LT(blocks, length + 1024 * 1024);
}

}  // namespace
