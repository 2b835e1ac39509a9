// portmute on real machines laid out in fake system roots: which steps it decides to make
// from what sits at each function, and what the program then writes (or leaves
// byte-identical), says and exits with. No test here uses this machine's own root.

#include "platform/hardware_usb_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/hardware_backend.h"
#include "platform/session.h"
#include "sim/notebook.h"
#include "tests/support/hardware_fake_root.h"
#include "tests/support/text_files.h"
#include "usb_legacy/disable_usb_port.h"

namespace {

using test_support::FakeSystemRoot;

// What sits at a function: its configuration header, and for a memory BAR its resource
// file and a register window that holds PORTSC's low byte 0x05 (a device connected, the
// port enabled) at 0x64 and at 0x68.
struct Function {
  std::string name;  // "00:1a.0"
  uint16_t vendor;
  uint16_t device;
  // Class, subclass and programming interface in 24 bits. The last byte tells USB controllers
  // apart: 0x0C0300 is UHCI, 0x0C0320 EHCI and 0x0C0330 xHCI.
  uint32_t class_code;
  // The raw register with its flag bits: bit 0 marks I/O space, and bits 1-2 equal to 2 mark a
  // 64-bit window. 0 stands for a BAR nobody assigned, and LayOut then makes no resource files.
  uint32_t bar0;
};

constexpr uint8_t kConfigFill = 0x5A;  // neither blank nor erased
constexpr uint8_t kPortScEnabled = 0x05;
// Bit 2 (port enabled) is clear while bit 0 (connected) stays set, so switching off turns 0x05
// into 0x01, not into 0.
constexpr uint8_t kPortScDisabled = 0x01;
constexpr uint32_t kPmBaseIo = 0x00000401u;  // PMBASE 0x400, I/O space
// PMBASE 0x400 plus 0x30. It must move together with kPmBaseIo, because LayOutGates plants the
// register here while the program finds it through PMBASE.
constexpr uint16_t kSmiEn = 0x430;

// Relative to the fake root, so the result serves both for writing files and for matching the keys
// Snapshot makes. The PCI domain is fixed at 0000.
std::string Dir(const std::string& name) { return "sys/bus/pci/devices/0000:" + name; }

// Stores the low bytes of the value in little-endian order, as configuration space and ports hold
// them: 0x1234B0C7 at 0xE0 gives C7 B0 34 12, which puts 0xB0 at 0xE1. The vector must already
// reach at + width, since bytes are set by index.
void Put(std::vector<uint8_t>& bytes, size_t at, uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes a function's config file, and for an assigned memory BAR also its resource line and
// register window. The pmbase argument matters only to an LPC bridge; for other classes it is
// ignored.
void LayOut(const FakeSystemRoot& root, const Function& f, uint32_t pmbase = kPmBaseIo) {
  std::vector<uint8_t> config(256, kConfigFill);
  Put(config, 0x00, f.vendor, 2);
  Put(config, 0x02, f.device, 2);
  // The dword at 0x08 has the revision in its low byte and the class above it: 0x0C0320 becomes
  // 0x0C032003.
  Put(config, 0x08, f.class_code << 8 | 0x03, 4);
  Put(config, 0x10, f.bar0, 4);
  Put(config, 0x14, 0, 4);  // the upper half of a 64-bit BAR: below 4 GiB
  // Comparing without the last byte takes in the whole 0601xx class. The host bridge 0x060000
  // gives 0x0600 here, so its register 0x40 keeps the fill bytes.
  if (f.class_code >> 8 == 0x0601) Put(config, 0x40, pmbase, 4);
  Put(config, 0xE0, 0x1234B0C7u, 4);  // the register of the bus 6 write: byte 0xE1 is 0xB0
  root.WriteBytes(Dir(f.name) + "/config", config);
  // An I/O BAR or an unassigned one has no memory window to map, so the function gets its config
  // file and nothing more.
  if ((f.bar0 & 0x1u) != 0 || (f.bar0 & 0xFFFFFFF0u) == 0) return;
  const uint32_t base = f.bar0 & 0xFFFFFFF0u;
  char resource[128];
  // Start, end and flags, in the form of the kernel's resource file. BAR 0xFEBD2004 loses its flag
  // bits and gives 0xFEBD2000 to 0xFEBD2FFF, with the flags used for a 64-bit window.
  std::snprintf(resource, sizeof resource, "0x%016x 0x%016x 0x%016x\n", base, base + 0xFFF,
                (f.bar0 & 0x6u) == 0x4u ? 0x140204u : 0x40200u);
  root.Write(Dir(f.name) + "/resource", resource);
  // 4 KiB, the same size as the range in the resource line above. Every function with a memory BAR
  // gets these registers, not just EHCI controllers, so a write into the wrong device shows up as
  // a changed byte.
  std::vector<uint8_t> registers(0x1000, 0x00);
  registers[0x64] = kPortScEnabled;
  // The second byte of the PORTSC at 0x64 is not zero, so a write that is wider than needed and
  // loses it is noticed when the files are compared.
  registers[0x65] = 0x10;
  // The neighbouring port starts enabled too. No expected change names 0x68, so it has to stay
  // 0x05 in every run.
  registers[0x68] = kPortScEnabled;
  root.WriteBytes(Dir(f.name) + "/resource0", registers);
}

// The functions of the machines below.
const Function kEhci1{"00:1a.0", 0x8086, 0x293C, 0x0C0320, 0xFEBD1000};
const Function kEhci2{"00:1d.0", 0x8086, 0x293A, 0x0C0320, 0xFEBD2000};
// Class 0601 makes LayOut plant PMBASE at 0x40. BAR0 is 0, so there is no register window.
const Function kLpc{"00:1f.0", 0x8086, 0x2918, 0x060100, 0};
// Its vendor and device, joined as 0x10EC5209, are what the cases pass as the bus 6 function; on
// the command line that is 10ec:5209.
const Function kBus6Reader{"06:00.0", 0x10EC, 0x5209, 0xFF0000, 0xF7D00000};
const Function kNvme{"06:00.0", 0x144D, 0xA808, 0x010802, 0xFE600004};
const Function kAmdgpu{"06:00.0", 0x1002, 0x73BF, 0x030000, 0xD000000C};
// Sits where the second EHCI controller is expected and differs from one in the last class byte,
// so a check of class and subclass alone would take it for EHCI.
const Function kXhci{"00:1d.0", 0x1B36, 0x000D, 0x0C0330, 0xFEBD0004};
// The same controller as kEhci2 at the same base; only the type bits of BAR0 differ, which
// isolates the 64-bit case.
const Function kEhci64{"00:1d.0", 0x8086, 0x293A, 0x0C0320, 0xFEBD2004};
const Function kEhciUnassigned{"00:1d.0", 0x8086, 0x293A, 0x0C0320, 0};
const Function kUhci1{"00:1a.0", 0x8086, 0x2937, 0x0C0300, 0};
// Function 7 of the same device that has UHCI at function 0. The plan is to mention it in the skip
// message but not to switch it off.
const Function kEhci1At7{"00:1a.7", 0x8086, 0x293C, 0x0C0320, 0xFEBD3000};
const Function kUhci2{"00:1d.0", 0x8086, 0x2934, 0x0C0300, 0};
const Function kEhci2At7{"00:1d.7", 0x8086, 0x293A, 0x0C0320, 0xFEBD4000};

// Derives the places from portmute's own address constants, so the plan is asked about the same
// functions and registers as the program uses. The initialisers are positional: both EHCI
// functions, the bus 6 function and register, then the LPC function and its PMBASE register.
platform::UsbSwitchOffSites Sites() {
  return {{PciFunctionOf(portmute::EHCI1_MEM_BASE), PciFunctionOf(portmute::EHCI2_MEM_BASE)},
          PciFunctionOf(portmute::BUS6_REG_E0),
          PciRegisterOf(portmute::BUS6_REG_E0),
          PciFunctionOf(portmute::LPC_PMBASE),
          PciRegisterOf(portmute::LPC_PMBASE)};
}

// The messages are kept without the program's name, because the plan returns them bare while
// stderr shows them through Prefixed.
const std::string kEhci2Skipped64 =
    "00:1d.0 is 8086:293a (class 0c0320) with BAR0 febd2004 (a 64-bit memory window), not a "
    "32-bit memory window: root port 1 is not switched off there, the step is skipped";
const std::string kNvmeSkipped =
    "06:00.0 is 144d:a808 (class 010802); register 0xE0 is written only to the function named "
    "with --bus6-function VVVV:DDDD: the step is skipped";
const std::string kReaderSkipped =
    "06:00.0 is 10ec:5209 (class ff0000); register 0xE0 is written only to the function named "
    "with --bus6-function VVVV:DDDD: the step is skipped";

// Runs the planner alone, with no program started and nothing written to a device file. Most rows
// change one thing about the notebook's layout, so a wrong flag points at the rule that failed.
TEST(HardwareUsbPlan, EachStepOnlyWhereItsDeviceIsTheOneMeant) {
  struct Case {
    const char* name;
    std::vector<Function> functions;
    // Vendor in the upper 16 bits and device in the lower. An absent value means the option was
    // not given, which has its own message, different from that for a function that does not
    // match.
    std::optional<uint32_t> bus6_function;
    // Handed to LayOut for each function. 0x00000400 lacks the I/O bit and 0x00000001 has the bit
    // but a base of 0; both must leave SMI_EN out.
    uint32_t pmbase;
    bool ehci1, ehci2, bus6, smi;
    // In the order of the steps: first EHCI, second EHCI, bus 6, SMI_EN. The vectors are compared
    // whole, so a missing, extra or reordered message fails the case.
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"the notebook's own layout, its bus 6 function named",
       {kEhci1, kEhci2, kLpc, kBus6Reader}, 0x10EC5209u, kPmBaseIo, true, true, true, true, {}},
      {"the same without --bus6-function",
       {kEhci1, kEhci2, kLpc, kBus6Reader}, std::nullopt, kPmBaseIo, true, true, false, true,
       {kReaderSkipped}},
      {"an NVMe drive at 06:00.0, nothing named",
       {kEhci1, kEhci2, kLpc, kNvme}, std::nullopt, kPmBaseIo, true, true, false, true, {kNvmeSkipped}},
      {"an NVMe drive at 06:00.0, another function named",
       {kEhci1, kEhci2, kLpc, kNvme}, 0x10EC5209u, kPmBaseIo, true, true, false, true,
       {"06:00.0 is 144d:a808 (class 010802), not the 10ec:5209 named with --bus6-function: "
        "register 0xE0 is not written, the step is skipped"}},
      {"nothing at 06:00.0, a function named",
       {kEhci1, kEhci2, kLpc}, 0x10EC5209u, kPmBaseIo, true, true, false, true,
       {"nothing sits at 06:00.0 (--bus6-function named 10ec:5209): register 0xE0 is not "
        "written, the step is skipped"}},
      {"an AMD root: no EHCI, no LPC bridge at 00:1f.0, amdgpu at 06:00.0",
       {kAmdgpu}, std::nullopt, kPmBaseIo, false, false, false, false,
       {"nothing sits at 00:1a.0: root port 1 is not switched off there, the step is skipped",
        "nothing sits at 00:1d.0: root port 1 is not switched off there, the step is skipped",
        "06:00.0 is 1002:73bf (class 030000); register 0xE0 is written only to the function "
        "named with --bus6-function VVVV:DDDD: the step is skipped",
        "nothing sits at 00:1f.0: SMI_EN is not reached, the step is skipped"}},
      {"q35 with an xHCI at 00:1d.0",
       {kEhci1, kXhci, kLpc}, std::nullopt, kPmBaseIo, true, false, false, true,
       {"00:1d.0 is 1b36:000d (class 0c0330), not an EHCI controller (class 0c0320): root port "
        "1 is not switched off there, the step is skipped",
        "nothing sits at 06:00.0; register 0xE0 is written only to the function named with "
        "--bus6-function VVVV:DDDD: the step is skipped"}},
      {"an EHCI controller with a 64-bit BAR",
       {kEhci1, kEhci64, kLpc, kBus6Reader}, 0x10EC5209u, kPmBaseIo, true, false, true, true,
       {kEhci2Skipped64}},
      {"an EHCI controller the firmware left unassigned",
       {kEhci1, kEhciUnassigned, kLpc, kBus6Reader}, 0x10EC5209u, kPmBaseIo, true, false, true, true,
       {"00:1d.0 is 8086:293a (class 0c0320) with BAR0 00000000 (unassigned), not a 32-bit "
        "memory window: root port 1 is not switched off there, the step is skipped"}},
      {"UHCI at 1a.0 and 1d.0, the EHCI controllers at 1a.7 and 1d.7",
       {kUhci1, kEhci1At7, kUhci2, kEhci2At7, kLpc, kBus6Reader}, 0x10EC5209u, kPmBaseIo, false,
       false, true, true,
       {"00:1a.0 is 8086:2937 (class 0c0300), not an EHCI controller (class 0c0320): root port 1 "
        "is not switched off there, the step is skipped (an EHCI controller sits at 00:1a.7, "
        "which the switch-off does not reach)",
        "00:1d.0 is 8086:2934 (class 0c0300), not an EHCI controller (class 0c0320): root port 1 "
        "is not switched off there, the step is skipped (an EHCI controller sits at 00:1d.7, "
        "which the switch-off does not reach)"}},
      {"the first EHCI controller missing",
       {kEhci2, kLpc, kBus6Reader}, 0x10EC5209u, kPmBaseIo, false, true, true, true,
       {"nothing sits at 00:1a.0: root port 1 is not switched off there, the step is skipped"}},
      {"an LPC bridge whose PMBASE is no I/O base",
       {kEhci1, kEhci2, kLpc, kBus6Reader}, 0x10EC5209u, 0x00000400u, true, true, true, false,
       {"00:1f.0's PMBASE (register 0x40) holds 0x00000400, no I/O base: SMI_EN is not reached, "
        "the step is skipped"}},
      {"an LPC bridge with PMBASE 0",
       {kEhci1, kEhci2, kLpc, kBus6Reader}, 0x10EC5209u, 0x00000001u, true, true, true, false,
       {"00:1f.0's PMBASE (register 0x40) holds 0x00000001, no I/O base: SMI_EN is not reached, "
        "the step is skipped"}},
      {"a host bridge at 00:1f.0",
       {kEhci1, kEhci2, {"00:1f.0", 0x8086, 0x29C0, 0x060000, 0}, kBus6Reader}, 0x10EC5209u,
       kPmBaseIo, true, true, true, false,
       {"00:1f.0 is 8086:29c0 (class 060000), not an LPC bridge (class 0601xx): SMI_EN is not "
        "reached, the step is skipped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so that functions laid out for one row cannot be found by the
    // next.
    FakeSystemRoot root;
    for (const Function& f : c.functions) LayOut(root, f, c.pmbase);
    platform::HardwareChoice choice;
    choice.enabled = true;
    choice.root = root.Path();
    choice.bus6_function = c.bus6_function;
    const platform::UsbSwitchOffPlan plan = platform::PlanUsbSwitchOff(root.Root(), choice, Sites());
    EXPECT_EQ(plan.ehci[0], c.ehci1);
    EXPECT_EQ(plan.ehci[1], c.ehci2);
    EXPECT_EQ(plan.bus6, c.bus6);
    EXPECT_EQ(plan.smi, c.smi);
    EXPECT_EQ(plan.skipped, c.skipped);
    // A planned bus 6 write comes with exactly one note, because it is made on the user's word;
    // the other planned steps add none.
    EXPECT_EQ(plan.notes.size(), c.bus6 ? 1u : 0u);
  }
}

// A reader without the rights sees only the first 64 bytes of a config file: PMBASE is not
// in them, and the SMI_EN step is not guessed at.
TEST(HardwareUsbPlan, APmBaseThatCannotBeReadIsNoBase) {
  FakeSystemRoot root;
  // The bridge is the only function present, so both EHCI steps and the bus 6 step are skipped as
  // well and the PMBASE message comes fourth.
  LayOut(root, kLpc);
  std::vector<uint8_t> config = root.ReadBytes(Dir(kLpc.name) + "/config");
  // 64 bytes end at 0x3F, just before PMBASE at 0x40. The class at 0x08 is still there, so the
  // bridge is recognised and the failure is that of the register read alone.
  config.resize(64);
  root.WriteBytes(Dir(kLpc.name) + "/config", config);
  platform::HardwareChoice choice;
  const platform::UsbSwitchOffPlan plan = platform::PlanUsbSwitchOff(root.Root(), choice, Sites());
  EXPECT_FALSE(plan.smi);
  // An assertion that stops the test, since the next line indexes the fourth message.
  ASSERT_EQ(plan.skipped.size(), 4u);
  EXPECT_EQ(plan.skipped[3], "00:1f.0's PMBASE (register 0x40) cannot be read: SMI_EN is not "
                             "reached, the step is skipped");
}

// --- the program ------------------------------------------------------------------------

constexpr const char* kStatusAsRoot = "Name:\tportmute\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";

// The gates open: root, no lockdown, no driver on the ports, on mains power; a port file
// with SMI_EN at PMBASE + 0x30 as 0x0F02203B.
void LayOutGates(const FakeSystemRoot& root) {
  root.Write("proc/self/status", kStatusAsRoot);
  // One byte for each of the 65536 I/O ports, with the port number as the file offset.
  std::vector<uint8_t> ports(0x10000, 0x00);
  // Lies in the file as 3B 20 02 0F from 0x430 on; the two SMI_EN changes expected below are
  // worked out from these bytes.
  Put(ports, kSmiEn, 0x0F02203Bu, 4);
  root.WriteBytes("dev/port", ports);
  // The word in brackets is the mode in force, here none.
  root.Write("sys/kernel/security/lockdown", "[none] integrity confidentiality\n");
  root.Write("proc/ioports", "0000-0cf7 : PCI Bus 0000:00\n0cf8-0cff : PCI conf1\n");
  root.Write("proc/interrupts", "  0:  16  IO-APIC   2-edge      timer\n");
  root.Write("sys/class/power_supply/AC/type", "Mains\n");
  root.Write("sys/class/power_supply/AC/online", "1\n");
  // RunPortmute redirects the program's standard input from this file, and the shell would not
  // start the program if it did not exist.
  root.Write("input", "");
}

// Every file of the root the program may write: the port file and the functions' files.
std::map<std::string, std::vector<uint8_t>> Snapshot(const FakeSystemRoot& root) {
  // Keys are paths relative to the root and values are whole contents, so two snapshots, taken
  // before and after a run, can be compared byte by byte. The trace and output files lie outside
  // the places gathered here.
  std::map<std::string, std::vector<uint8_t>> files;
  files["dev/port"] = root.ReadBytes("dev/port");
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root.Full("sys/bus/pci/devices"), error)) {
    // The walk also meets the directories of the functions, which have no bytes to read.
    if (!entry.is_regular_file()) continue;
    // Cuts off the root's path so that the key equals Dir(name) + "/config" or the like, which is
    // how a Change names its file.
    const std::string relative = std::filesystem::relative(entry.path(), root.Path()).string();
    files[relative] = root.ReadBytes(relative);
  }
  return files;
}

struct ProgramRun {
  // Stays -1 unless the command ended by a normal exit, so a crash cannot pass for one of the
  // expected exit codes.
  int status = -1;
  std::vector<std::string> err;
  std::string trace;
};

// Runs the built program through the shell against the fake root and collects its exit status,
// stderr lines and trace. The extra options are appended directly after the trace path, so a
// non-empty string must begin with a space.
ProgramRun RunPortmute(const FakeSystemRoot& root, const std::string& extra) {
  const std::string bin = KESTRAVO_BIN_DIR;
  const std::string command = bin + "/portmute --hardware --hardware-root " + root.Path() +
                              " --trace " + root.Full("trace.log") + extra + " <" +
                              root.Full("input") + " >" + root.Full("out.txt") + " 2>" +
                              root.Full("err.txt");
  const int status = std::system(command.c_str());
  ProgramRun run;
  // std::system returns a wait status, not the exit code; an exit code of 1 has to be taken out
  // with WEXITSTATUS.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = test_support::Lines(test_support::ReadText(root.Full("err.txt")));
  run.trace = test_support::ReadText(root.Full("trace.log"));
  return run;
}

// One byte the run changes: the file, its offset and the byte it then holds.
struct Change {
  std::string file;
  size_t offset;
  // The byte's final value, not a mask to apply. The test sets it in the snapshot taken before the
  // run.
  uint8_t value;
};

// 0x64 is the first port's PORTSC; 0x05 there becomes 0x01.
const Change kPort1Off1{Dir("00:1a.0") + "/resource0", 0x64, kPortScDisabled};
const Change kPort1Off2{Dir("00:1d.0") + "/resource0", 0x64, kPortScDisabled};
// The byte was 0xB0. The other three bytes of the register, C7, 34 and 12, are not listed and so
// must survive the write.
const Change kBus6Written{Dir("06:00.0") + "/config", 0xE1, 0x0F};  // bits 8-11 set, 12-15 clear
// LEGACY_USB_EN (byte 0 bit 3) and bits 24-26 (byte 3 bits 0-2) of SMI_EN clear.
const Change kSmiOff0{"dev/port", kSmiEn, 0x33};
// 0x0F with its low three bits clear is 0x08. Together with 0x3B becoming 0x33, SMI_EN goes from
// 0x0F02203B to 0x08022033, its middle bytes untouched.
const Change kSmiOff3{"dev/port", kSmiEn + 3, 0x08};

// The form a message has on stderr. The trace carries the same text without the prefix, which is
// why the check below cuts it off again.
std::string Prefixed(const std::string& line) { return "portmute: " + line; }

// Checks the whole program against a prediction: the files before the run, with the listed bytes
// replaced, must equal the files after it. Whatever a case does not list is thereby required to
// stay byte-identical.
TEST(PortmuteOnRealLayouts, WritesOnlyWhatItsPlanHoldsAndSaysTheRest) {
  if (::access((std::string(KESTRAVO_BIN_DIR) + "/portmute").c_str(), X_OK) != 0)
    GTEST_SKIP() << "programs not built";
  struct Case {
    const char* name;
    std::vector<Function> functions;
    std::string options;
    // 0 when every step was made, and 1 as soon as one was skipped, even though the remaining
    // steps are still carried out.
    int status;
    std::vector<Change> changes;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"the notebook's layout with its bus 6 function named",
       {kEhci1, kEhci2, kLpc, kBus6Reader}, " --bus6-function 10ec:5209", 0,
       {kPort1Off1, kPort1Off2, kBus6Written, kSmiOff0, kSmiOff3}, {}},
      {"an NVMe drive at 06:00.0, nothing named",
       {kEhci1, kEhci2, kLpc, kNvme}, "", 1,
       {kPort1Off1, kPort1Off2, kSmiOff0, kSmiOff3}, {Prefixed(kNvmeSkipped)}},
      {"an NVMe drive at 06:00.0, the notebook's function named",
       {kEhci1, kEhci2, kLpc, kNvme}, " --bus6-function 10ec:5209", 1,
       {kPort1Off1, kPort1Off2, kSmiOff0, kSmiOff3},
       {Prefixed("06:00.0 is 144d:a808 (class 010802), not the 10ec:5209 named with "
                 "--bus6-function: register 0xE0 is not written, the step is skipped")}},
      {"an AMD root with amdgpu at 06:00.0",
       {kAmdgpu}, "", 1, {},
       {Prefixed("nothing sits at 00:1a.0: root port 1 is not switched off there, the step is skipped"),
        Prefixed("nothing sits at 00:1d.0: root port 1 is not switched off there, the step is skipped"),
        Prefixed("06:00.0 is 1002:73bf (class 030000); register 0xE0 is written only to the "
                 "function named with --bus6-function VVVV:DDDD: the step is skipped"),
        Prefixed("nothing sits at 00:1f.0: SMI_EN is not reached, the step is skipped")}},
      {"q35 with an xHCI at 00:1d.0: its window at BAR + 0x68 is left alone",
       {kEhci1, kXhci, kLpc}, "", 1, {kPort1Off1, kSmiOff0, kSmiOff3},
       {Prefixed("00:1d.0 is 1b36:000d (class 0c0330), not an EHCI controller (class 0c0320): "
                 "root port 1 is not switched off there, the step is skipped"),
        Prefixed("nothing sits at 06:00.0; register 0xE0 is written only to the function named "
                 "with --bus6-function VVVV:DDDD: the step is skipped")}},
      {"an EHCI controller with a 64-bit BAR at 00:1d.0",
       {kEhci1, kEhci64, kLpc, kBus6Reader}, " --bus6-function 10ec:5209", 1,
       {kPort1Off1, kBus6Written, kSmiOff0, kSmiOff3}, {Prefixed(kEhci2Skipped64)}},
      {"UHCI at 1a.0, the EHCI controller at 1a.7",
       {kUhci1, kEhci1At7, kEhci2, kLpc, kBus6Reader}, " --bus6-function 10ec:5209", 1,
       {kPort1Off2, kBus6Written, kSmiOff0, kSmiOff3},
       {Prefixed("00:1a.0 is 8086:2937 (class 0c0300), not an EHCI controller (class 0c0320): "
                 "root port 1 is not switched off there, the step is skipped (an EHCI "
                 "controller sits at 00:1a.7, which the switch-off does not reach)")}},
      {"the first EHCI controller missing",
       {kEhci2, kLpc, kBus6Reader}, " --bus6-function 10ec:5209", 1,
       {kPort1Off2, kBus6Written, kSmiOff0, kSmiOff3},
       {Prefixed("nothing sits at 00:1a.0: root port 1 is not switched off there, the step is skipped")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutGates(root);
    for (const Function& f : c.functions) LayOut(root, f);
    // Must be taken before the program runs, as it is the base on which the expected changes are
    // laid.
    std::map<std::string, std::vector<uint8_t>> want = Snapshot(root);
    for (const Change& change : c.changes) {
      // Looked up with count first, because operator[] would quietly insert an empty file under a
      // mistyped name and the indexing after it would go out of range.
      ASSERT_TRUE(want.count(change.file)) << change.file;
      // If the byte already held its final value, the comparison would pass even if the program
      // wrote nothing.
      ASSERT_NE(want[change.file][change.offset], change.value) << "the change shows";
      want[change.file][change.offset] = change.value;
    }

    const ProgramRun run = RunPortmute(root, c.options);

    EXPECT_EQ(run.status, c.status);
    // The full list of lines is compared, so a run with nothing skipped must print nothing on
    // stderr.
    EXPECT_EQ(run.err, c.err);
    const std::map<std::string, std::vector<uint8_t>> got = Snapshot(root);
    // Equal counts, along with the lookup of each expected file below, rule out files that were
    // added or removed.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [file, bytes] : want) {
      const auto found = got.find(file);
      ASSERT_NE(found, got.end()) << file;
      EXPECT_TRUE(found->second == bytes) << file << " is not as it should be after the run";
    }
    // Each line is a note of the trace as well; the write made on the user's word too.
    for (const std::string& line : c.err)
      EXPECT_NE(run.trace.find(" note " + line.substr(std::string("portmute: ").size()) + "\n"),
                std::string::npos)
          << line;
    // Tells whether this case expects a step, going by file and offset. The trace checks below use
    // it in both directions: the trace line must be there when the step is expected and absent
    // when it is not.
    const auto changes = [&](const Change& step) {
      return std::any_of(c.changes.begin(), c.changes.end(), [&](const Change& change) {
        return change.file == step.file && change.offset == step.offset;
      });
    };
    EXPECT_EQ(run.trace.find("as named with --bus6-function: register 0xE0 is written\n") !=
                  std::string::npos,
              changes(kBus6Written));
    // A step left out makes no configuration cycle: its register is not even read.
    const std::pair<Change, const char*> cycles[] = {{kPort1Off1, "out32 0cf8 8000d010"},
                                                     {kPort1Off2, "out32 0cf8 8000e810"},
                                                     {kBus6Written, "out32 0cf8 800600e0"},
                                                     {kSmiOff0, "out32 0cf8 8000f840"}};
    // The value sent to port 0xCF8 is the enable bit, then bus << 16, device << 11, function << 8
    // and the register. For 00:1a.0 and register 0x10, 0x1A << 11 is 0xD000, which gives 8000d010;
    // 06:00.0 with 0xE0 gives 800600e0.
    for (const auto& [step, cycle] : cycles)
      EXPECT_EQ(run.trace.find(cycle) != std::string::npos, changes(step)) << cycle;
  }
}

// kestravo carries on whatever its child's outcome; on the real machine it says when the
// child could not switch everything off (or could not be started), on the notebook not.
TEST(PortmuteOnRealLayouts, KestravoSaysWhenItsChildCouldNotSwitchEverythingOff) {
  struct Case {
    const char* name;
    bool hardware;
    const char* child;  // the stand-in's script; nullptr: none there
    // What RunProgram must return: the child's own exit status, or -1 when there was no child to
    // start.
    int code;
    // Without its newline. Left empty where kestravo must stay silent, which includes the notebook
    // case although its child fails with 1.
    std::string line;
  };
  const Case cases[] = {
      {"all switched off", true, "#!/bin/sh\nexit 0\n", 0, ""},
      {"a step left out", true, "#!/bin/sh\nexit 1\n", 1,
       "kestravo: portmute could not switch everything off (exit status 1); the run goes on"},
      {"refused by a gate", true, "#!/bin/sh\nexit 3\n", 3,
       "kestravo: portmute could not switch everything off (exit status 3); the run goes on"},
      {"not there", true, nullptr, -1,
       "kestravo: portmute could not be started: nothing was switched off; the run goes on"},
      {"on the notebook", false, "#!/bin/sh\nexit 1\n", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutGates(root);
    root.MakeDir("bin");
    // With no script the directory still exists but is empty, so it is the start of the child that
    // fails.
    if (c.child != nullptr) {
      root.Write("bin/portmute", c.child);
      // The script needs its execute permission; without it the child could not be started and the
      // case would turn into the one where it is not there.
      ASSERT_EQ(::chmod(root.Full("bin/portmute").c_str(), 0755), 0);
    }
    platform::SessionOptions options;
    options.use_terminal = false;
    options.print_page = false;
    options.program_dir = root.Full("bin");
    std::unique_ptr<platform::Session> session;
    if (c.hardware) {
      platform::HardwareChoice choice;
      choice.enabled = true;
      choice.root = root.Path();
      std::string error;
      auto backend = platform::HardwareBackend::Open(choice, HardwareNeeds{}, &error);
      ASSERT_TRUE(backend) << error;
      // The session takes over the backend; the local pointer is empty afterwards.
      session = platform::Session::Start(options, std::move(backend));
    } else {
      std::string error;
      // The notebook directory has to be created before Session::Open is pointed at it.
      ASSERT_TRUE(sim::Notebook::Create(root.Full("nb"), sim::Profile{}, false, &error)) << error;
      options.machine.notebook_dir = root.Full("nb");
      session = platform::Session::Open(options, &error);
      ASSERT_TRUE(session) << error;
    }
    // Begins only after the session is up, so that anything printed during start-up does not count
    // as part of the expected line.
    testing::internal::CaptureStderr();
    const int code = session->Dos().RunProgram("PORTMUTE.EXE");
    // Ends the capture before the checks. The expectations come after it, so their outcome does
    // not depend on stderr still being redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    // Compares the entire output: exactly one line with its newline, or nothing whatever.
    EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n");
    (void)session->Finish(0);
  }
}

}  // namespace
