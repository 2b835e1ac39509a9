// The checks a run on the real machine makes before its first port access, each on a
// system root laid out as the kernel shows it: one refusal per gate, with its cause and
// what to do on one line, the gates in their order, and the roots that pass.
#include "platform/hardware_gates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/hardware_fake_root.h"

namespace {

using platform::CheckHardwareGates;
using platform::HardwareGateOptions;
using platform::HardwareGateVerdict;
using test_support::FakeSystemRoot;

// The capability masks have bits 0 to 40 set, and CAP_SYS_RAWIO is bit 17, so this status passes
// the rights gate by uid and by capability alike.
constexpr const char* kStatusAsRoot =
    "Name:\tkestravo\nUmask:\t0022\nState:\tR (running)\nUid:\t0\t0\t0\t0\n"
    "Gid:\t0\t0\t0\t0\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n"
    "CapEff:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\n";

// The four Uid columns are real, effective, saved and filesystem uid. The real uid stays 1000
// whatever is passed, and uid fills the other three. cap_eff is the 16-digit hexadecimal mask as
// the kernel prints it, so a caller clears or sets bit 17 to take or give CAP_SYS_RAWIO.
std::string StatusOf(const std::string& uid, const std::string& cap_eff) {
  return "Name:\tkestravo\nUid:\t1000\t" + uid + "\t" + uid + "\t" + uid +
         "\nGid:\t1000\t1000\t1000\t1000\nCapInh:\t0000000000000000\nCapEff:\t" + cap_eff + "\n";
}

// The notebook's port space with i8042 unbound and ACPI off: only reservations are left,
// among them the "keyboard" ranges that the x86 setup code reserves in any case.
constexpr const char* kIoportsFree =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0000-001f : dma1\n"
    "  0020-0021 : pic1\n"
    "  002e-002f : pnp 00:01\n"
    "  0040-0043 : timer0\n"
    "  0060-0060 : keyboard\n"
    "  0064-0064 : keyboard\n"
    "  0070-0077 : rtc0\n"
    "  03f0-03f4 : pnp 00:05\n"
    "0cf8-0cff : PCI conf1\n"
    "0d00-ffff : PCI Bus 0000:00\n"
    "  3322-3323 : pnp 00:06\n";

// The ICH's power-management block, which the PCI core claims in the LPC bridge's name
// (with or without a driver bound to the bridge), and the ACPI core's PM1 event block
// inside it. SMI_EN, at 0x430-0x433, is held by nobody.
constexpr const char* kIoportsPmBlock =
    "  0400-047f : 0000:00:1f.0\n"
    "    0400-0403 : ACPI PM1a_EVT_BLK\n"
    "    0408-040b : ACPI PM_TMR\n";

// The ACPI EC driver's claims inside the EC device's own resources.
constexpr const char* kIoportsEc =
    "  0062-0062 : PNP0C09:00\n"
    "    0062-0062 : EC data\n"
    "  0066-0066 : PNP0C09:00\n"
    "    0066-0066 : EC cmd\n";

// No row names i8042 here, which is what makes this the table of a machine whose keyboard driver
// is unbound. The i8042 rows are kept apart in kI8042Apic, so that a case can append them.
constexpr const char* kInterruptsApic =
    "           CPU0       CPU1\n"
    "  0:         16          0   IO-APIC   2-edge      timer\n"
    "  8:          0          1   IO-APIC   8-edge      rtc0\n"
    "  9:          0          4   IO-APIC   9-fasteoi   acpi\n"
    " 16:        120          0   IO-APIC  16-fasteoi   ehci_hcd:usb1\n";
constexpr const char* kI8042Apic =
    "  1:          9          0   IO-APIC   1-edge      i8042\n"
    " 12:        144          0   IO-APIC  12-edge      i8042\n";
// The same two drivers' lines routed through the 8259 alone. These rows have one CPU column and no
// trigger column, so the driver's name stands in a different field than in the IO-APIC table.
constexpr const char* kInterruptsXtPic =
    "           CPU0\n"
    "  0:      34012    XT-PIC  timer\n"
    "  1:         97    XT-PIC  i8042\n"
    " 12:        410    XT-PIC  i8042\n";

constexpr const char* kEhci1 = "sys/bus/pci/devices/0000:00:1a.0";
constexpr const char* kEhci2 = "sys/bus/pci/devices/0000:00:1d.0";
// The text of a device's "driver" link. Its last component, ehci-pci, is the driver name that the
// refusal shows.
constexpr const char* kEhciDriver = "../../../bus/pci/drivers/ehci-pci";

// A notebook prepared for flashing: run as root, no lockdown, no driver on what the run
// touches, on mains power with its battery in.
void LayOutReadyNotebook(const FakeSystemRoot& root) {
  // Every file here holds the passing value for its gate. A case then rewrites, removes or adds
  // just what it is about, so a refusal can be put down to that change. A new gate needs its
  // passing state added here, or the cases below would fail for the wrong reason.
  root.Write("proc/self/status", kStatusAsRoot);
  // An empty regular file is enough: the gate has to be able to open it for reading and writing,
  // and these tests check no port contents.
  root.Write("dev/port", "");
  // The kernel lists all modes and puts the active one in brackets, so "[none]" means that
  // lockdown is off.
  root.Write("sys/kernel/security/lockdown", "[none] integrity confidentiality\n");
  root.Write("proc/ioports", kIoportsFree);
  root.Write("proc/interrupts", kInterruptsApic);
  // The two controllers exist but have no "driver" link, which is how sysfs shows a device with no
  // driver bound. BindEhci adds the links.
  root.MakeDir(kEhci1);
  root.MakeDir(kEhci2);
  root.Write("sys/class/power_supply/AC/type", "Mains\n");
  root.Write("sys/class/power_supply/AC/online", "1\n");
  // The battery is present from the start, so a case gets a notebook running on battery just by
  // setting AC/online to 0.
  root.Write("sys/class/power_supply/BAT0/type", "Battery\n");
  root.Write("sys/class/power_supply/BAT0/present", "1\n");
}

// What kestravo and portmute ask about together: the keyboard controller, the EC, both
// super-I/O configuration pairs, the SPI bridge, and the two EHCI functions.
HardwareGateOptions RunOptions() {
  HardwareGateOptions options;
  // Set explicitly, so that the expected verdicts are the same on whatever architecture the tests
  // are built for.
  options.x86_machine = true;
  // Both ends of a range belong to it: {0x60, 0x60} is one port and {0x3F0, 0x3F4} is five. A
  // driver's claim matters only where it meets one of these, so a case about another port has to
  // add it.
  options.ports = {{0x60, 0x60}, {0x64, 0x64},     {0x62, 0x62},  {0x66, 0x66},
                   {0x2E, 0x2F}, {0x3322, 0x3323}, {0x3F0, 0x3F4}};
  // Bus, device and function: {0x00, 0x1A, 0} is the directory 0000:00:1a.0 of kEhci1, and 0x1D is
  // that of kEhci2.
  options.functions = {{0x00, 0x1A, 0}, {0x00, 0x1D, 0}};
  return options;
}

using Change = std::function<void(const FakeSystemRoot&, HardwareGateOptions&)>;

// The options go unused, but the parameter keeps the signature of Change. That lets this function
// and BindEhci stand in a table as they are and also be called one after the other from the case
// that acknowledges the drivers.
void AddEcDriver(const FakeSystemRoot& root, HardwareGateOptions&) {
  // The whole file is rewritten, with the EC rows after the last bus instead of in address order.
  // The expected "ports 0x62, 0x66" therefore has to come from each row's own range and not from
  // its place in the file.
  root.Write("proc/ioports", std::string(kIoportsFree) + kIoportsEc);
}
void BindEhci(const FakeSystemRoot& root, HardwareGateOptions&) {
  root.Link(std::string(kEhci1) + "/driver", kEhciDriver);
  root.Link(std::string(kEhci2) + "/driver", kEhciDriver);
}

// text with its "{root}" replaced by the fake root's directory.
std::string InRoot(const std::string& text, const FakeSystemRoot& root) {
  // Just the first "{root}" is replaced, and 6 is its length. Text without one comes back
  // unchanged, so all expected strings can go through here.
  const std::string::size_type at = text.find("{root}");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + root.Path() + text.substr(at + 6);
}

// Each case starts from the ready notebook, breaks one thing and looks for fragments of the
// refusal rather than its full text, so wording around the cause may change. The never_says
// fragments guard the other side: a refusal must not name a mere reservation or give advice that
// does not fit the case.
TEST(HardwareGates, EachGateRefusesWithItsCauseAndWhatToDo) {
  // "{root}" in what a refusal says stands for the fake root: the files a message tells
  // the user to open are those of the system the gates looked at.
  struct Case {
    const char* name;
    Change change;
    std::vector<std::string> says;
    std::vector<std::string> never_says = {};
  };
  const Case cases[] = {
      {"a user without CAP_SYS_RAWIO",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("proc/self/status", StatusOf("1000", "0000000000000000"));
       },
       {"no right to reach I/O ports", "effective uid 1000", "sudo"}},
      {"a user with every capability but CAP_SYS_RAWIO",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // The digit d in fffdffff is binary 1101 for bits 16 to 19, so bit 17 is the one cleared.
         // Having many other capabilities must not count as the right to reach ports.
         root.Write("proc/self/status", StatusOf("1000", "000001fffffdffff"));
       },
       {"no right to reach I/O ports", "no CAP_SYS_RAWIO"}},
      {"a status without the process's rights",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("proc/self/status", "Name:\tkestravo\n");
       },
       {"cannot tell whether this process may reach I/O ports", "run it as root"}},
      {"another architecture",
       [](const FakeSystemRoot&, HardwareGateOptions& options) { options.x86_machine = false; },
       {"no x86 machine", "run it on the notebook itself"}},
      {"a kernel without the port device",
       [](const FakeSystemRoot& root, HardwareGateOptions&) { root.Remove("dev/port"); },
       {"{root}/dev/port is missing", "CONFIG_DEVPORT"}},
      {"a port device that cannot be opened",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // A directory in place of the file makes opening for writing fail for root too, whereas
         // taking away file permissions would have no effect when the tests run as root.
         root.Remove("dev/port");
         root.MakeDir("dev/port");
       },
       {"{root}/dev/port cannot be opened for reading and writing"}},
      {"lockdown for integrity",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
       },
       {"kernel lockdown is on (integrity)", "Secure Boot off"}},
      {"lockdown, under which the kernel refuses the port device to everyone",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Two gates would fail here. The refusal must give lockdown as the cause and leave
         // dev/port out, because the device that cannot be opened is only a consequence, and
         // advice about it would mislead the user. This holds only while lockdown is looked at
         // before the device.
         root.Write("sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
         root.Remove("dev/port");
         root.MakeDir("dev/port");
       },
       {"kernel lockdown is on (integrity)", "without lockdown= on the kernel command line"},
       {"dev/port"}},
      {"lockdown for confidentiality",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("sys/kernel/security/lockdown", "none integrity [confidentiality]\n");
       },
       {"kernel lockdown is on (confidentiality)"}},
      {"a lockdown file that selects no mode",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Without brackets no mode is selected. The gate refuses instead of taking that for
         // "none"; compare the missing file in the passing cases, which is accepted.
         root.Write("sys/kernel/security/lockdown", "none integrity\n");
       },
       {"cannot tell the kernel lockdown mode"}},
      {"the ACPI EC driver",
       AddEcDriver,
       {"kernel drivers own what this run touches", "ACPI EC (ports 0x62, 0x66)",
        "cannot be unloaded", "acpi=off only at your own risk", "--drivers-acknowledged"},
       {"PNP0C09", "8259"}},
      {"the i8042 driver, interrupts through an IO-APIC",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // proc/ioports still shows only the "keyboard" reservations, so the driver has to be
         // recognised by its name in proc/interrupts. The rows run through the IO-APIC, hence the
         // added warning that masking the 8259 does not hold the handler off.
         root.Write("proc/interrupts", std::string(kInterruptsApic) + kI8042Apic);
       },
       {"i8042 (ports 0x60, 0x64)", "i8042.nokbd", "unbind it (echo i8042 > ",
        "{root}/sys/bus/platform/drivers/i8042/unbind)",
        "masking the 8259 does not stop its keyboard interrupt handler from reading port 0x60"}},
      {"the i8042 driver on the 8259 alone",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Here the interrupts do pass through the 8259, where a mask stops them, so the driver is
         // still refused but the 8259 warning would be false and must be absent.
         root.Write("proc/interrupts", kInterruptsXtPic);
       },
       {"i8042 (ports 0x60, 0x64)"},
       {"8259"}},
      {"ehci-pci bound to both controllers",
       BindEhci,
       {"ehci-pci (0000:00:1a.0, 0000:00:1d.0)", "{root}/sys/bus/pci/drivers/ehci-pci/unbind"},
       {"8259"}},
      {"a hardware monitor on the super-I/O configuration ports",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // The driver's row covers the same two ports as the "pnp 00:01" reservation. The refusal
         // has to name the driver and not the reservation, which is in the ready layout too and
         // passes there.
         root.Write("proc/ioports", std::string(kIoportsFree) + "    002e-002f : nct6775\n");
       },
       {"nct6775 (ports 0x2E-0x2F)", "unload or unbind that driver"},
       {"pnp 00:01"}},
      {"the TCO watchdog's hold on SMI_EN inside the power-management block",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         // Three rows matter: the bridge's block 0x400-0x47f contains the requested 0x430-0x433,
         // the ACPI rows end below it, and iTCO_wdt holds exactly that range. Only the last is a
         // driver in the way. The same layout without it passes in the next test.
         root.Write("proc/ioports", std::string(kIoportsFree) + kIoportsPmBlock +
                                        "    0430-0433 : iTCO_wdt\n");
         // RunOptions does not ask for SMI_EN, so without this line the watchdog's claim would
         // meet no requested port and the gates would pass.
         options.ports.push_back({0x430, 0x433});
       },
       {"iTCO_wdt (ports 0x430-0x433)", "unload or unbind that driver"},
       {"0000:00:1f.0"}},
      {"port ranges hidden from the process",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // The kernel shows zeros for the ranges to a reader without the needed privilege. Taken
         // literally, 0000-0000 meets none of the requested ports and the machine would look free
         // of drivers, so the gate must refuse.
         root.Write("proc/ioports", "0000-0000 : PCI Bus 0000:00\n  0000-0000 : keyboard\n");
       },
       {"cannot tell which kernel drivers own", "hides the port ranges"}},
      {"on battery, the adapter out",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("sys/class/power_supply/AC/online", "0\n");
       },
       {"runs on its battery", "plug in the AC adapter", "--allow-battery"}},
      {"on battery, no adapter known",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // With the adapter's entry gone, only the battery marked present is left, and that alone
         // has to count as running on battery.
         root.Remove("sys/class/power_supply/AC");
       },
       {"runs on its battery"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    HardwareGateOptions options = RunOptions();
    // The change comes after the layout because it overwrites or removes files written there, and
    // before the check because it may alter the options as well.
    c.change(root, options);
    const HardwareGateVerdict verdict = CheckHardwareGates(root.Root(), options);
    // ASSERT leaves the whole test, so the cases after one that wrongly passes are not run. The
    // refusal checks below would have no text to search in that case.
    ASSERT_FALSE(verdict.Passed());
    EXPECT_EQ(verdict.refusal.find('\n'), std::string::npos) << verdict.refusal;
    for (const std::string& part : c.says)
      EXPECT_NE(verdict.refusal.find(InRoot(part, root)), std::string::npos) << verdict.refusal;
    for (const std::string& part : c.never_says)
      EXPECT_EQ(verdict.refusal.find(InRoot(part, root)), std::string::npos) << verdict.refusal;
  }
}

// The counterpart of the refusals: roots that look close to a failing one but must pass. A note is
// expected where the gates let something through that the user should know of, and otherwise the
// notes must be empty.
TEST(HardwareGates, ReadyAndAcknowledgedRootsPass) {
  struct Case {
    const char* name;
    Change change;
    std::string note;  // empty: no note
  };
  const Case cases[] = {
      {"prepared for flashing, the keyboard ranges only reserved",
       [](const FakeSystemRoot&, HardwareGateOptions&) {}, ""},
      {"a user with CAP_SYS_RAWIO",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // 0x20000 is bit 17 alone, so CAP_SYS_RAWIO is enough without root and without other
         // capabilities.
         root.Write("proc/self/status", StatusOf("1000", "0000000000020000"));
       },
       ""},
      {"SMI_EN inside the power-management block that the LPC bridge's resources hold",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         // The bridge's block covers 0x430-0x433, but its owner is a PCI address and not a driver.
         // The ACPI rows, 0x400-0x403 and 0x408-0x40b, do not meet the requested range.
         root.Write("proc/ioports", std::string(kIoportsFree) + kIoportsPmBlock);
         options.ports.push_back({0x430, 0x433});
       },
       ""},
      {"a kernel without lockdown support",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Remove("sys/kernel/security/lockdown");
       },
       ""},
      {"PCI conf1 on the configuration ports",
       [](const FakeSystemRoot&, HardwareGateOptions& options) {
         // The "PCI conf1" row in kIoportsFree is the kernel's own claim and must not be taken for
         // a driver that could be unloaded.
         options.ports.push_back(platform::PCI_CONFIG_PORTS);
       },
       ""},
      {"drivers acknowledged",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         // Two drivers are in the way at once, yet one note is expected, carrying the text that
         // the refusal would have had.
         AddEcDriver(root, options);
         BindEhci(root, options);
         options.drivers_acknowledged = true;
       },
       "going ahead as acknowledged: kernel drivers own what this run touches: ACPI EC"},
      {"battery allowed",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         root.Write("sys/class/power_supply/AC/online", "0\n");
         options.battery_allowed = true;
       },
       "running on battery power"},
      {"an empty battery bay and the adapter out",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("sys/class/power_supply/AC/online", "0\n");
         // With the battery out and the adapter reported as off, the machine cannot be on battery,
         // so neither a refusal nor a note is due.
         root.Write("sys/class/power_supply/BAT0/present", "0\n");
       },
       ""},
      {"no power-supply information",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Nothing can be told about the power source here. Unlike unreadable rights or an unclear
         // lockdown mode, this does not stop the run but leaves a note.
         root.Remove("sys/class/power_supply");
       },
       "no power-supply information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    HardwareGateOptions options = RunOptions();
    c.change(root, options);
    const HardwareGateVerdict verdict = CheckHardwareGates(root.Root(), options);
    EXPECT_TRUE(verdict.Passed()) << verdict.refusal;
    if (c.note.empty()) {
      // The text after << is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(verdict.notes.empty()) << verdict.notes.front();
    } else {
      // An ASSERT, because the lines below call front(), which needs at least one note.
      ASSERT_EQ(verdict.notes.size(), 1u);
      EXPECT_NE(verdict.notes.front().find(c.note), std::string::npos) << verdict.notes.front();
      EXPECT_EQ(verdict.notes.front().find('\n'), std::string::npos);
    }
  }
}

// A root on which every gate fails, mended one gate at a time: each refusal names the
// first gate still failing.
TEST(HardwareGates, GatesAreCheckedInOrder) {
  // The layout helper is left out on purpose: proc/self/status and dev/port are missing from the
  // start, and the files written below each hold a failing state or, for the interrupts, a neutral
  // one.
  FakeSystemRoot root;
  HardwareGateOptions options = RunOptions();
  options.x86_machine = false;
  root.Write("sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
  root.Write("proc/ioports", std::string(kIoportsFree) + kIoportsEc);
  root.Write("proc/interrupts", kInterruptsApic);
  root.Write("sys/class/power_supply/BAT0/type", "Battery\n");

  // Each pair holds the refusal expected before the mend and the mend that clears it. The lambdas
  // capture by reference, so they change the same root and options that the next check reads. The
  // rows are the gate order itself: moving a gate means moving its row.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"cannot tell whether this process may reach I/O ports",
       [&] { root.Write("proc/self/status", kStatusAsRoot); }},
      {"no x86 machine", [&] { options.x86_machine = true; }},
      {"kernel lockdown is on",
       [&] { root.Write("sys/kernel/security/lockdown", "[none] integrity\n"); }},
      {"dev/port is missing", [&] { root.Write("dev/port", ""); }},
      {"ACPI EC", [&] { root.Write("proc/ioports", kIoportsFree); }},
      {"runs on its battery", [&] { options.battery_allowed = true; }},
  };
  for (const auto& [refusal, mend] : steps) {
    SCOPED_TRACE(refusal);
    const HardwareGateVerdict verdict = CheckHardwareGates(root.Root(), options);
    // A gate checked too early shows up here, since its refusal would replace the expected one. No
    // Passed() check is needed, because an empty refusal contains none of these texts.
    EXPECT_NE(verdict.refusal.find(refusal), std::string::npos) << verdict.refusal;
    mend();
  }
  // The last mend, allowing the battery, runs after the loop's last check, so this call is the one
  // that tests it.
  EXPECT_TRUE(CheckHardwareGates(root.Root(), options).Passed());
}

}  // namespace
