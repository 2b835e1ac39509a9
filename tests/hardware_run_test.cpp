// The programs on the real machine's backend, against fake system roots: the gates refuse
// before the first port access, and a run that passes them reaches the EC protocol through
// the port file and ends within its bounds. No test here uses this machine's own root.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/text_screen.h"
#include "flash/driver.h"
#include "flash/machine.h"
#include "flash/kestravo_needs.h"
#include "flash/probe.h"
#include "platform/dmi_identity.h"
#include "platform/hardware_backend.h"
#include "platform/session.h"
#include "tests/support/hardware_fake_root.h"
#include "tests/support/run_recorder.h"
#include "usb_legacy/portmute.h"
#include "usb_legacy/portmute_needs.h"

namespace {

using test_support::FakeSystemRoot;

constexpr const char* kStatusAsRoot = "Name:\tkestravo\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";
constexpr const char* kIoportsFree =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0020-0021 : pic1\n"
    "  0060-0060 : keyboard\n"
    "  0064-0064 : keyboard\n"
    "0cf8-0cff : PCI conf1\n";

// A notebook ready for a run: root, no lockdown, no driver on the ports, on mains power,
// and a port device that holds what is written to it, as a 64 KiB file does.
void LayOutReadyNotebook(const FakeSystemRoot& root) {
  root.Write("proc/self/status", kStatusAsRoot);
  root.WriteBytes("dev/port", std::vector<uint8_t>(0x10000, 0x00));
  root.Write("sys/kernel/security/lockdown", "[none] integrity confidentiality\n");
  root.Write("proc/ioports", kIoportsFree);
  root.Write("proc/interrupts", "  0:  16  IO-APIC   2-edge      timer\n");
  root.Write("sys/class/power_supply/AC/type", "Mains\n");
  root.Write("sys/class/power_supply/AC/online", "1\n");
  // The LPC bridge's configuration space, as its sysfs file.
  root.WriteBytes("sys/bus/pci/devices/0000:00:1f.0/config", std::vector<uint8_t>(256, 0x00));
  root.Write("sys/class/dmi/id/sys_vendor", "QEMU\n");
  root.Write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
}

// Time for a run against a fake root: each look at the clock moves it on, so that every
// bound on a wait runs out without real waiting.
class SteppingClock : public ::Delay {
 public:
  void Wait(uint32_t delay_ms) override { now_us_ += uint64_t{delay_ms} * 1000; }
  uint64_t NowUs() override { return now_us_ += 50; }

 private:
  uint64_t now_us_ = 0;
};

int RunProgram(const std::string& command, std::string& err) {
  const std::string err_file =
      testing::TempDir() + "/hardware_run_err_" + std::to_string(::getpid()) + ".txt";
  const int status = std::system((command + " >/dev/null 2>" + err_file).c_str());
  err.clear();
  if (std::FILE* f = std::fopen(err_file.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, f) != nullptr) err += buffer;
    std::fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A machine that fails a gate is refused with one line naming the cause, status 3, and
// the port device untouched.
TEST(HardwareRun, AGateRefusesTheProgramsBeforeTheirFirstPortAccess) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  struct Case {
    const char* gate;
    std::function<void(const FakeSystemRoot&)> fail;
    const char* named;
  };
  const Case cases[] = {
      {"lockdown", [](const FakeSystemRoot& r) { r.Write("sys/kernel/security/lockdown", "none [integrity]\n"); },
       "lockdown"},
      {"rights", [](const FakeSystemRoot& r) { r.Write("proc/self/status", "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n"); },
       "root"},
      {"battery",
       [](const FakeSystemRoot& r) {
         r.Write("sys/class/power_supply/AC/online", "0\n");
         r.Write("sys/class/power_supply/BAT0/type", "Battery\n");
         r.Write("sys/class/power_supply/BAT0/present", "1\n");
       },
       "--allow-battery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    c.fail(root);
    for (const char* program : {"kestravo", "portmute"}) {
      std::string err;
      const std::string command = bin + "/" + program + " --hardware --hardware-root " + root.Path() +
                                  (std::string(program) == "kestravo" ? " img.bin" : "");
      EXPECT_EQ(RunProgram(command, err), 3) << program;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find(c.named), std::string::npos) << err;
      EXPECT_EQ(root.ReadBytes("dev/port"), std::vector<uint8_t>(0x10000, 0x00)) << program;
    }
  }
}

struct HardwareMachine {
  explicit HardwareMachine(const FakeSystemRoot& root,
                           const platform::HardwareNeeds& needs = kestravo::KestravoNeeds(),
                           platform::DwordPorts* dword_ports = nullptr) {
    platform::HardwareChoice choice;
    choice.enabled = true;
    choice.root = root.Path();
    std::string error;
    auto backend = platform::HardwareBackend::Open(choice, needs, &error, &clock, dword_ports);
    EXPECT_TRUE(backend) << error;
    if (!backend) return;
    platform::SessionOptions options;
    options.use_terminal = false;
    options.print_page = false;
    options.trace_file = root.Full("trace.log");
    session = platform::Session::Start(options, std::move(backend));
  }

  SteppingClock clock;
  std::unique_ptr<platform::Session> session;
};

// A run whose EC gives nothing sensible (the port file only holds what was written; its
// data port a byte that reads as a version, so that the run is not refused for want of an
// identity) still speaks the EC protocol through the port device and ends within its
// bounds: the identity reads time out, the mismatch prompts get no key and the image is
// refused.
TEST(HardwareRun, ARunOnAFakeRootReachesTheEcThroughThePortFileAndEndsWithinItsBounds) {
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  std::vector<uint8_t> port_file = root.ReadBytes("dev/port");
  port_file[0x62] = 'A';
  root.WriteBytes("dev/port", port_file);
  HardwareMachine m(root);
  ASSERT_TRUE(m.session);
  platform::Session& session = *m.session;
  TextScreen screen(session.Page());
  kestravo::Machine machine{{session.Io(), session.Delay()}, session.Keys(), session.Video(),
                            screen, session.Dos(), session.Signals()};
  test_support::TempDirectory dir;
  const std::string path = dir.WriteFile("img.bin", test_support::MarkedImage(65536));
  const char* argv[] = {"kestravo", path.c_str()};
  EXPECT_EQ(kestravo::KestravoRun(machine, 2, argv), kestravo::kExitRefused);
  EXPECT_LT(session.Delay().NowUs(), 120'000'000u) << "the run's bounds";
  (void)session.Finish(0);

  const std::vector<uint8_t> ports = root.ReadBytes("dev/port");
  EXPECT_EQ(ports[0x66], 0x93) << "the first identity command went out; the EC never took it";
  EXPECT_EQ(ports[0x60], 0xF4) << "the keyboard told to scan again";
  EXPECT_EQ(ports[0x21] & 0x02, 0) << "IRQ1 unmasked at the end";
  EXPECT_EQ(ports[0x64], 0x00) << "no 8042 command on a refused run";
  EXPECT_EQ(ports[0xCF8], 0x00) << "configuration space is reached through the kernel only";
  // LpcDecodeOpen's writes went to the LPC bridge's config file: 0xFFFF0000 at 0x80, the
  // 16-bit 0x3321 at 0x84 with 0x86-0x87 untouched.
  const std::vector<uint8_t> config = root.ReadBytes("sys/bus/pci/devices/0000:00:1f.0/config");
  ASSERT_EQ(config.size(), 256u);
  EXPECT_EQ(std::vector<uint8_t>(config.begin() + 0x80, config.begin() + 0x88),
            (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF, 0x21, 0x33, 0x00, 0x00}));
  // The trace is the notebook's format, line for line comparable.
  std::FILE* trace = std::fopen(root.Full("trace.log").c_str(), "r");
  ASSERT_NE(trace, nullptr);
  char line[128];
  std::vector<std::string> ops;
  while (std::fgets(line, sizeof line, trace) != nullptr) {
    char op[16] = {};
    unsigned port = 0;
    unsigned value = 0;
    if (std::sscanf(line, "%*u %15s %x %x", op, &port, &value) == 3)
      ops.push_back(std::string(op) + " " + std::to_string(port) + " " + std::to_string(value));
  }
  std::fclose(trace);
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "out32 3320 2147547264") << "LpcDecodeOpen's first address, 0x8000F880";
  EXPECT_NE(std::find(ops.begin(), ops.end(), "out8 102 147"), ops.end()) << "0x93 to 0x66";
}

// The kernel keeps the legacy PIC masked behind its IO-APIC; a run's normal end unmasks
// IRQ1 for the BIOS keyboard. On the real machine the masks go back as the run found them.
TEST(HardwareRun, TheInterruptMasksGoBackAsTheRunFoundThem) {
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  std::vector<uint8_t> ports = root.ReadBytes("dev/port");
  ports[0x21] = 0xFF;
  ports[0xA1] = 0xFF;
  ports[0x62] = 'A';  // a version, so that the run goes on to its prompts
  root.WriteBytes("dev/port", ports);
  HardwareMachine m(root);
  ASSERT_TRUE(m.session);
  platform::Session& session = *m.session;
  TextScreen screen(session.Page());
  kestravo::Machine machine{{session.Io(), session.Delay()}, session.Keys(), session.Video(),
                            screen, session.Dos(), session.Signals()};
  test_support::TempDirectory dir;
  const std::string path = dir.WriteFile("img.bin", test_support::MarkedImage(65536));
  const char* argv[] = {"kestravo", path.c_str()};
  EXPECT_EQ(kestravo::KestravoRun(machine, 2, argv), kestravo::kExitRefused);
  EXPECT_EQ(root.ReadBytes("dev/port")[0x21], 0xFD) << "the run's own end unmasked IRQ1";
  (void)session.Finish(0);
  ports = root.ReadBytes("dev/port");
  EXPECT_EQ(ports[0x21], 0xFF);
  EXPECT_EQ(ports[0xA1], 0xFF);
  std::FILE* trace = std::fopen(root.Full("trace.log").c_str(), "r");
  ASSERT_NE(trace, nullptr);
  std::string text;
  char line[512];
  while (std::fgets(line, sizeof line, trace) != nullptr) text += line;
  std::fclose(trace);
  EXPECT_NE(text.find("note put back port 0x21 as the run found it: 0xFD -> 0xFF"), std::string::npos)
      << "said in the trace";
}

// SMI_EN as q35's ICH9 has it: doubleword cycles only, its cycles recorded.
class SmiEnRegister : public platform::DwordPorts {
 public:
  explicit SmiEnRegister(uint16_t port, uint32_t value) : port_(port), value_(value) {}
  bool Permit(uint16_t first, std::string*) override { return first == port_; }
  uint32_t In32(uint16_t port) override {
    ++cycles;
    return port == port_ ? value_ : 0xFFFFFFFFu;
  }
  void Out32(uint16_t port, uint32_t value) override {
    ++cycles;
    if (port == port_) value_ = value;
  }
  uint32_t Value() const { return value_; }
  int cycles = 0;

 private:
  uint16_t port_;
  uint32_t value_;
};

// portmute on a machine laid out as q35 shows it: the EHCI controllers' BARs in their
// config files, port 1 enabled in each register window, SMI_EN at PMBASE + 0x30 taking
// doubleword cycles only. The byte-wide changes the program makes land in the registers.
TEST(HardwareRun, PortmuteReachesTheRegistersInTheCyclesTheyTake) {
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  std::vector<uint8_t> lpc(256, 0x00);
  lpc[0x40] = 0x01;  // PMBASE 0x400, I/O space
  lpc[0x41] = 0x04;
  root.WriteBytes("sys/bus/pci/devices/0000:00:1f.0/config", lpc);
  struct Ehci {
    const char* dir;
    uint32_t base;
  };
  const Ehci controllers[] = {{"sys/bus/pci/devices/0000:00:1a.0", 0xFEBFD000u},
                              {"sys/bus/pci/devices/0000:00:1d.0", 0xFEBFE000u}};
  for (const Ehci& ehci : controllers) {
    std::vector<uint8_t> config(256, 0x00);
    for (int i = 0; i < 4; ++i) config[0x10 + i] = static_cast<uint8_t>(ehci.base >> (8 * i));
    root.WriteBytes(std::string(ehci.dir) + "/config", config);
    char resource[128];
    std::snprintf(resource, sizeof resource, "0x%016x 0x%016x 0x0000000000040200\n", ehci.base,
                  ehci.base + 0xFFF);
    root.Write(std::string(ehci.dir) + "/resource", resource);
    std::vector<uint8_t> registers(0x1000, 0x00);
    registers[0x64] = 0x05;  // PORTSC of port 1: a device connected, the port enabled, powered
    registers[0x65] = 0x10;
    root.WriteBytes(std::string(ehci.dir) + "/resource0", registers);
  }
  const std::vector<uint8_t> ports_before = root.ReadBytes("dev/port");
  SmiEnRegister smi_en(0x430, 0x0F02203Bu);
  HardwareMachine m(root, portmute::PortmuteNeeds(), &smi_en);
  ASSERT_TRUE(m.session);
  EXPECT_EQ(portmute::PortmuteMain(m.session->Io(), m.session->Mem(), m.session->Video()), 0);
  (void)m.session->Finish(0);

  EXPECT_EQ(smi_en.Value(), 0x08022033u) << "LEGACY_USB_EN and bits 24-26 clear, the rest kept";
  EXPECT_EQ(smi_en.cycles, 6) << "a doubleword read for each byte read, a read and a write "
                                  "for each byte written";
  EXPECT_EQ(root.ReadBytes("dev/port"), ports_before) << "no byte of SMI_EN through the port device";
  for (const Ehci& ehci : controllers) {
    const std::vector<uint8_t> registers = root.ReadBytes(std::string(ehci.dir) + "/resource0");
    EXPECT_EQ(registers[0x64], 0x01) << ehci.dir << ": port 1 no longer enabled";
    EXPECT_EQ(registers[0x65], 0x10) << ehci.dir << ": its power kept";
  }
}

TEST(HardwareRun, AProbeOnAFakeRootReportsTheMachinesIdentity) {
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  HardwareMachine m(root);
  ASSERT_TRUE(m.session);
  Hardware hw{m.session->Io(), m.session->Delay()};
  const kestravo::SystemIdentity identity = kestravo::ProbeSystem(hw);
  EXPECT_FALSE(identity.answered);
  const std::string report = kestravo::ProbeReport(identity, platform::DmiIdentity(root.Path()), true);
  EXPECT_NE(report.find("\"vendor\": \"QEMU\", \"product\": \"Standard PC (Q35 + ICH9, 2009)\""),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\"answered\": false"), std::string::npos);
  (void)m.session->Finish(1);
  const std::vector<uint8_t> ports = root.ReadBytes("dev/port");
  EXPECT_EQ(ports[0x21], 0x00) << "a probe masks nothing";
  EXPECT_EQ(ports[0x64], 0x00) << "and sends the 8042 nothing";
}

}  // namespace
