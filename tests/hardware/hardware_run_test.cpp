// The programs on the real machine's backend, against fake system roots: the gates refuse
// before the first port access, and a run that passes them reaches the EC protocol through
// the port file and ends within its bounds. No test here uses this machine's own root.

#include <fcntl.h>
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
#include "tests/support/image_files.h"
#include "tests/support/run_recorder.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_files.h"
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

constexpr const char* kLpcConfig = "sys/bus/pci/devices/0000:00:1f.0/config";

// The decode registers as the firmware left them (COM1, the EC's and the KBC's ports, a
// generic range), which a run must give back.
const std::vector<uint8_t> kFirmwareDecode = {0x10, 0x00, 0x0F, 0x3C, 0x01, 0x0C, 0x7C, 0x00};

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
  root.WriteBytes(kLpcConfig, test_support::LpcBridgeHeader(kFirmwareDecode));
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

int RunProgram(const std::string& command, std::string& err, std::string* out = nullptr) {
  static const test_support::TempDirectory scratch;
  const std::string out_file = scratch.Path() + "/out.txt";
  const std::string err_file = scratch.Path() + "/err.txt";
  // No input: an empty file of the test's own.
  const std::string in_file = scratch.Path() + "/in.txt";
  if (std::FILE* f = std::fopen(in_file.c_str(), "w")) std::fclose(f);
  const int status =
      std::system((command + " <" + in_file + " >" + out_file + " 2>" + err_file).c_str());
  err.clear();
  if (std::FILE* f = std::fopen(err_file.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, f) != nullptr) err += buffer;
    std::fclose(f);
  }
  if (out != nullptr) out->assign(test_support::ReadText(out_file));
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
      EXPECT_EQ(root.ReadBytes(kLpcConfig), test_support::LpcBridgeHeader(kFirmwareDecode)) << program;
    }
  }
}

struct HardwareMachine {
  explicit HardwareMachine(const FakeSystemRoot& root,
                           const platform::HardwareNeeds& needs = kestravo::KestravoNeeds(),
                           platform::DwordPorts* dword_ports = nullptr, bool under_parent = false) {
    platform::HardwareChoice choice;
    choice.enabled = true;
    choice.root = root.Path();
    choice.under_parent = under_parent;
    std::string error;
    auto backend = platform::HardwareBackend::Open(choice, needs, &error, &clock, dword_ports);
    EXPECT_TRUE(backend) << error;
    if (!backend) return;
    hardware = backend.get();
    platform::SessionOptions options;
    options.use_terminal = false;
    options.print_page = false;
    options.trace_file = root.Full("trace.log");
    session = platform::Session::Start(options, std::move(backend));
  }

  SteppingClock clock;
  // The session's backend, for what the programs' mains read from it.
  platform::HardwareBackend* hardware = nullptr;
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
  // LpcDecodeOpen's writes went to the LPC bridge's config file: 0xFFFF0000 at 0x80, the
  // 16-bit 0x3321 at 0x84 with 0x86-0x87 untouched.
  std::vector<uint8_t> config = root.ReadBytes(kLpcConfig);
  ASSERT_EQ(config.size(), 256u);
  EXPECT_EQ(std::vector<uint8_t>(config.begin() + 0x80, config.begin() + 0x88),
            (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF, 0x21, 0x33, 0x7C, 0x00}));
  (void)session.Finish(0);
  EXPECT_EQ(root.ReadBytes(kLpcConfig), test_support::LpcBridgeHeader(kFirmwareDecode)) << "the decode registers put back as found";

  const std::vector<uint8_t> ports = root.ReadBytes("dev/port");
  EXPECT_EQ(ports[0x66], 0x93) << "the first identity command went out; the EC never took it";
  EXPECT_EQ(ports[0x60], 0xF4) << "the keyboard told to scan again";
  EXPECT_EQ(ports[0x21] & 0x02, 0) << "IRQ1 unmasked at the end";
  EXPECT_EQ(ports[0x64], 0x00) << "no 8042 command on a refused run";
  EXPECT_EQ(ports[0xCF8], 0x00) << "configuration space is reached through the kernel only";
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
  struct Ehci {
    const char* dir;
    uint32_t base;
  };
  const Ehci controllers[] = {{"sys/bus/pci/devices/0000:00:1a.0", 0xFEBFD000u},
                              {"sys/bus/pci/devices/0000:00:1d.0", 0xFEBFE000u}};
  for (const Ehci& ehci : controllers) {
    root.WriteBytes(std::string(ehci.dir) + "/config", test_support::PciHeader(0x8086, 0x293A, 0x0C0320, ehci.base));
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
  const kestravo::FirmwareIdentity identity = kestravo::ProbeSystem(hw);
  EXPECT_FALSE(identity.AllGiven());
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

// Everything under sys/bus/pci/devices, to compare before and after a run.
std::vector<std::vector<uint8_t>> ConfigFiles(const FakeSystemRoot& root,
                                              const std::vector<std::string>& functions) {
  std::vector<std::vector<uint8_t>> files;
  for (const std::string& function : functions)
    files.push_back(root.ReadBytes("sys/bus/pci/devices/" + function + "/config"));
  return files;
}

// A machine that is not the notebook is refused with one line naming what was found,
// status 3, before any write: the port device and the config files stay as they were. The
// usage run (no file) is refused alike.
TEST(HardwareRun, AMachineThatIsNotTheNotebookIsRefusedBeforeAnyWrite) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  struct Case {
    const char* name;
    std::function<void(const FakeSystemRoot&)> lay_out;
    const char* line;
  };
  const auto port = [](const FakeSystemRoot& r, uint16_t at, uint8_t value) {
    std::vector<uint8_t> ports = r.ReadBytes("dev/port");
    ports[at] = value;
    r.WriteBytes("dev/port", ports);
  };
  const Case cases[] = {
      {"an NVMe drive at 00:1f.0",
       [](const FakeSystemRoot& r) { r.WriteBytes(kLpcConfig, test_support::PciHeader(0x144D, 0xA808, 0x010802, 0xFE000004u)); },
       "kestravo: 00:1f.0 is 144d:a808 (class 010802), not the LPC bridge; this machine is not "
       "the notebook the tool is for\n"},
      {"no 00:1f.0",
       [](const FakeSystemRoot& r) { r.Remove("sys/bus/pci/devices/0000:00:1f.0"); },
       "kestravo: nothing answers at 00:1f.0, where the LPC bridge should be; this machine is "
       "not the notebook the tool is for\n"},
      {"no EC", [&](const FakeSystemRoot& r) { port(r, 0x66, 0xFF); },
       "kestravo: port 0x66 reads 0xFF: no EC answers there; this machine is not the notebook "
       "the tool is for\n"},
      {"no 8042", [&](const FakeSystemRoot& r) { port(r, 0x64, 0xFF); },
       "kestravo: port 0x64 reads 0xFF: no keyboard controller answers there; this machine is "
       "not the notebook the tool is for\n"},
      {"dead ports", [](const FakeSystemRoot& r) { r.WriteBytes("dev/port", std::vector<uint8_t>(0x10000, 0xFF)); },
       "kestravo: port 0x64 reads 0xFF: no keyboard controller answers there"},
  };
  for (const Case& c : cases) {
    for (const char* file : {" img.bin", ""}) {
      SCOPED_TRACE(std::string(c.name) + (*file ? ", a flash" : ", the usage run"));
      FakeSystemRoot root;
      LayOutReadyNotebook(root);
      root.WriteBytes("sys/bus/pci/devices/0000:06:00.0/config", test_support::PciHeader(0x10DE, 0x1C82, 0x030000, 0xF6000000u));
      c.lay_out(root);
      const std::vector<uint8_t> ports = root.ReadBytes("dev/port");
      const auto configs = ConfigFiles(root, {"0000:00:1f.0", "0000:06:00.0"});
      std::string err;
      EXPECT_EQ(RunProgram(bin + "/kestravo --hardware --hardware-root " + root.Path() + file, err), 3);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
      EXPECT_EQ(root.ReadBytes("dev/port"), ports);
      EXPECT_EQ(ConfigFiles(root, {"0000:00:1f.0", "0000:06:00.0"}), configs);
    }
  }
}

// A probe is a first contact: where nothing but the EC fails to answer, it ends at once with
// status 1 (a probe the EC did not answer), the one line on standard error and its report
// on standard output, nothing written. Any other refusal, the missing 8042 among them (the
// EC is not reached then), is status 3 as for every run.
TEST(HardwareRun, AProbeWhoseOnlyRefusalIsTheMissingEcEndsWithStatusOne) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  const auto port = [](const FakeSystemRoot& r, uint16_t at, uint8_t value) {
    std::vector<uint8_t> ports = r.ReadBytes("dev/port");
    ports[at] = value;
    r.WriteBytes("dev/port", ports);
  };
  struct Case {
    const char* name;
    std::function<void(const FakeSystemRoot&)> lay_out;
    const char* options;
    int status;
    const char* line;
    const char* report;  // in standard output; nullptr: nothing there
  };
  const char* no_ec = "kestravo: port 0x66 reads 0xFF: no EC answers there; this machine is not the "
                      "notebook the tool is for\n";
  const char* no_kbc = "kestravo: port 0x64 reads 0xFF: no keyboard controller answers there; this "
                       "machine is not the notebook the tool is for\n";
  const Case cases[] = {
      {"no EC", [&](const FakeSystemRoot& r) { port(r, 0x66, 0xFF); }, "", 1, no_ec, "answered: no\n"},
      {"no EC, JSON", [&](const FakeSystemRoot& r) { port(r, 0x66, 0xFF); }, " --json", 1, no_ec,
       "\"answered\": false"},
      {"no 8042", [&](const FakeSystemRoot& r) { port(r, 0x64, 0xFF); }, "", 3, no_kbc, nullptr},
      {"dead ports", [](const FakeSystemRoot& r) { r.WriteBytes("dev/port", std::vector<uint8_t>(0x10000, 0xFF)); },
       "", 3, no_kbc, nullptr},
      {"no EC and an NVMe drive at 00:1f.0",
       [&](const FakeSystemRoot& r) {
         port(r, 0x66, 0xFF);
         r.WriteBytes(kLpcConfig, test_support::PciHeader(0x144D, 0xA808, 0x010802, 0xFE000004u));
       },
       "", 3,
       "kestravo: 00:1f.0 is 144d:a808 (class 010802), not the LPC bridge; this machine is not "
       "the notebook the tool is for\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    c.lay_out(root);
    const std::vector<uint8_t> ports = root.ReadBytes("dev/port");
    const auto configs = ConfigFiles(root, {"0000:00:1f.0"});
    std::string err, out;
    EXPECT_EQ(RunProgram(bin + "/kestravo --hardware --probe" + c.options + " --hardware-root " + root.Path(), err, &out),
              c.status);
    EXPECT_EQ(err, c.line);
    if (c.report != nullptr) {
      EXPECT_NE(out.find(c.report), std::string::npos) << out;
      EXPECT_NE(out.find("QEMU"), std::string::npos) << "the machine's vendor beside it:\n" << out;
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(root.ReadBytes("dev/port"), ports);
    EXPECT_EQ(ConfigFiles(root, {"0000:00:1f.0"}), configs);
  }
}

// The backend's refusal says its kind beside its line, so that a program decides on the
// cause: a gate, a machine that is not the notebook, a device that does not answer (with its
// status port). The line is the one the plain open gives. An open that succeeds leaves no
// refusal, whatever the caller's refusal held before.
TEST(HardwareRun, EachRefusalOfTheBackendSaysItsKind) {
  using platform::HardwareRefusalKind;
  const auto port = [](const FakeSystemRoot& r, uint16_t at, uint8_t value) {
    std::vector<uint8_t> ports = r.ReadBytes("dev/port");
    ports[at] = value;
    r.WriteBytes("dev/port", ports);
  };
  const auto nvme = [](const FakeSystemRoot& r) {
    r.WriteBytes(kLpcConfig, test_support::PciHeader(0x144D, 0xA808, 0x010802, 0xFE000004u));
  };
  struct Case {
    const char* name;
    std::function<void(const FakeSystemRoot&)> lay_out;
    HardwareRefusalKind kind;
    uint16_t silent_port;
    const char* line;  // its start
  };
  const Case cases[] = {
      {"ready", [](const FakeSystemRoot&) {}, HardwareRefusalKind::kNone, 0, ""},
      {"lockdown", [](const FakeSystemRoot& r) { r.Write("sys/kernel/security/lockdown", "none [integrity]\n"); },
       HardwareRefusalKind::kGate, 0, "kernel lockdown is on (integrity)"},
      {"no port device", [](const FakeSystemRoot& r) { r.Remove("dev/port"); }, HardwareRefusalKind::kGate, 0,
       ""},
      {"an NVMe drive at 00:1f.0", nvme, HardwareRefusalKind::kNotTheMachine, 0, "00:1f.0 is 144d:a808"},
      {"no EC", [&](const FakeSystemRoot& r) { port(r, 0x66, 0xFF); }, HardwareRefusalKind::kSilentDevice,
       0x66, "port 0x66 reads 0xFF: no EC answers there"},
      {"no 8042", [&](const FakeSystemRoot& r) { port(r, 0x64, 0xFF); }, HardwareRefusalKind::kSilentDevice,
       0x64, "port 0x64 reads 0xFF: no keyboard controller answers there"},
      {"no EC, no 8042", [&](const FakeSystemRoot& r) { r.WriteBytes("dev/port", std::vector<uint8_t>(0x10000, 0xFF)); },
       HardwareRefusalKind::kSilentDevice, 0x64, "port 0x64 reads 0xFF"},
      {"no EC and an NVMe drive at 00:1f.0",
       [&](const FakeSystemRoot& r) {
         port(r, 0x66, 0xFF);
         nvme(r);
       },
       HardwareRefusalKind::kNotTheMachine, 0, "00:1f.0 is 144d:a808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    c.lay_out(root);
    platform::HardwareChoice choice;
    choice.enabled = true;
    choice.root = root.Path();
    SteppingClock clock;
    platform::HardwareRefusal refusal{HardwareRefusalKind::kSilentDevice, "from before", 0x66};
    std::string line;
    {
      auto backend = platform::HardwareBackend::Open(choice, kestravo::KestravoNeeds(), &refusal, &clock);
      EXPECT_EQ(backend != nullptr, c.kind == HardwareRefusalKind::kNone);
    }
    EXPECT_EQ(refusal.kind, c.kind);
    EXPECT_EQ(refusal.silent_port, c.silent_port);
    EXPECT_EQ(refusal.message.rfind(c.line, 0), 0u) << refusal.message;
    EXPECT_EQ(refusal.message.empty(), c.kind == HardwareRefusalKind::kNone) << refusal.message;
    auto again = platform::HardwareBackend::Open(choice, kestravo::KestravoNeeds(), &line, &clock);
    EXPECT_EQ(again != nullptr, c.kind == HardwareRefusalKind::kNone);
    EXPECT_EQ(line, refusal.message) << "the plain open says the same line";
  }
}

// kestravo's own needs name every port range it speaks to among those whose kernel owners
// refuse the run: a driver on the SPI bridge's registers (0x3F0-0x3F4) or on either
// super-I/O configuration pair is named with the ports it holds of the run's, before any
// write; one just past the bridge is none of the run's.
TEST(HardwareRun, ADriverOnAPortKestravoSpeaksToRefusesTheRun) {
  struct Case {
    const char* name;
    const char* ioports;  // inside the PCI bus's window
    const char* says;     // nullptr: the run is not refused
  };
  const Case cases[] = {
      {"the floppy driver on the bridge's registers",
       "  03f2-03f2 : floppy\n  03f4-03f5 : floppy\n", "floppy (ports 0x3F2, 0x3F4)"},
      {"a driver on the bridge's first register", "  03f0-03f1 : parport_pc\n", "parport_pc (ports 0x3F0-0x3F1)"},
      {"a hardware monitor on the standard pair", "  002e-002f : nct6775\n", "nct6775 (ports 0x2E-0x2F)"},
      {"a hardware monitor on the alternative pair", "  3322-3323 : it87\n", "it87 (ports 0x3322-0x3323)"},
      {"a driver just past the bridge", "  03f5-03f7 : floppy\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    root.Write("proc/ioports", std::string("0000-0cf7 : PCI Bus 0000:00\n") + c.ioports +
                                   "  0060-0060 : keyboard\n  0064-0064 : keyboard\n"
                                   "0cf8-0cff : PCI conf1\n0d00-ffff : PCI Bus 0000:00\n");
    const std::vector<uint8_t> ports = root.ReadBytes("dev/port");
    platform::HardwareChoice choice;
    choice.enabled = true;
    choice.root = root.Path();
    SteppingClock clock;
    platform::HardwareRefusal refusal;
    auto backend = platform::HardwareBackend::Open(choice, kestravo::KestravoNeeds(), &refusal, &clock);
    if (c.says == nullptr) {
      EXPECT_TRUE(backend) << refusal.message;
      continue;
    }
    EXPECT_FALSE(backend);
    EXPECT_EQ(refusal.kind, platform::HardwareRefusalKind::kGate);
    EXPECT_NE(refusal.message.find(c.says), std::string::npos) << refusal.message;
    EXPECT_EQ(root.ReadBytes("dev/port"), ports) << "nothing written";
  }
}

// The usage run opens the LPC decoding as every run does, and puts the registers back as
// it found them when it ends; the trace says so.
TEST(HardwareRun, TheUsageRunLeavesTheDecodeRegistersAsItFoundThem) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  std::string err;
  EXPECT_EQ(RunProgram(bin + "/kestravo --hardware --hardware-root " + root.Path() + " --trace " +
                           root.Full("trace.log"),
                       err),
            0)
      << err;
  EXPECT_EQ(root.ReadBytes(kLpcConfig), test_support::LpcBridgeHeader(kFirmwareDecode));
  const std::string trace = test_support::ReadText(root.Full("trace.log"));
  EXPECT_NE(trace.find(" out32 0cf8 8000f880"), std::string::npos) << "the decoding was opened:\n" << trace;
  EXPECT_NE(trace.find("note put back the configuration of 00:1f.0 at 0x80 (32 bits) as the run "
                       "found it: 0xFFFF0000 -> 0x3C0F0010"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("note put back the configuration of 00:1f.0 at 0x84 (16 bits) as the run "
                       "found it: 0x3321 -> 0x0C01"),
            std::string::npos)
      << trace;
}

// Put back once, early when asked: a later Release writes nothing more.
TEST(HardwareRun, EverythingIsPutBackOnceWhenAskedEarly) {
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  HardwareMachine m(root);
  ASSERT_TRUE(m.session);
  PortIo& io = m.session->Io();
  io.Out32(0xCF8, 0x8000F880u);
  io.Out32(0xCFC, 0xFFFF0000u);
  EXPECT_NE(root.ReadBytes(kLpcConfig), test_support::LpcBridgeHeader(kFirmwareDecode));
  m.hardware->PutBackKept();
  EXPECT_EQ(root.ReadBytes(kLpcConfig), test_support::LpcBridgeHeader(kFirmwareDecode));
  // A write after the put-back is no longer followed; nothing is written back at the end.
  io.Out32(0xCFC, 0x12345678u);
  const std::vector<uint8_t> after = root.ReadBytes(kLpcConfig);
  (void)m.session->Finish(0);
  EXPECT_EQ(root.ReadBytes(kLpcConfig), after);
}

// portmute's controllers as a machine may have them, each laid out as sysfs shows it: the
// header, the resource file, and the register window with port 1 enabled.
struct UsbFunction {
  const char* name;  // "0000:00:1a.0"
  std::vector<uint8_t> header;
  uint32_t window;   // 0: no window file
};

void LayOutUsb(const FakeSystemRoot& root, const UsbFunction& usb) {
  const std::string dir = std::string("sys/bus/pci/devices/") + usb.name;
  root.WriteBytes(dir + "/config", usb.header);
  if (usb.window == 0) return;
  char resource[128];
  std::snprintf(resource, sizeof resource, "0x%016x 0x%016x 0x0000000000040200\n", usb.window,
                usb.window + 0xFFF);
  root.Write(dir + "/resource", resource);
  std::vector<uint8_t> registers(0x1000, 0x00);
  registers[0x64] = 0x05;
  registers[0x65] = 0x10;
  root.WriteBytes(dir + "/resource0", registers);
}

// A controller that is not an EHCI one, or whose BAR0 is no 32-bit memory window, is
// never mapped or written: its registers and config stay as they were, the run says what
// it found there, and the other controller is still done.
TEST(HardwareRun, PortmuteLeavesAloneWhatIsNotAnEhciControllerItCanMap) {
  const UsbFunction ehci1{"0000:00:1a.0", test_support::PciHeader(0x8086, 0x293A, 0x0C0320, 0xFEBFD000u), 0xFEBFD000u};
  const UsbFunction ehci2{"0000:00:1d.0", test_support::PciHeader(0x8086, 0x293C, 0x0C0320, 0xFEBFE000u), 0xFEBFE000u};
  struct Case {
    const char* name;
    std::vector<UsbFunction> usb;
    const char* left_alone;  // the function name in sysfs
    const char* finding;
  };
  const Case cases[] = {
      {"xHCI at 1d.0",
       {ehci1, {"0000:00:1d.0", test_support::PciHeader(0x8086, 0x1E31, 0x0C0330, 0xFEBFE000u), 0xFEBFE000u}},
       "0000:00:1d.0",
       "00:1d.0 is 8086:1e31 (class 0c0330), not the second EHCI controller: it is left alone"},
      {"UHCI at 1a.0, its EHCI at 1a.7",
       {{"0000:00:1a.0", test_support::PciHeader(0x8086, 0x2934, 0x0C0300, 0), 0},
        {"0000:00:1a.7", test_support::PciHeader(0x8086, 0x293C, 0x0C0320, 0xFEBFC000u), 0xFEBFC000u},
        ehci2},
       "0000:00:1a.0",
       "00:1a.0 is 8086:2934 (class 0c0300), not the first EHCI controller: it is left alone"},
      {"no 1a.0", {ehci2}, "0000:00:1a.0",
       "nothing answers at 00:1a.0, where the first EHCI controller should be: it is left alone"},
      {"a 64-bit BAR at 1d.0",
       {ehci1, {"0000:00:1d.0", test_support::PciHeader(0x8086, 0x293C, 0x0C0320, 0xFEBFE004u), 0xFEBFE000u}},
       "0000:00:1d.0",
       "00:1d.0 is the second EHCI controller, but its BAR0 is a 64-bit window: it is left alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    std::vector<std::string> names = {"0000:00:1f.0"};
    for (const UsbFunction& usb : c.usb) {
      LayOutUsb(root, usb);
      names.push_back(usb.name);
    }
    const auto configs = ConfigFiles(root, names);
    const std::string alone = std::string("sys/bus/pci/devices/") + c.left_alone;
    const std::vector<uint8_t> alone_registers = root.ReadBytes(alone + "/resource0");
    SmiEnRegister smi_en(0x430, 0x0F02203Bu);
    HardwareMachine m(root, portmute::PortmuteNeeds(), &smi_en);
    ASSERT_TRUE(m.session);
    EXPECT_EQ(m.hardware->Findings(), std::vector<std::string>{c.finding});
    EXPECT_NE(std::find(m.hardware->Notes().begin(), m.hardware->Notes().end(), c.finding),
              m.hardware->Notes().end());
    const PciFunction alone_function{0, static_cast<uint8_t>(c.left_alone[9] == 'a' ? 0x1A : 0x1D), 0};
    EXPECT_FALSE(m.hardware->FunctionUsable(alone_function));
    EXPECT_TRUE(m.hardware->FunctionUsable({0, 0x1F, 0}));
    EXPECT_EQ(portmute::PortmuteMain(m.session->Io(), m.session->Mem(), m.session->Video()), 0);
    // A configuration write of the program's to the function left alone goes nowhere.
    m.session->Io().Out32(0xCF8, 0x80000004u | (uint32_t{alone_function.device} << 11));
    m.session->Io().Out16(0xCFC, 0x0000);
    (void)m.session->Finish(0);

    EXPECT_EQ(ConfigFiles(root, names), configs);
    EXPECT_EQ(root.ReadBytes(alone + "/resource0"), alone_registers) << "never written";
    EXPECT_EQ(smi_en.Value(), 0x08022033u) << "SMI_EN done all the same";
    for (const UsbFunction& usb : c.usb) {
      if (std::string(usb.name) == c.left_alone || std::string(usb.name) == "0000:00:1a.7") continue;
      EXPECT_EQ(root.ReadBytes(std::string("sys/bus/pci/devices/") + usb.name + "/resource0")[0x64], 0x01)
          << usb.name << ": port 1 switched off";
    }
    const std::string trace = test_support::ReadText(root.Full("trace.log"));
    EXPECT_NE(trace.find(std::string("a configuration write to ") + (c.left_alone + 5) +
                         " went nowhere: it is left alone"),
              std::string::npos)
        << trace;
  }
}

// An LPC bridge that is not one gives portmute no PM block: SMI_EN is neither claimed nor
// reached, and the run says why.
TEST(HardwareRun, PortmuteReachesNoPmBlockThroughAFunctionThatIsNoLpcBridge) {
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  std::vector<uint8_t> nvme = test_support::PciHeader(0x144D, 0xA808, 0x010802, 0xFE000004u);
  nvme[0x40] = 0x01;  // what would be PMBASE 0x400 on a bridge
  nvme[0x41] = 0x04;
  root.WriteBytes(kLpcConfig, nvme);
  LayOutUsb(root, {"0000:00:1a.0", test_support::PciHeader(0x8086, 0x293A, 0x0C0320, 0xFEBFD000u), 0xFEBFD000u});
  LayOutUsb(root, {"0000:00:1d.0", test_support::PciHeader(0x8086, 0x293C, 0x0C0320, 0xFEBFE000u), 0xFEBFE000u});
  SmiEnRegister smi_en(0x430, 0x0F02203Bu);
  HardwareMachine m(root, portmute::PortmuteNeeds(), &smi_en);
  ASSERT_TRUE(m.session);
  EXPECT_EQ(m.hardware->Findings(),
            std::vector<std::string>{
                "00:1f.0 is 144d:a808 (class 010802), not the LPC bridge: it is left alone"});
  EXPECT_EQ(portmute::PortmuteMain(m.session->Io(), m.session->Mem(), m.session->Video()), 0);
  (void)m.session->Finish(0);
  EXPECT_EQ(smi_en.cycles, 0);
  EXPECT_EQ(root.ReadBytes(kLpcConfig), nvme);
}

// Whether another open of the port device is kept from writing ports first..last.
bool WriteLocked(const FakeSystemRoot& root, uint16_t first, uint16_t last) {
  const int fd = ::open(root.Full("dev/port").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = first;
  lock.l_len = last - first + 1;
  const bool got = ::fcntl(fd, F_OFD_GETLK, &lock) == 0;
  ::close(fd);
  return got && lock.l_type == F_WRLCK;
}

// A flash holds the configuration ports and its child's SMI_EN for the whole run: a
// standalone portmute is refused with one line, and runs once the flash is over.
TEST(HardwareRun, AStandalonePortmuteDuringAFlashIsRefusedByItsLocks) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/portmute").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  LayOutUsb(root, {"0000:00:1a.0", test_support::PciHeader(0x8086, 0x293A, 0x0C0320, 0xFEBFD000u), 0xFEBFD000u});
  LayOutUsb(root, {"0000:00:1d.0", test_support::PciHeader(0x8086, 0x293C, 0x0C0320, 0xFEBFE000u), 0xFEBFE000u});
  {
    HardwareMachine flash(root);
    ASSERT_TRUE(flash.session);
    EXPECT_TRUE(WriteLocked(root, 0xCF8, 0xCFF));
    EXPECT_TRUE(WriteLocked(root, 0x430, 0x433)) << "SMI_EN at PMBASE + 0x30";
    EXPECT_FALSE(WriteLocked(root, 0x434, 0x437));
    const std::vector<uint8_t> ports = root.ReadBytes("dev/port");
    std::string err;
    EXPECT_EQ(RunProgram(bin + "/portmute --hardware --hardware-root " + root.Path(), err), 3);
    EXPECT_EQ(err, "portmute: ports 0xCF8-0xCFF are held by another run\n");
    EXPECT_EQ(root.ReadBytes("dev/port"), ports);
    // In this process as well: an open of its own conflicts with the flash's.
    platform::HardwareChoice choice;
    choice.enabled = true;
    choice.root = root.Path();
    std::string error;
    SteppingClock clock;
    EXPECT_FALSE(platform::HardwareBackend::Open(choice, portmute::PortmuteNeeds(), &error, &clock));
    EXPECT_EQ(error, "ports 0xCF8-0xCFF are held by another run");
    (void)flash.session->Finish(0);
  }
  EXPECT_FALSE(WriteLocked(root, 0xCF8, 0xCFF));
  // Once the flash is over the locks are free: portmute runs (nothing named for bus 6, so it
  // says that step was skipped).
  std::string err;
  EXPECT_EQ(RunProgram(bin + "/portmute --hardware --hardware-root " + root.Path(), err),
            portmute::kExitNotAllSwitchedOff)
      << err;
  EXPECT_EQ(err.find("held by another run"), std::string::npos) << err;
}

// The child runs on the descriptor its parent hands down, and so under the parent's locks;
// without one it is refused with one line.
TEST(HardwareRun, PortmuteUnderAParentRunsOnlyOnTheHandedDownPortDevice) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/portmute").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  FakeSystemRoot root;
  LayOutReadyNotebook(root);
  LayOutUsb(root, {"0000:00:1a.0", test_support::PciHeader(0x8086, 0x293A, 0x0C0320, 0xFEBFD000u), 0xFEBFD000u});
  LayOutUsb(root, {"0000:00:1d.0", test_support::PciHeader(0x8086, 0x293C, 0x0C0320, 0xFEBFE000u), 0xFEBFE000u});
  {
    test_support::ScopedEnv none(platform::kPortDeviceVariable, std::nullopt);
    std::string err;
    EXPECT_EQ(RunProgram(bin + "/portmute --hardware --under-parent --hardware-root " + root.Path(), err), 3);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("KESTRAVO_PORT_DEVICE"), std::string::npos) << err;
    EXPECT_EQ(root.ReadBytes("dev/port"), std::vector<uint8_t>(0x10000, 0x00));
  }
  HardwareMachine flash(root);
  ASSERT_TRUE(flash.session);
  const std::vector<int> handed = flash.hardware->ChildDescriptors();
  ASSERT_EQ(handed.size(), 1u);
  const std::vector<std::string> environment = flash.session->ChildEnvironment();
  EXPECT_NE(std::find(environment.begin(), environment.end(),
                      "KESTRAVO_PORT_DEVICE=" + std::to_string(handed[0])),
            environment.end());
  {
    // A descriptor that is not the port device is no hand-down.
    test_support::TempDirectory dir;
    const std::string other = dir.WriteFile("other", std::vector<uint8_t>{0x78});
    const int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    test_support::ScopedEnv named(platform::kPortDeviceVariable, std::to_string(fd));
    platform::HardwareChoice choice;
    choice.enabled = true;
    choice.root = root.Path();
    choice.under_parent = true;
    std::string error;
    SteppingClock clock;
    EXPECT_FALSE(platform::HardwareBackend::Open(choice, portmute::PortmuteNeeds(), &error, &clock));
    EXPECT_NE(error.find("is not " + root.Full("dev/port")), std::string::npos) << error;
    ::close(fd);
  }
  {
    test_support::ScopedEnv named(platform::kPortDeviceVariable, std::to_string(handed[0]));
    HardwareMachine child(root, portmute::PortmuteNeeds(), nullptr, true);
    ASSERT_TRUE(child.session) << "under the parent's locks";
    EXPECT_EQ(portmute::PortmuteMain(child.session->Io(), child.session->Mem(), child.session->Video()), 0);
    (void)child.session->Finish(0);
  }
  EXPECT_TRUE(WriteLocked(root, 0xCF8, 0xCFF)) << "the child's end leaves the parent's locks";
  (void)flash.session->Finish(0);
}

}  // namespace
