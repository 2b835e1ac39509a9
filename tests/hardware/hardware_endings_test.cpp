// How a run on the real machine ends, against fake system roots and a clock that moves
// with every look at it (no real waiting): the completed flash's last steps before the EC's
// final command, a signal held in the flash-update window, polls of ports that never give
// another answer, an EC that gives no identity. Runs that end the program run in a process
// of their own.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_screen.h"
#include "flash/driver.h"
#include "flash/kestravo_needs.h"
#include "flash/machine.h"
#include "flash/probe.h"
#include "platform/hardware_backend.h"
#include "platform/hardware_wait_bound.h"
#include "platform/host_dos.h"
#include "platform/session.h"
#include "tests/support/hardware_fake_root.h"
#include "tests/support/run_recorder.h"
#include "tests/support/text_files.h"

namespace {

using platform::HardwareWaitBound;
using platform::PortAccess;
using test_support::FakeSystemRoot;
using test_support::Lines;
using test_support::ReadText;

// ---- the bound on polls ----

PortAccess Read(uint16_t port, uint32_t value, uint64_t now_us, uint8_t width = 1) {
  return {port, width, false, value, now_us};
}
PortAccess Write(uint16_t port, uint32_t value, uint64_t now_us) { return {port, 1, true, value, now_us}; }

// Feeds reads of port every step_us from 0 to until_us, each followed by between(now);
// the time at which the bound fired, or nothing.
std::optional<uint64_t> PollUntil(HardwareWaitBound& bound, uint16_t port, uint32_t value,
                                  uint64_t step_us, uint64_t until_us,
                                  const std::function<void(uint64_t)>& between = {}) {
  for (uint64_t now = 0; now <= until_us; now += step_us) {
    if (bound.Saw(Read(port, value, now))) return now;
    if (between) between(now);
  }
  return std::nullopt;
}

TEST(HardwareWaitBound, APollOfOneAnswerEndsTheRunOnceItPassesTheBound) {
  HardwareWaitBound bound(10'000'000);
  const std::optional<uint64_t> fired = PollUntil(bound, 0x64, 0x02, 1000, 30'000'000);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, 10'001'000u) << "the first read past the bound";
  EXPECT_TRUE(bound.Fired());
  EXPECT_EQ(bound.Line(),
            "port 0x64 answered 0x02 for 10 s: the keyboard controller does not take its input; "
            "the run ends");
  EXPECT_FALSE(bound.Saw(Read(0x64, 0x02, 40'000'000))) << "said once";
}

TEST(HardwareWaitBound, OnlyAnUnbrokenPollCounts) {
  struct Case {
    const char* what;
    std::function<void(HardwareWaitBound&, uint64_t)> between;
    bool fires;
  };
  const Case cases[] = {
      {"reads of another port in between (an EC's data port)",
       [](HardwareWaitBound& b, uint64_t now) { (void)b.Saw(Read(0x62, now & 0xFF, now)); }, true},
      {"a write to any port is progress",
       [](HardwareWaitBound& b, uint64_t now) {
         if (now % 3'000'000 == 0) (void)b.Saw(Write(0x80, 0x00, now));
       },
       false},
      {"another answer starts the poll again",
       [](HardwareWaitBound& b, uint64_t now) {
         if (now % 3'000'000 == 0) (void)b.Saw(Read(0x64, 0x00, now));
       },
       false},
      {"the same port read at another width is another poll",
       [](HardwareWaitBound& b, uint64_t now) {
         if (now % 3'000'000 == 0) (void)b.Saw(Read(0x64, 0x02, now, 2));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HardwareWaitBound bound(5'000'000);
    EXPECT_EQ(PollUntil(bound, 0x64, 0x02, 1000, 20'000'000,
                        [&](uint64_t now) { c.between(bound, now); })
                  .has_value(),
              c.fires);
  }
  // Reads of a port far apart (a run that read it, waited, read it again) are no poll.
  HardwareWaitBound bound(5'000'000);
  EXPECT_FALSE(PollUntil(bound, 0x66, 0x00, 1'500'000, 60'000'000));
}

TEST(HardwareWaitBound, TheLineNamesThePortItsAnswerAndTheDevice) {
  struct Case {
    uint16_t port;
    uint32_t value;
    uint8_t width;
    const char* line;
  };
  const Case cases[] = {
      {0x66, 0x02, 1, "port 0x66 answered 0x02 for 2 s: the EC does not take its input; the run ends"},
      {0x66, 0x00, 1, "port 0x66 answered 0x00 for 2 s: the EC does not answer; the run ends"},
      {0x64, 0x00, 1,
       "port 0x64 answered 0x00 for 2 s: the keyboard controller does not answer; the run ends"},
      {0x3F4, 0xFF, 1, "port 0x3F4 answered 0xFF for 2 s: the flash bridge does not answer; the run ends"},
      {0xCFC, 0xFFFFFFFF, 4,
       "port 0xCFC answered 0xFFFFFFFF for 2 s: nothing at that port answers; the run ends"},
  };
  for (const Case& c : cases) {
    HardwareWaitBound bound(2'000'000);
    bool fired = false;
    for (uint64_t now = 0; now <= 3'000'000 && !fired; now += 1000)
      fired = bound.Saw(Read(c.port, c.value, now, c.width));
    EXPECT_TRUE(fired);
    EXPECT_EQ(bound.Line(), c.line);
  }
}

// ---- runs on a fake root ----

constexpr const char* kStatusAsRoot = "Name:\tkestravo\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";

// A notebook ready for a run, as the real-machine tests lay it out; port values as given.
void LayOut(const FakeSystemRoot& root, const std::vector<std::pair<uint16_t, uint8_t>>& ports = {}) {
  root.Write("proc/self/status", kStatusAsRoot);
  std::vector<uint8_t> port_file(0x10000, 0x00);
  for (const auto& [port, value] : ports) port_file[port] = value;
  root.WriteBytes("dev/port", port_file);
  root.Write("sys/kernel/security/lockdown", "[none] integrity confidentiality\n");
  root.Write("proc/ioports", "0000-0cf7 : PCI Bus 0000:00\n0cf8-0cff : PCI conf1\n");
  root.Write("proc/interrupts", "  0:  16  IO-APIC   2-edge      timer\n");
  root.Write("sys/class/power_supply/AC/type", "Mains\n");
  root.Write("sys/class/power_supply/AC/online", "1\n");
  root.WriteBytes("sys/bus/pci/devices/0000:00:1f.0/config", test_support::LpcBridgeHeader());
}

// Each look at the clock moves it on; a wait moves it by its length.
class SteppingClock : public ::Delay {
 public:
  void Wait(uint32_t delay_ms) override { now_us_ += uint64_t{delay_ms} * 1000; }
  uint64_t NowUs() override { return now_us_ += 50; }

 private:
  uint64_t now_us_ = 0;
};

struct HardwareRun {
  explicit HardwareRun(const FakeSystemRoot& root, std::optional<bool> answer = std::nullopt) {
    platform::HardwareChoice choice;
    choice.enabled = true;
    choice.root = root.Path();
    std::string error;
    auto opened = platform::HardwareBackend::Open(choice, kestravo::KestravoNeeds(), &error, &clock);
    EXPECT_TRUE(opened) << error;
    if (!opened) return;
    backend = opened.get();
    platform::SessionOptions options;
    options.use_terminal = false;
    options.print_page = false;
    options.answer = answer;
    options.trace_file = root.Full("trace.log");
    session = platform::Session::Start(options, std::move(opened));
    screen.emplace(session->Page());
  }
  kestravo::Machine MachineOver(PortIo& io) {
    return kestravo::Machine{{io, session->Delay()}, session->Keys(), session->Video(), *screen,
                             session->Dos(),         session->Signals()};
  }

  SteppingClock clock;
  platform::HardwareBackend* backend = nullptr;
  std::unique_ptr<platform::Session> session;
  std::optional<TextScreen> screen;
};

// The trace's access lines as "op port value" (hex as the trace has it) and its notes.
std::vector<std::string> TraceOps(const FakeSystemRoot& root) {
  std::vector<std::string> ops;
  for (const std::string& line : Lines(ReadText(root.Full("trace.log")))) {
    std::istringstream fields(line);
    std::string time, op, rest;
    fields >> time >> op;
    std::getline(fields, rest);
    ops.push_back(op + rest);
  }
  return ops;
}

// The time of the first trace line that contains text; nothing when none does.
std::optional<uint64_t> TraceTimeOf(const FakeSystemRoot& root, const std::string& text) {
  for (const std::string& line : Lines(ReadText(root.Full("trace.log"))))
    if (line.find(text) != std::string::npos) return std::stoull(line);
  return std::nullopt;
}

// Before the EC's final command the session puts back everything the backend keeps (the
// registered put-backs first), writes the trace out and syncs it, then the file systems;
// nothing is put back a second time at the end.
TEST(HardwareEndings, BeforeThePowerOffTheMachineIsPutBackAndItsFilesSynced) {
  FakeSystemRoot root;
  LayOut(root, {{0x21, 0xB8}});
  HardwareRun m(root);
  ASSERT_TRUE(m.session);
  std::vector<std::string> order;
  m.backend->AddPutBack([&] { order.push_back("registered put-back"); });
  auto& dos = dynamic_cast<platform::HostDos&>(m.session->Dos());
  EXPECT_TRUE(dos.PowerOffEndsOtherWork());
  dos.SetFileSystemSync([&] {
    const std::string trace = ReadText(root.Full("trace.log"));
    order.push_back(std::string("sync, the trace ") +
                    (trace.find("out8 0021 ff") != std::string::npos ? "written" : "not written") +
                    ", port 0x21 " + std::to_string(root.ReadBytes("dev/port")[0x21]));
  });
  m.session->Io().Out8(0x21, 0xFF);  // the run masks every line
  dos.BeforePowerOff();
  // The kept bit (IRQ1's) as the run found it, the others as they are now.
  EXPECT_EQ(order, (std::vector<std::string>{"registered put-back", "sync, the trace written, port 0x21 " +
                                                                       std::to_string(0xFD)}));
  EXPECT_NE(ReadText(root.Full("trace.log")).find("the EC's final command follows"), std::string::npos);
  // The final command's own write; the ending after it puts back nothing more.
  m.session->Io().Out8(0x21, 0xFF);
  (void)m.session->Finish(0);
  EXPECT_EQ(root.ReadBytes("dev/port")[0x21], 0xFF);
  EXPECT_EQ(order.size(), 2u) << testing::PrintToString(order);
}

// An EC that gives no identity on the real machine: status 3, one line naming what was read,
// no prompt (though --yes would answer it) and no port written after the identity reads but
// the interrupt masks put back as found.
TEST(HardwareEndings, AnEcWithoutAnIdentityRefusesTheRunBeforeFlashUpdateMode) {
  FakeSystemRoot root;
  LayOut(root, {{0x21, 0xB8}, {0xA1, 0x8E}});
  HardwareRun m(root, true);
  ASSERT_TRUE(m.session);
  EXPECT_TRUE(m.session->Dos().EcIdentityRequired());
  kestravo::Machine machine = m.MachineOver(m.session->Io());
  test_support::TempDirectory dir;
  const std::string path = dir.WriteFile("img.bin", test_support::MarkedImage(65536));
  const char* argv[] = {"kestravo", path.c_str()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(kestravo::KestravoRun(machine, 2, argv), kestravo::kExitNoMachine);
  const std::string said = testing::internal::GetCapturedStderr();
  (void)m.session->Finish(kestravo::kExitNoMachine);
  EXPECT_EQ(said,
            "kestravo: the EC answered no identity (version, project and chip id empty): this is "
            "not the notebook the tool is for; nothing was flashed\n");
  const std::vector<uint8_t> ports = root.ReadBytes("dev/port");
  EXPECT_EQ(ports[0x21], 0xB8);
  EXPECT_EQ(ports[0xA1], 0x8E);
  EXPECT_EQ(ports[0x60], 0x00) << "the keyboard is sent nothing";
  EXPECT_EQ(ports[0x64], 0x00) << "nor the 8042";
  const std::vector<std::string> ops = TraceOps(root);
  const auto first_command = std::find(ops.begin(), ops.end(), "out8 0066 93");
  ASSERT_NE(first_command, ops.end());
  std::vector<std::string> later_writes;
  for (auto op = first_command + 1; op != ops.end(); ++op)
    if (op->rfind("out", 0) == 0 && op->rfind("out8 0021 ", 0) != 0 && op->rfind("out8 00a1 ", 0) != 0)
      later_writes.push_back(*op);
  EXPECT_TRUE(later_writes.empty()) << testing::PrintToString(later_writes);
}

TEST(HardwareEndings, AnEcThatAnswersSomethingIsNotRefused) {
  FakeSystemRoot root;
  LayOut(root, {{0x62, 'A'}});  // the data port gives "AAAA...": a version
  HardwareRun m(root);
  ASSERT_TRUE(m.session);
  kestravo::Machine machine = m.MachineOver(m.session->Io());
  test_support::TempDirectory dir;
  const std::string path = dir.WriteFile("img.bin", test_support::MarkedImage(65536));
  const char* argv[] = {"kestravo", path.c_str()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(kestravo::KestravoRun(machine, 2, argv), kestravo::kExitRefused) << "declined at a prompt";
  const std::string said = testing::internal::GetCapturedStderr();
  (void)m.session->Finish(0);
  EXPECT_EQ(said.find("no identity"), std::string::npos) << said;
  EXPECT_EQ(root.ReadBytes("dev/port")[0x60], 0xF4) << "the keyboard told to scan again";
}

// A probe of an EC that did not answer shows no identity of its own making.
TEST(HardwareEndings, AProbeShowsNothingTheEcDidNotAnswer) {
  FakeSystemRoot root;
  LayOut(root);
  HardwareRun m(root);
  ASSERT_TRUE(m.session);
  Hardware hw{m.session->Io(), m.session->Delay()};
  const kestravo::FirmwareIdentity identity = kestravo::ProbeSystem(hw);
  (void)m.session->Finish(1);
  EXPECT_FALSE(identity.HasChipId());
  EXPECT_STREQ(identity.ChipId(), "QV6300") << "what a run compares";
  const std::string report = kestravo::ProbeReport(kestravo::AnsweredOnly(identity), {}, true);
  // The version read was answered with an empty text; the others were not answered.
  EXPECT_EQ(report, "{\"version\": \"\", \"project\": null, \"chip_id\": null, \"answered\": false}\n");
}

// ---- runs that end the program ----

// The EC as far as these runs need it: it takes every byte (IBF clear) and has an answer
// ready at once (OBF), so that the run gets past the identity reads and into flash-update
// mode; its data port is the port file's. A signal can be raised at a chosen write.
class EasyEcIo : public PortIo {
 public:
  using When = std::function<bool(uint16_t port, uint8_t value)>;
  EasyEcIo(PortIo& io, When raise_when = {}) : io_(io), raise_when_(std::move(raise_when)) {}
  uint8_t In8(uint16_t port) override {
    const uint8_t value = io_.In8(port);
    return port == 0x66 ? 0x01 : value;
  }
  uint16_t In16(uint16_t port) override { return io_.In16(port); }
  uint32_t In32(uint16_t port) override { return io_.In32(port); }
  void Out8(uint16_t port, uint8_t value) override {
    io_.Out8(port, value);
    if (raise_when_ && raise_when_(port, value)) std::raise(SIGINT);
  }
  void Out16(uint16_t port, uint16_t value) override { io_.Out16(port, value); }
  void Out32(uint16_t port, uint32_t value) override { io_.Out32(port, value); }

 private:
  PortIo& io_;
  When raise_when_;
};

// Runs kestravo over the fake root in a process of its own, with --yes and standard error
// into err_path; its wait status.
int ForkedRun(const FakeSystemRoot& root, const std::string& err_path, EasyEcIo::When raise_when) {
  test_support::TempDirectory dir;
  const std::string path = dir.WriteFile("img.bin", test_support::MarkedImage(65536));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(90);
    HardwareRun m(root, true);
    if (!m.session) ::_exit(91);
    EasyEcIo io(m.session->Io(), std::move(raise_when));
    kestravo::Machine machine = m.MachineOver(io);
    const char* argv[] = {"kestravo", path.c_str()};
    const int status = kestravo::KestravoRun(machine, 2, argv);
    std::exit(m.session->Finish(status));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// On the real machine a signal inside the flash-update window is held, the second one too;
// once the window's exit command is out, the run ends at once: no outcome ending of its own,
// no power-off, the changes put back within their bound of time.
TEST(HardwareEndings, ASignalHeldInTheWindowEndsTheRunAsTheWindowCloses) {
  FakeSystemRoot root;
  LayOut(root, {{0x62, 'A'}});
  test_support::TempDirectory dir;
  const std::string err_path = dir.Path() + "/err";
  const int status = ForkedRun(root, err_path, [](uint16_t port, uint8_t value) {
    return port == 0x66 && value == 0xDC;  // each entry into flash-update mode
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  const std::string said = ReadText(err_path);
  EXPECT_NE(said.find("kestravo: interrupt held: the flash is being written and will finish first\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("the notebook is left running"), std::string::npos) << "no ending of its own";
  EXPECT_EQ(said.find("Flash"), std::string::npos) << said;
  const std::vector<std::string> ops = TraceOps(root);
  const auto exit_command = std::find(ops.rbegin(), ops.rend(), "out8 0066 fe");
  ASSERT_NE(exit_command, ops.rend()) << "the window's own exit command went out";
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "out8 0066 95"), ops.end()) << "no power-off";
  EXPECT_EQ(root.ReadBytes("dev/port")[0x64], 0xAE) << "the 8042's interface enabled again";
  // The put-backs took their bound and no more.
  const std::optional<uint64_t> closed = TraceTimeOf(root, "out8 0066 fe");
  const std::optional<uint64_t> given_up = TraceTimeOf(root, "putting the machine back took longer");
  ASSERT_TRUE(closed && given_up) << said;
  EXPECT_LE(*given_up - *closed, platform::Session::kEndingBoundUs + 200'000);
}

// A controller whose input buffer never empties holds every 8042 wait of the run for its
// full count (minutes of them): once a poll of it has given the same answer for the bound,
// the run ends with status 3 and a line that says which port answered what.
TEST(HardwareEndings, AStuckKeyboardControllerEndsTheRunWithinTheBound) {
  FakeSystemRoot root;
  LayOut(root, {{0x62, 'A'}, {0x64, 0x02}, {0x21, 0xB8}});
  test_support::TempDirectory dir;
  const std::string err_path = dir.Path() + "/err";
  const int status = ForkedRun(root, err_path, {});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kestravo::kExitNoMachine);
  const std::string said = ReadText(err_path);
  EXPECT_NE(said.find("kestravo: port 0x64 answered 0x02 for 60 s: the keyboard controller does "
                      "not take its input; the run ends\n"),
            std::string::npos)
      << said;
  const std::optional<uint64_t> stuck = TraceTimeOf(root, "note port 0x64 answered 0x02");
  const std::optional<uint64_t> given_up = TraceTimeOf(root, "putting the machine back took longer");
  ASSERT_TRUE(stuck && given_up) << said;
  EXPECT_LE(*given_up - *stuck, platform::Session::kEndingBoundUs + 200'000);
  EXPECT_EQ(root.ReadBytes("dev/port")[0x21], 0xB8) << "the kept interrupt mask put back";
}

}  // namespace
