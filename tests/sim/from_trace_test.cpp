// `kestravo-sim new DIR --from-trace FILE` makes a notebook that answers as the machine the
// trace was written on: a kestravo run's trace of a notebook gives that notebook's
// identity back, and the real machine's folded trace, with its notes and the backend's own
// accesses, is read as well.

#include "sim/tool/from_trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/tool/sim_cli.h"
#include "tests/support/image_files.h"
#include "tests/support/text_files.h"

namespace {

using test_support::Lines;
using test_support::ReadText;
using test_support::TempDirectory;

struct CliResult {
  int status;
  std::string out;
  std::string err;
};

CliResult Cli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = sim::RunSimCli(args, out, err);
  return {status, out.str(), err.str()};
}

bool HasLine(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What a profile says of the machine's identity (not its trace or faults).
nlohmann::json IdentityOf(const std::string& notebook) {
  const nlohmann::json profile = nlohmann::json::parse(ReadText(notebook + "/profile.json"));
  return {{"project", profile["project"]}, {"version", profile["version"]},
          {"chip_byte", profile["chip_byte"]}, {"flash", profile["flash"]},
          {"superio_alt", profile["superio_alt"]}};
}

// A program of the build run with its output in out_path and nothing to read (an empty
// file beside it); its exit status.
int RunProgram(const std::string& command, const std::string& out_path) {
  const std::string empty = out_path + ".in";
  std::ofstream{empty};
  const int raw = std::system((command + " >" + out_path + " 2>&1 <" + empty).c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(FromTrace, ANotebookMadeFromAKestravoTraceAnswersAsTheTracedOne) {
  const std::string bin = std::string(KESTRAVO_BIN_DIR) + "/";
  if (::access((bin + "kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  struct Case {
    std::vector<std::string> options;  // of the traced notebook
    const char* chip;                  // its image's chip characters
    std::vector<std::string> lines;    // what --from-trace says of them
  };
  const Case cases[] = {
      {{"--project", "KX900", "--version", "07.41", "--chip-byte", "0x57", "--flash", "generic",
        "--superio-alt"},
       "57",
       {"version: 07.41 (from the trace)", "project: KX900 (from the trace)",
        "chip byte: 0x57 (from the trace)", "flash: generic (from the trace)",
        "configuration pair: 3322/3323 (from the trace)"}},
      {{"--project", "NB-2", "--version", "1.2.3b", "--chip-byte", "0x61", "--flash", "direct"},
       "61",
       {"project: NB-2 (from the trace)", "flash: direct (from the trace)",
        "configuration pair: 2e/2f (from the trace)"}},
      {{"--project", "QZ7", "--version", "9", "--chip-byte", "0x10", "--flash-ids",
        "1F:44:1F:44:01", "--superio-alt"},
       "10",
       {"flash ids: 1F:44:1F:44:01 (from the trace)", "chip byte: 0x10 (from the trace)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1]);
    TempDirectory temp;
    const std::string traced = temp.Path() + "/traced", made = temp.Path() + "/made";
    std::vector<std::string> args = {"new", traced, "--trace"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(Cli(args).status, 0);
    const std::string probe = temp.Path() + "/probe.txt";
    ASSERT_EQ(RunProgram(bin + "kestravo --probe --machine " + traced, probe), 0) << ReadText(probe);
    const std::string expected_probe = ReadText(probe);
    // A whole flash of an image with the notebook's own identity: every identity read,
    // the bridge's and the child's included, is in its trace.
    const std::string image = temp.Path() + "/ec.bin";
    ASSERT_EQ(Cli({"image", image, "--project", c.options[1], "--version", c.options[3],
                   "--chip", c.chip})
                  .status,
              0);
    const std::string log = temp.Path() + "/run.txt";
    ASSERT_EQ(RunProgram(bin + "kestravo --fast --machine " + traced + " " + image, log), 0)
        << ReadText(log);

    const CliResult result = Cli({"new", made, "--from-trace", traced + "/trace.log"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(IdentityOf(made), IdentityOf(traced));
    for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(result.out, line)) << result.out;
    // The child's configuration reads show the controllers' bases: the notebook's own.
    EXPECT_TRUE(HasLine(result.out, "ehci1 base: f7d06000 (from the trace)")) << result.out;
    EXPECT_TRUE(HasLine(result.out, "pm base: 0400 (from the trace)")) << result.out;
    EXPECT_FALSE(nlohmann::json::parse(ReadText(made + "/profile.json")).contains("bases"))
        << "bases equal to the defaults are not written";
    EXPECT_EQ(Lines(result.out).size(), 8u) << result.out;
    ASSERT_EQ(RunProgram(bin + "kestravo --probe --machine " + made, probe), 0);
    EXPECT_EQ(ReadText(probe), expected_probe);
  }
}

// A real machine's trace as its backend writes it: notes, the 8259 masks it keeps, status
// polls folded into "+N" lines, an RD_EC that timed out before one that was answered, and
// bridge answers that repeat, folded too.
std::string RealMachineTrace() {
  std::vector<std::string> lines = {
      "0 begin KESTRAVO",
      "15 note reading port 0x21 as the run finds it, to put it back at the end",
      "16 in8 0021 b8", "17 in8 00a1 8e"};
  uint64_t us = 100;
  auto put = [&](const std::string& access) { lines.push_back(std::to_string(us++) + " " + access); };
  auto answer = [&](const std::string& byte) {
    put("in8 0066 00");
    us += 700;
    put("in8 0066 00 +512");
    put("in8 0066 01");
    put("in8 0062 " + byte);
  };
  put("out8 0066 93");
  for (const char* byte : {"31", "31", "2e", "37", "24"}) answer(byte);  // "11.7$"
  put("out8 0066 92");
  for (const char* byte : {"52", "4d", "31", "24"}) answer(byte);  // "RM1$"
  put("out8 0066 80");
  put("out8 0062 de");
  put("in8 0066 00");
  put("in8 0066 00 +30000");  // no OBF: the byte read then is no answer
  put("in8 0062 ff");
  put("out8 0066 80");
  put("out8 0062 de");
  answer("3c");
  lines.push_back(std::to_string(us++) + " note putting back what the run found: 0x21 b8");
  put("out8 0021 b8");
  put("out32 0cf8 8000f840");
  put("in32 0cfc 00000501");
  put("out32 0cf8 8000d010");
  put("in32 0cfc f7e0a000");
  put("out8 0066 dc");
  put("in8 002e ff");
  for (const char* access : {"out8 3322 07", "out8 3323 0f", "out8 3322 07"}) put(access);
  auto spi_begin = [&](const std::string& op) {
    for (const char* access : {"out8 03f3 0f", "out8 03f2 ff", "out8 03f0 00", "out8 03f1 fe",
                               "out8 03f4 00", "out8 03f1 fd"})
      put(access);
    put("out8 03f4 " + op);
  };
  spi_begin("05");
  put("in8 03f4 02");
  spi_begin("90");
  for (int i = 0; i < 3; ++i) put("out8 03f4 00");
  put("in8 03f4 25");
  put("in8 03f4 25 +1");  // the device ID is the maker's byte again
  spi_begin("9f");
  put("in8 03f4 25");
  put("in8 03f4 25 +1");
  put("in8 03f4 10");
  put("exec PORTMUTE.EXE");
  put("exit 0");
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(FromTrace, ARealMachinesFoldedTraceGivesItsIdentityAndOptionsGivenWin) {
  TempDirectory temp;
  const std::string trace = temp.Path() + "/real.trace";
  std::ofstream(trace) << RealMachineTrace();

  const std::string made = temp.Path() + "/made";
  CliResult result = Cli({"new", made, "--from-trace", trace});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "version: 11.7 (from the trace)\n"
            "project: RM1 (from the trace)\n"
            "chip byte: 0x3c (from the trace)\n"
            "flash ids: 25:25:25:25:10 (from the trace)\n"
            "configuration pair: 3322/3323 (from the trace)\n"
            "ehci1 base: f7e0a000 (from the trace)\n"
            "ehci2 base: default (not in the trace)\n"
            "pm base: 0500 (from the trace)\n");
  EXPECT_EQ(nlohmann::json::parse(ReadText(made + "/profile.json"))["bases"],
            (nlohmann::json{{"ehci1", "0xf7e0a000"}, {"pm", "0x0500"}}));
  EXPECT_EQ(IdentityOf(made),
            (nlohmann::json{{"project", "RM1"}, {"version", "11.7"}, {"chip_byte", 0x3C},
                            {"flash",
                             {{"preset", "custom"}, {"maker", 0x25}, {"device", 0x25},
                              {"jedec", {0x25, 0x25, 0x10}}}},
                            {"superio_alt", true}}));

  // Options given win over the trace; what they leave is still the trace's.
  const std::string overridden = temp.Path() + "/overridden";
  result = Cli({"new", overridden, "--from-trace", trace, "--project", "OWN", "--flash", "sst"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(HasLine(result.out, "project: OWN (given)")) << result.out;
  EXPECT_TRUE(HasLine(result.out, "flash: sst (given)")) << result.out;
  nlohmann::json identity = IdentityOf(overridden);
  EXPECT_EQ(identity["project"], "OWN");
  EXPECT_EQ(identity["version"], "11.7");
  EXPECT_EQ(identity["flash"]["preset"], "sst");
  EXPECT_EQ(identity["superio_alt"], true);
}

// The bases a trace shows are where the notebook made from it answers: portmute finds
// the controllers' windows and the PM block there, and writes there. A base no notebook can
// have keeps the default and says why.
TEST(FromTrace, TheBasesATraceShowsAreWhereTheNotebookAnswers) {
  const std::string bin = std::string(KESTRAVO_BIN_DIR) + "/";
  if (::access((bin + "portmute").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  // The identity reads of a probe, then the configuration reads portmute makes.
  auto trace_with = [](const std::vector<std::pair<std::string, std::string>>& reads) {
    std::string text = "0 begin KESTRAVO\n1 out8 0066 80\n2 out8 0062 de\n3 in8 0066 01\n"
                       "4 in8 0062 42\n5 exec PORTMUTE.EXE\n6 begin PORTMUTE\n";
    int us = 7;
    for (const auto& [address, value] : reads) {
      text += std::to_string(us++) + " out32 0cf8 " + address + "\n";
      text += std::to_string(us++) + " in32 0cfc " + value + "\n";
    }
    return text + std::to_string(us) + " exit 0\n";
  };
  TempDirectory temp;
  const std::string trace = temp.Path() + "/moved.trace";
  std::ofstream(trace) << trace_with(
      {{"8000d010", "e0402000"}, {"8000e810", "e0403000"}, {"8000f840", "00001801"}});
  const std::string made = temp.Path() + "/made";
  CliResult result = Cli({"new", made, "--trace", "--from-trace", trace});
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* line : {"ehci1 base: e0402000 (from the trace)", "ehci2 base: e0403000 (from the trace)",
                           "pm base: 1800 (from the trace)"})
    EXPECT_TRUE(HasLine(result.out, line)) << result.out;
  const std::string out = temp.Path() + "/portmute.txt";
  ASSERT_EQ(RunProgram(bin + "portmute --machine " + made, out), 0) << ReadText(out);
  std::vector<std::string> writes;
  for (const std::string& line : Lines(ReadText(made + "/trace.log"))) {
    const std::string access = line.substr(line.find(' ') + 1);
    if (access.rfind("mw8 ", 0) == 0 || access.rfind("out8 1830", 0) == 0)
      writes.push_back(access.substr(0, access.rfind(' ')));
  }
  // Root port 1's PORTSC of each controller, read and written back, and SMI_EN in the PM
  // block at PMBASE + 0x30.
  EXPECT_NE(std::find(writes.begin(), writes.end(), "mw8 e0402064"), writes.end()) << ReadText(made + "/trace.log");
  EXPECT_NE(std::find(writes.begin(), writes.end(), "mw8 e0403064"), writes.end());
  EXPECT_NE(std::find(writes.begin(), writes.end(), "out8 1830"), writes.end());
  for (const std::string& line : Lines(ReadText(made + "/trace.log")))
    EXPECT_EQ(line.find("f7d0"), std::string::npos) << "nothing at the default windows: " << line;

  // Bases no notebook has: each keeps its default and its line says why.
  struct Unusable {
    std::vector<std::pair<std::string, std::string>> reads;
    std::vector<std::string> lines;
  };
  const Unusable unusable[] = {
      {{{"8000d010", "00000000"}, {"8000f840", "ffffffff"}},
       {"ehci1 base: default (the trace's 00000000: 0 decodes nothing)",
        "pm base: default (the trace's ffffffff: nothing answered the read)"}},
      {{{"8000d010", "f7d07000"}, {"8000f840", "00000c81"}},
       {"ehci1 base: default (the trace's f7d07000 is where ehci2's window lies)",
        "pm base: default (the trace's 0c80: its block would hold the ports 0xcf8-0xcff or "
        "0x3322-0x3323)"}},
      {{{"8000d010", "e0000000"}, {"8000e810", "e0000000"}, {"8000f840", "00000081"}},
       {"ehci1 base: e0000000 (from the trace)",
        "ehci2 base: default (the trace's e0000000 is where ehci1's window lies)",
        "pm base: default (the trace's 0080: below 0x400, among the legacy devices' ports)"}},
  };
  int n = 0;
  for (const Unusable& u : unusable) {
    SCOPED_TRACE(u.lines[0]);
    const std::string file = temp.Path() + "/unusable" + std::to_string(n) + ".trace";
    const std::string dir = temp.Path() + "/unusable" + std::to_string(n++);
    std::ofstream(file) << trace_with(u.reads);
    result = Cli({"new", dir, "--from-trace", file});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const std::string& line : u.lines) EXPECT_TRUE(HasLine(result.out, line)) << result.out;
    const nlohmann::json profile = nlohmann::json::parse(ReadText(dir + "/profile.json"));
    // Whatever was left, the notebook opens: its bases are ones a notebook can have.
    std::ostringstream state, err;
    EXPECT_EQ(sim::RunSimCli({"state", dir}, state, err), 0) << err.str();
    if (u.lines[0].find("(from the trace)") == std::string::npos) {
      EXPECT_FALSE(profile.contains("bases")) << profile.dump();
    }
  }
}

TEST(FromTrace, ATraceWithoutAnIdentityIsAUsageErrorAndMakesNothing) {
  TempDirectory temp;
  const std::string trace = temp.Path() + "/notes.trace";
  // Notes, the backend's own accesses, a drain of stale bytes and a base: nothing a
  // profile takes.
  std::ofstream(trace) << "0 begin PORTMUTE\n1 note reading port 0x21 as the run finds it\n"
                          "2 in8 0021 b8\n3 in8 0066 01\n4 in8 0062 55\n5 out32 0cf8 8000d010\n"
                          "6 in32 0cfc f7d06000\n7 exit 0\n";
  const std::string made = temp.Path() + "/made";
  for (const std::string& file : {trace, temp.Path() + "/missing.trace"}) {
    SCOPED_TRACE(file);
    const CliResult result = Cli({"new", made, "--from-trace", file});
    EXPECT_EQ(result.status, file == trace ? sim::kSimCliBadUsage : sim::kSimCliFailed);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(std::filesystem::exists(made));
  }
}

}  // namespace
