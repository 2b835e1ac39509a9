// The real backend's runs on a live root served from a notebook, each beside the same run
// on the notebook itself: kestravo --hardware --hardware-root MNT against
// `kestravo-sim serve-root NB MNT`, and kestravo --machine on a copy of NB made before
// the serving began. Each pair must end alike: exit status, screen, report; a flash's
// traces must be the same accesses apart from what the real backend adds by design, each
// named where it is left out. A trace taken on the live root also makes, through
// `kestravo-sim new --from-trace`, a notebook that answers as the served one.
//
// The runs take real time through FUSE (a served byte cycle costs some microseconds): a
// flash on the EC path takes about 12 s. A flash on the direct path drives every SPI byte
// through the bridge's registers and takes some 45 s, and a silent EC's identity reads a
// minute or more: those two run only with KESTRAVO_SLOW_TESTS=1 in the environment.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/backend_trace.h"
#include "tests/support/image_files.h"
#include "tests/support/served_root.h"
#include "tests/support/text_files.h"

namespace {

using test_support::Lines;
using test_support::ReadText;
using test_support::RunCommand;
using test_support::ServingRoot;
using test_support::TempDirectory;

const std::string kBin = KESTRAVO_BIN_DIR;
// portmute's write to 06:00.0's register 0xE0 goes to the function the notebook has there,
// named as a technician names it, so that the child does on the live root what it does on
// the notebook.
const std::string kBus6 = "--bus6-function 1033:0194";
constexpr size_t kMessageRow = 12;  // the screen's message row, 0-based

// How one run ended.
struct Ending {
  int status = -1;
  std::vector<std::string> screen;  // the final page as the program printed it
  std::string err;
  nlohmann::json report;            // without its times; null without --report
  std::string trace;
};

// A report without what the clock decides: phase times and each step's microseconds.
nlohmann::json Untimed(nlohmann::json report) {
  if (report.is_object()) {
    report.erase("phases");
    report.erase("clock");
    report.erase("us");
    report.erase("start_us");
    for (auto& [key, value] : report.items()) value = Untimed(value);
  } else if (report.is_array()) {
    for (auto& value : report) value = Untimed(value);
  }
  return report;
}

bool SlowTestsWanted() {
  const char* wanted = std::getenv("KESTRAVO_SLOW_TESTS");
  return wanted != nullptr && std::string(wanted) == "1";
}

class ServedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = test_support::FuseMissing();
    if (!missing.empty()) GTEST_SKIP() << "no FUSE here: " << missing;
    for (const char* program : {"kestravo", "portmute", "kestravo-sim"})
      if (::access((kBin + "/" + program).c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
    dir_.WriteFile("no-keys", {});
  }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  // A command of the build in the test's directory; its status, its output in name.out.
  int Sim(const std::string& args, const std::string& name = "sim") {
    return RunCommand("cd " + dir_.Path() + " && " + kBin + "/kestravo-sim " + args, Path(name + ".out"));
  }

  // The notebook nb (kestravo-sim new with options) and its copy "copy", the notebook run's.
  void MakeNotebooks(const std::string& options, const std::string& flash_image = "") {
    ASSERT_EQ(Sim("new nb " + options), 0) << ReadText(Path("sim.out"));
    if (!flash_image.empty()) std::filesystem::copy_file(Path(flash_image), Path("nb/flash.bin"),
                                                         std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy(Path("nb"), Path("copy"), std::filesystem::copy_options::recursive);
  }
  void MakeImage(const std::string& name, const std::string& options = "") {
    ASSERT_EQ(Sim("image " + name + " " + options), 0) << ReadText(Path("sim.out"));
  }

  // kestravo args, standard input from the empty file, in the test's directory.
  Ending Run(const std::string& machine, const std::string& args, const std::string& name,
             bool report) {
    Ending ending;
    // --trace and --report add to what is there: each run starts without them.
    for (const char* kind : {".log", ".json", ".out", ".err"}) std::filesystem::remove(Path(name + kind));
    const std::string report_option = report ? " --report " + name + ".json" : "";
    const int raw = std::system(("cd " + dir_.Path() + " && " + kBin + "/kestravo " + machine +
                                 report_option + " --trace " + name + ".log " + args +
                                 " <no-keys >" + name + ".out 2>" + name + ".err")
                                    .c_str());
    ending.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    ending.screen = Lines(ReadText(Path(name + ".out")));
    ending.err = ReadText(Path(name + ".err"));
    if (report) {
      const std::string text = ReadText(Path(name + ".json"));
      ending.report = Untimed(nlohmann::json::parse(text, nullptr, false));
    }
    ending.trace = ReadText(Path(name + ".log"));
    return ending;
  }
  // The run on the live root served from nb (serve-root's options given).
  Ending OnLiveRoot(const std::string& args, bool report = true) {
    ServingRoot served(kBin, Path("nb"), Path("mnt"));
    EXPECT_TRUE(served.Serving()) << served.Log();
    if (!served.Serving()) return {};
    Ending ending = Run("--hardware --hardware-root mnt " + kBus6, args, "live", report);
    EXPECT_EQ(served.Stop(false), 0) << served.Log();
    EXPECT_FALSE(served.Mounted());
    return ending;
  }
  // The same run on the notebook copy.
  Ending OnNotebook(const std::string& args, bool report = true) {
    return Run("--machine copy --fast", args, "notebook", report);
  }

  TempDirectory dir_;  // made first, removed last: after every mount in it is gone
};

// A probe's lines without the machine's DMI vendor and product, which only a real
// machine's probe shows (as "vendor: ", "product: " lines, or those keys of its JSON).
std::vector<std::string> WithoutDmi(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (line.rfind("vendor: ", 0) == 0 || line.rfind("product: ", 0) == 0) continue;
    // A JSON probe is compared as the object it is.
    nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object()) {
      json.erase("vendor");
      json.erase("product");
      kept.push_back(json.dump());
      continue;
    }
    kept.push_back(line);
  }
  return kept;
}

// The screens of two runs, row by row; the rows that differ.
std::vector<size_t> DifferingRows(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> rows;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) rows.push_back(i);
  return rows;
}

void ExpectSameEnding(const Ending& live, const Ending& notebook, bool same_err) {
  EXPECT_EQ(live.status, notebook.status) << live.err << "\n---\n" << notebook.err;
  EXPECT_EQ(WithoutDmi(live.screen), WithoutDmi(notebook.screen));
  EXPECT_EQ(live.report, notebook.report);
  if (same_err) {
    EXPECT_EQ(live.err, notebook.err);
  }
}

// --read, --verify of the image the flash holds and of another, and --probe: the same
// status, screen, report and standard error. A probe on the real backend shows the
// machine's DMI vendor and product too. After --read and --verify the message row
// differs in one way: it still shows what portmute wrote there ("Disable USB Port") on the
// notebook, where the child writes the one text page both programs share; on the real
// backend the child's screen is its own process's, which the parent does not show.
TEST_F(ServedRun, ReadVerifyAndProbeEndAsOnTheNotebook) {
  MakeImage("img.bin");
  MakeImage("other.bin", "--seed 7");
  MakeNotebooks("--flash sst", "img.bin");
  struct Case {
    const char* args;
    int status;
    bool report;
    bool portmute_runs;  // the run starts the child before it reads the flash
  };
  const Case cases[] = {
      {"--read copy.bin", 0, true, true},
      {"--verify img.bin", 0, true, true},
      {"--verify other.bin", 1, true, true},
      {"--probe", 0, false, false},
      {"--probe --json", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Ending live = OnLiveRoot(c.args, c.report);
    const Ending notebook = OnNotebook(c.args, c.report);
    EXPECT_EQ(live.status, c.status) << live.err;
    EXPECT_EQ(live.status, notebook.status) << live.err << "\n---\n" << notebook.err;
    EXPECT_EQ(live.report, notebook.report);
    EXPECT_EQ(live.err, notebook.err);
    if (c.portmute_runs) {
      EXPECT_EQ(DifferingRows(live.screen, notebook.screen), std::vector<size_t>{kMessageRow});
      ASSERT_GT(notebook.screen.size(), kMessageRow);
      EXPECT_NE(notebook.screen[kMessageRow].find("Disable USB Port"), std::string::npos);
    } else {
      EXPECT_EQ(WithoutDmi(live.screen), WithoutDmi(notebook.screen));
      EXPECT_NE(live.screen, notebook.screen) << "the machine's DMI identity shown";
    }
    EXPECT_EQ(live.trace.find("out8 0066 95"), std::string::npos) << "no final command";
  }
  EXPECT_TRUE(ReadText(Path("copy.bin")) == ReadText(Path("img.bin"))) << "the copy is the flash";
}

// A declined prompt, by --no and by an answer of Escape (no terminal, no key), is refused
// as on the notebook, and the live root's run sends no final command: on a running system
// the notebook is left running. The notebook's run sends 0x95 as the DOS program did.
TEST_F(ServedRun, ADeclinedPromptIsRefusedAsOnTheNotebookAndSendsNoFinalCommand) {
  MakeImage("other.bin", "--version 02.16 --project KV999 --chip 42");
  MakeNotebooks("--flash sst");
  for (const char* args : {"--no other.bin", "other.bin"}) {
    SCOPED_TRACE(args);
    const Ending live = OnLiveRoot(args);
    const Ending notebook = OnNotebook(args);
    ExpectSameEnding(live, notebook, /*same_err=*/false);
    EXPECT_EQ(live.status, 2);
    EXPECT_EQ(live.report.value("outcome", ""), "Refused");
    ASSERT_GT(live.screen.size(), kMessageRow);
    EXPECT_NE(live.screen[kMessageRow].find("The project name of ROM file is different with system"),
              std::string::npos);
    EXPECT_EQ(live.trace.find("out8 0066 95"), std::string::npos) << "no final command";
    EXPECT_NE(notebook.trace.find("out8 0066 95"), std::string::npos);
    EXPECT_NE(live.err.find("nothing was flashed: the notebook is left running"), std::string::npos)
        << live.err;
  }
}

// The notebook's faults that act on what the real backend reaches end as on the notebook:
// read-backs that fail (the block programmed again), and an EC that never answers, to a
// probe (the bridge glitch acts on the direct path only: see the last test). A flash on a silent EC ends otherwise by design: the real backend refuses an EC
// that gives no identity before anything is asked (status 3), where the notebook's run
// goes on to the prompts and is refused there (status 2).
TEST_F(ServedRun, AReadBackThatFailsIsProgrammedAgainAsOnTheNotebook) {
  MakeImage("img.bin");
  MakeNotebooks("--flash sst --fault verify-fail=1");
  const Ending live = OnLiveRoot("img.bin");
  const Ending notebook = OnNotebook("img.bin");
  ExpectSameEnding(live, notebook, /*same_err=*/false);
  EXPECT_EQ(live.status, 0) << live.err;
  ASSERT_EQ(live.report["blocks"].size(), 1u);
  EXPECT_EQ(live.report["blocks"][0]["attempts"].size(), 2u) << "one failed read-back, one more attempt";
}

// A silent EC costs each identity read 30,001 status reads per byte, some 1 M served
// cycles for a probe: a minute or more through FUSE, so only with KESTRAVO_SLOW_TESTS=1.
TEST_F(ServedRun, ASilentEcEndsAProbeAsOnTheNotebookAndAFlashBeforeItsPrompts) {
  if (!SlowTestsWanted())
    GTEST_SKIP() << "a silent EC through FUSE takes a minute or more: set KESTRAVO_SLOW_TESTS=1";
  MakeImage("img.bin");
  MakeNotebooks("--flash sst --fault ec-silent");
  {
    const Ending live = OnLiveRoot("--probe", false);
    const Ending notebook = OnNotebook("--probe", false);
    ExpectSameEnding(live, notebook, /*same_err=*/true);
    EXPECT_EQ(live.status, 1);
  }
  {
    const Ending live = OnLiveRoot("img.bin");
    const Ending notebook = OnNotebook("img.bin");
    EXPECT_EQ(live.status, 3);
    EXPECT_EQ(notebook.status, 2);
    EXPECT_NE(live.err.find("the EC answered no identity"), std::string::npos) << live.err;
    EXPECT_EQ(live.report.value("outcome", ""), "Refused");
    EXPECT_EQ(notebook.report.value("outcome", ""), "Refused");
    EXPECT_EQ(live.trace.find("out8 0066 dc"), std::string::npos) << "never in flash-update mode";
  }
}

// ---- the traces of a flash ----

// A status read of the EC (0x66) or the 8042 (0x64) without its OBF and IBF bits.
std::string WithoutBufferBits(const std::string& line) {
  const unsigned status = static_cast<unsigned>(std::stoul(line.substr(9, 2), nullptr, 16)) & 0xFCu;
  char text[32];
  std::snprintf(text, sizeof text, "%.9s%02x", line.c_str(), status);
  return text + line.substr(11);
}

// A trace's accesses as the program made them: ProgramLines' (times left out, folded reads
// expanded, the backend's notes, kept state's looks and put-backs left out), and what the
// live root adds besides, each named:
// - the number of polls of a wait: of consecutive reads of a status port (the EC's 0x66,
//   the 8042's 0x64) only the last, the one that ended the wait, is kept; the reads before
//   it are as many as the clock allowed (a served cycle costs more than a notebook's), and
//   so is whether the wait's last read saw the EC's answer (OBF) or its taking of a byte
//   (IBF): until portmute stops it, the notebook's legacy-USB SMI takes an EC answer that
//   falls in one of its frames (8 us of every millisecond) before the host sees OBF, and
//   the frames fall at fixed virtual times on the notebook but at real ones on the live
//   root (seen: the maker's answer taken, the wait ending after 30,001 reads of 00, the
//   data port still giving the maker byte). Those two bits of the kept read are left out;
//   the byte read after the wait is compared whole;
// - the final command: the last write of a live run, after the put-backs; it is taken out
//   of both (with the wait for IBF before it) and its place checked apart.
std::vector<std::string> ProgramAccesses(const std::string& trace) {
  std::vector<std::string> lines;
  for (const std::string& line : test_support::ProgramLines(trace)) {
    const bool status_read = line.rfind("in8 0066 ", 0) == 0 || line.rfind("in8 0064 ", 0) == 0;
    if (!status_read) {
      lines.push_back(line);
      continue;
    }
    const std::string kept = WithoutBufferBits(line);
    if (!lines.empty() && lines.back().compare(0, 9, kept, 0, 9) == 0)
      lines.back() = kept;
    else
      lines.push_back(kept);
  }
  // The final command and its wait.
  for (size_t i = lines.size(); i-- > 1;) {
    if (lines[i] != "out8 0066 95") continue;
    if (lines[i - 1].rfind("in8 0066 ", 0) == 0) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i - 1), lines.begin() + static_cast<std::ptrdiff_t>(i + 1));
    } else {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    }
    break;
  }
  return lines;
}

// The one line in which the served notebook answers otherwise than the notebook's copy,
// by the notebook's make: the 8042 status's A2 bit (bit 3: the last write was a command)
// is not among the registers a notebook saves, so the notebook's run, which hands its
// state to the child through its files and takes it back, reads it clear after the child,
// where the served notebook, in memory for both programs, still has it set. The first
// 8042 status read after the child's exit is compared without it.
void WithoutA2AfterTheChild(std::vector<std::string>& lines) {
  const auto exit = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& line) { return line.rfind("exit ", 0) == 0; });
  const auto read = std::find_if(exit, lines.end(), [](const std::string& line) {
    return line.rfind("in8 0064 ", 0) == 0;
  });
  if (read == lines.end()) return;
  const unsigned status = static_cast<unsigned>(std::stoul(read->substr(9), nullptr, 16)) & 0xF7u;
  char text[32];
  std::snprintf(text, sizeof text, "in8 0064 %02x", status);
  *read = text;
}

// The index of the first line where two sequences differ (the shorter's size when one is
// the other's start).
size_t FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

std::string Around(const std::vector<std::string>& lines, size_t at) {
  std::string text;
  for (size_t i = at >= 3 ? at - 3 : 0; i < std::min(lines.size(), at + 4); ++i)
    text += (i == at ? "> " : "  ") + lines[i] + "\n";
  return text;
}

// A whole flash on sst (the EC path) ends as on the notebook, and its trace is the
// notebook's, access for access, apart from what ProgramAccesses names.
TEST_F(ServedRun, AFlashsTraceIsTheNotebooksApartFromWhatTheBackendAdds) {
  MakeImage("img.bin");
  MakeNotebooks("--flash sst");
  const Ending live = OnLiveRoot("img.bin");
  const Ending notebook = OnNotebook("img.bin");
  ExpectSameEnding(live, notebook, /*same_err=*/false);
  EXPECT_EQ(live.status, 0) << live.err;
  ASSERT_GT(live.screen.size(), kMessageRow);
  EXPECT_NE(live.screen[kMessageRow].find("Flash Completely !"), std::string::npos);
  ASSERT_EQ(Sim("flash nb flashed.bin"), 0);
  EXPECT_TRUE(ReadText(Path("flashed.bin")) == ReadText(Path("img.bin"))) << "the notebook holds the image";

  std::vector<std::string> live_lines = ProgramAccesses(live.trace);
  std::vector<std::string> notebook_lines = ProgramAccesses(notebook.trace);
  WithoutA2AfterTheChild(live_lines);
  WithoutA2AfterTheChild(notebook_lines);
  ASSERT_GT(notebook_lines.size(), 65536u);
  const size_t first = FirstDifference(live_lines, notebook_lines);
  EXPECT_EQ(live_lines.size(), notebook_lines.size());
  EXPECT_EQ(first, std::min(live_lines.size(), notebook_lines.size()))
      << "live root:\n" << Around(live_lines, first) << "notebook:\n" << Around(notebook_lines, first);

  // The final command is the live run's last write, after every put-back.
  const std::vector<std::string> raw = Lines(live.trace);
  const auto last_write = std::find_if(raw.rbegin(), raw.rend(), [](const std::string& line) {
    const std::string access = line.substr(line.find(' ') + 1);
    return access.rfind("out", 0) == 0 || access.rfind("mw", 0) == 0;
  });
  ASSERT_NE(last_write, raw.rend());
  EXPECT_EQ(last_write->substr(last_write->find(' ') + 1), "out8 0066 95");
  const auto put_back = std::find_if(raw.begin(), raw.end(), [](const std::string& line) {
    return line.find(" note the machine is put back") != std::string::npos;
  });
  EXPECT_LT(put_back - raw.begin(), raw.rend() - last_write - 1) << "put back before the final command";
}

// A trace the real backend wrote on the live root makes, through --from-trace, a notebook
// that answers as the served one: the same profile (identity and bases), the same probe,
// and the same flash access for access. The served notebook is one of another make than
// the default, its bases moved as a machine's firmware may place them.
TEST_F(ServedRun, ALiveRootsTraceMakesANotebookThatAnswersAsTheServedOne) {
  MakeImage("img.bin", "--version 07.42 --project KX900 --chip 57");
  // The bases come from a trace of configuration reads, as a machine's would.
  const std::string bases =
      "0 begin PORTMUTE\n1 out32 0cf8 8000d010\n2 in32 0cfc e0402000\n3 out32 0cf8 8000e810\n"
      "4 in32 0cfc e0403000\n5 out32 0cf8 8000f840\n6 in32 0cfc 00001801\n7 out8 0066 80\n"
      "8 out8 0062 de\n9 in8 0066 01\n10 in8 0062 57\n11 exit 0\n";
  dir_.WriteFile("bases.trace", std::vector<uint8_t>(bases.begin(), bases.end()));
  ASSERT_EQ(Sim("new nb --project KX900 --version 07.41 --flash generic --superio-alt --from-trace bases.trace"), 0)
      << ReadText(Path("sim.out"));
  const nlohmann::json profile = nlohmann::json::parse(ReadText(Path("nb/profile.json")));
  ASSERT_EQ(profile["bases"], (nlohmann::json{{"ehci1", "0xe0402000"}, {"ehci2", "0xe0403000"}, {"pm", "0x1800"}}));
  std::filesystem::copy(Path("nb"), Path("served"), std::filesystem::copy_options::recursive);
  const Ending live = OnLiveRoot("img.bin");
  ASSERT_EQ(live.status, 0) << live.err;

  ASSERT_EQ(Sim("new made --from-trace live.log", "from-trace"), 0) << ReadText(Path("from-trace.out"));
  const std::string said = ReadText(Path("from-trace.out"));
  for (const char* line : {"ehci1 base: e0402000 (from the trace)", "ehci2 base: e0403000 (from the trace)",
                           "pm base: 1800 (from the trace)", "configuration pair: 3322/3323 (from the trace)",
                           "flash: generic (from the trace)"})
    EXPECT_NE(said.find(line), std::string::npos) << said;
  const nlohmann::json made = nlohmann::json::parse(ReadText(Path("made/profile.json")));
  EXPECT_EQ(made, profile) << "the same make as the served notebook";

  // The same probe, and the same flash, on the made notebook and on the served one's copy.
  for (const std::string dir : {"made", "served"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(RunCommand("cd " + dir_.Path() + " && " + kBin + "/kestravo --machine " + dir + " --probe",
                         Path(dir + ".probe")),
              0);
    ASSERT_EQ(RunCommand("cd " + dir_.Path() + " && " + kBin + "/kestravo --machine " + dir +
                             " --fast --trace " + dir + ".trace img.bin <no-keys",
                         Path(dir + ".flash")),
              0)
        << ReadText(Path(dir + ".flash"));
  }
  EXPECT_EQ(ReadText(Path("made.probe")), ReadText(Path("served.probe")));
  EXPECT_NE(ReadText(Path("made.probe")).find("project: KX900"), std::string::npos);
  EXPECT_EQ(ReadText(Path("made.flash")), ReadText(Path("served.flash")));
  auto untimed = [](const std::string& trace) {
    std::vector<std::string> lines;
    for (const std::string& line : Lines(trace)) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  };
  const std::vector<std::string> made_run = untimed(ReadText(Path("made.trace")));
  const std::vector<std::string> served_run = untimed(ReadText(Path("served.trace")));
  ASSERT_GT(served_run.size(), 65536u);
  EXPECT_TRUE(made_run == served_run)
      << "first difference at line " << FirstDifference(made_run, served_run);
  // And it moved what the bases say: portmute switched port 1 off in the traced windows.
  EXPECT_NE(ReadText(Path("made.trace")).find(" mw8 e0402064 "), std::string::npos);
}

// The direct path (the utility drives the SPI bridge) through the live root, with and
// without the bridge losing the part for a moment after its 100th page program: each
// ends as on the notebook. Some 45 s each through FUSE on a quiet machine, minutes under
// load: only with KESTRAVO_SLOW_TESTS=1.
TEST_F(ServedRun, TheDirectPathFlashesAsOnTheNotebookAlsoWhenTheBridgeGlitches) {
  if (!SlowTestsWanted())
    GTEST_SKIP() << "a direct flash through FUSE takes some 45 s: set KESTRAVO_SLOW_TESTS=1";
  MakeImage("img.bin");
  for (const std::string fault : {"", "--fault bridge-glitch=100:20"}) {
    SCOPED_TRACE(fault);
    std::filesystem::remove_all(Path("nb"));
    std::filesystem::remove_all(Path("copy"));
    MakeNotebooks("--flash direct " + fault);
    const Ending live = OnLiveRoot("img.bin");
    const Ending notebook = OnNotebook("img.bin");
    ExpectSameEnding(live, notebook, /*same_err=*/false);
    EXPECT_EQ(live.status, 0) << live.err;
    ASSERT_EQ(live.report["blocks"].size(), 1u);
    const nlohmann::json& attempts = live.report["blocks"][0]["attempts"];
    if (!fault.empty()) {
      // The part lost mid-programming: the attempt times out and the block is done again.
      ASSERT_EQ(attempts.size(), 2u) << attempts.dump();
      EXPECT_EQ(attempts[0]["program"]["result"], "spi_timeout");
    } else {
      EXPECT_EQ(attempts.size(), 1u) << attempts.dump();
    }
    ASSERT_EQ(Sim("flash nb flashed.bin"), 0);
    EXPECT_TRUE(ReadText(Path("flashed.bin")) == ReadText(Path("img.bin")));
  }
}

}  // namespace
