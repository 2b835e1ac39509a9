// The checks a run on the real machine makes before its first port access, each on a
// system root laid out as the kernel shows it (PCI functions linked into sysfs's device
// tree, the EC driver's claims nested in its device's, peripherals' batteries, USB-C
// supplies): one refusal per gate, with its cause and what to do on one line, the gates in
// their order, the roots that pass, and each root left as it was.
#include "platform/hardware_gates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dmi_identity.h"
#include "tests/support/hardware_fake_root.h"

namespace {

using platform::CheckHardwareGates;
using platform::HardwareGateOptions;
using platform::HardwareGateVerdict;
using test_support::FakeSystemRoot;

// The four Uid columns are the real, effective, saved and filesystem ids, all 0 here. CapEff
// 000001ffffffffff sets bits 0 to 40, so this process has CAP_SYS_RAWIO (bit 17) as well as uid 0.
constexpr const char* kStatusAsRoot =
    "Name:\tkestravo\nUmask:\t0022\nState:\tR (running)\nUid:\t0\t0\t0\t0\n"
    "Gid:\t0\t0\t0\t0\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n"
    "CapEff:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\n";

// The real uid stays 1000 whatever the caller gives; uid fills the effective, saved and filesystem
// columns. cap_eff goes in as it is, so it must be written as the kernel writes the mask, in 16
// hex digits without 0x.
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

// A table without an i8042 line. AddI8042 appends kI8042Apic to it, so the text has to end in a
// newline.
constexpr const char* kInterruptsApic =
    "           CPU0       CPU1\n"
    "  0:         16          0   IO-APIC   2-edge      timer\n"
    "  8:          0          1   IO-APIC   8-edge      rtc0\n"
    "  9:          0          4   IO-APIC   9-fasteoi   acpi\n"
    " 16:        120          0   IO-APIC  16-fasteoi   ehci_hcd:usb1\n";
// The keyboard (IRQ 1) and mouse (IRQ 12) lines, meant to be appended to kInterruptsApic. Their
// handler name is what shows that the i8042 driver is at work, since the "keyboard" port ranges
// are there without it too.
constexpr const char* kI8042Apic =
    "  1:          9          0   IO-APIC   1-edge      i8042\n"
    " 12:        144          0   IO-APIC  12-edge      i8042\n";
// A whole table for a machine that has only the 8259, so it replaces kInterruptsApic and is not
// appended to it. The i8042 lines are already in it.
constexpr const char* kInterruptsXtPic =
    "           CPU0\n"
    "  0:      34012    XT-PIC  timer\n"
    "  1:         97    XT-PIC  i8042\n"
    " 12:        410    XT-PIC  i8042\n";

// The IO-APIC behind interrupt remapping, as a machine with VT-d shows it.
constexpr const char* kI8042RemappedApic =
    "  1:          0          9  IR-IO-APIC    1-edge      i8042\n"
    " 12:          0        144  IR-IO-APIC   12-edge      i8042\n";

// The bare names go to PciDevice and into the messages; the sys/... constants below are paths
// relative to the fake root, hence without a leading slash.
constexpr const char* kEhci1Name = "0000:00:1a.0";
constexpr const char* kEhci2Name = "0000:00:1d.0";
constexpr const char* kLpcName = "0000:00:1f.0";
constexpr const char* kEhci1 = "sys/bus/pci/devices/0000:00:1a.0";
constexpr const char* kLpcConfig = "sys/bus/pci/devices/0000:00:1f.0/config";
constexpr const char* kEcdt = "sys/firmware/acpi/tables/ECDT";

// An ECDT as the firmware gives it: the table header, the EC's command and data register
// addresses, its UID, then the GPE bit and the EC's ACPI path.
std::vector<uint8_t> Ecdt(uint8_t gpe, size_t size = 0) {
  // 64 zero bytes fill offsets 0 to 63, so that the GPE pushed back below lands at offset 64. A
  // table must thus have 65 bytes at least to give its GPE.
  std::vector<uint8_t> table(64, 0);
  const char signature[] = "ECDT";
  // Four bytes only: the array also holds the string's closing NUL, which would otherwise go into
  // the low byte of the length field at offset 4.
  std::copy(signature, signature + 4, table.begin());
  table[40] = 0x66;  // command register address, low byte
  table[52] = 0x62;  // data register address, low byte
  table.push_back(gpe);
  const char path[] = "\\_SB.PCI0.LPCB.EC0";
  // sizeof counts the closing NUL, so the path is stored as a terminated string.
  table.insert(table.end(), path, path + sizeof path);
  // The length fits in its low byte: 64 bytes, 1 for the GPE and 19 for the path with its NUL make
  // 84. A longer path that took the table past 255 bytes would need the next byte too.
  table[4] = static_cast<uint8_t>(table.size());
  // Cut after the length was written, so a shortened table still states its full 84 bytes and only
  // its real size shows that something is missing. 0 keeps the table whole.
  if (size != 0) table.resize(size);
  return table;
}

// A notebook prepared for flashing, laid out as its kernel shows it: run as root, no
// lockdown, no driver on what the run touches, on mains power with its battery in, its PCI
// functions linked into sysfs's device tree.
void LayOutReadyNotebook(const FakeSystemRoot& root) {
  // The tests' changes are made on top of this state, so each thing written here has to satisfy
  // its gate; otherwise a refusal would come from the layout and not from the change under test.
  root.Write("proc/self/status", kStatusAsRoot);
  // An empty plain file stands for the port device. In a fake root the gates want a regular file
  // here and refuse a FIFO.
  root.Write("dev/port", "");
  // The brackets mark the mode in force, here none.
  root.Write("sys/kernel/security/lockdown", "[none] integrity confidentiality\n");
  root.Write("proc/ioports", kIoportsFree);
  root.Write("proc/interrupts", kInterruptsApic);
  root.Write("proc/cmdline", "BOOT_IMAGE=/vmlinuz-6.1.0 root=/dev/sda2 ro quiet\n");
  // The LPC bridge needs its config file as much as the EHCI functions do: RunOptions lists it as
  // written, and the gates check that the file opens for writing.
  for (const char* name : {kEhci1Name, kEhci2Name, kLpcName}) {
    root.PciDevice(name);
    root.Write(std::string("sys/bus/pci/devices/") + name + "/config", std::string(256, '\0'));
  }
  // Only the first EHCI function gets a BAR file. The cases on BAR files replace this one or add
  // one to the second function.
  root.Write(std::string(kEhci1) + "/resource0", std::string(1024, '\0'));
  // Chassis type 10 is a notebook, thus a portable machine. That matters once the power-supply
  // directory is gone: then mains power must be stated, where a desktop goes ahead with a note.
  root.Write("sys/class/dmi/id/chassis_type", "10\n");
  root.Write("sys/class/power_supply/AC/type", "Mains\n");
  root.Write("sys/class/power_supply/AC/online", "1\n");
  root.Write("sys/class/power_supply/BAT0/type", "Battery\n");
  root.Write("sys/class/power_supply/BAT0/present", "1\n");
  // Scope "System" marks the battery as the machine's own. A peripheral's battery says "Device"
  // and does not count as a supply of the machine.
  root.Write("sys/class/power_supply/BAT0/scope", "System\n");
}

// What kestravo and portmute ask about together: the keyboard controller, the EC, both
// super-I/O configuration pairs, the SPI bridge, and the two EHCI functions; the LPC
// bridge's decode windows are written.
HardwareGateOptions RunOptions() {
  HardwareGateOptions options;
  // The architecture comes in as an option and not from the root, so a test can set it either way
  // on whatever machine it runs.
  options.x86_machine = true;
  // Each pair is the first and last port, both included. The EC's 0x62 and 0x66 are given as
  // single ports, as a range over both would take in 0x64, the keyboard controller's.
  options.ports = {{0x60, 0x60}, {0x64, 0x64},     {0x62, 0x62},  {0x66, 0x66},
                   {0x2E, 0x2F}, {0x3322, 0x3323}, {0x3F0, 0x3F4}};
  // Bus, device, function: these are 0000:00:1a.0 and 0000:00:1d.0. A driver bound to one of them
  // is refused unless it is allowed by name.
  options.functions = {{0x00, 0x1A, 0}, {0x00, 0x1D, 0}};
  // Here the gates ask whether the function's config file opens for writing.
  options.written_config_functions = {{0x00, 0x1F, 0}};
  return options;
}

using Change = std::function<void(const FakeSystemRoot&, HardwareGateOptions&)>;

// Makes the driver visible in both places the gates can find it: the port claims in proc/ioports
// and the device bound under sys/bus/acpi/drivers/ec. It writes proc/ioports whole, so a test that
// wants other ranges there must write them afterwards.
void AddEcDriver(const FakeSystemRoot& root, HardwareGateOptions&) {
  root.Write("proc/ioports", std::string(kIoportsFree) + kIoportsEc);
  root.Link("sys/bus/acpi/drivers/ec/PNP0C09:00",
            "../../../../devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1e/PNP0C09:00");
  // A real driver directory holds more than its devices: module is a link just like the bound
  // device, and bind and unbind are files. The refusal must name PNP0C09:00 alone, which the test
  // checks by forbidding the word "module".
  root.Link("sys/bus/acpi/drivers/ec/module", "../../../../module/acpi");
  root.Write("sys/bus/acpi/drivers/ec/bind", "");
  root.Write("sys/bus/acpi/drivers/ec/unbind", "");
}
// The EC driver as the EC's GPE 0x6E names it, its interrupt file as the kernel names it.
void ShareEcWithEcdt(const FakeSystemRoot& root, HardwareGateOptions& options) {
  // Sets up all that sharing needs: the driver, an ECDT naming GPE 0x6E, the interrupt file for
  // that number, and the user's consent. Tests that want one of these missing or different call
  // this first and then change that one.
  AddEcDriver(root, options);
  root.WriteBytes(kEcdt, Ecdt(0x6E));
  root.Write("sys/firmware/acpi/interrupts/gpe6E", "       3  EN     enabled      unmasked\n");
  options.share_acpi_ec = true;
}
// The first link is made through the bus path, the second straight in the device tree. The bus
// entry is itself a link into that tree, so both end up beside their function's other files, and
// the three "../" lead from there to sys.
void BindEhci(const FakeSystemRoot& root, HardwareGateOptions&) {
  root.Link(std::string(kEhci1) + "/driver", "../../../bus/pci/drivers/ehci-pci");
  root.Link("sys/devices/pci0000:00/0000:00:1d.0/driver", "../../../bus/pci/drivers/ehci-pci");
}
// Leaves proc/ioports alone on purpose: its "keyboard" ranges are reserved with or without the
// driver, and the ready notebook passes with them. It is the interrupt lines that turn the same
// root into a refusal.
void AddI8042(const FakeSystemRoot& root, HardwareGateOptions&) {
  root.Write("proc/interrupts", std::string(kInterruptsApic) + kI8042Apic);
}
// A machine without ACPI: no EC driver, no power-supply information.
void BootWithoutAcpi(const FakeSystemRoot& root) {
  // Two traces of acpi=off are laid down together: the command line, from which the gates note the
  // offline way, and the lack of power supplies, which on this notebook chassis calls for
  // mains_connected.
  root.Write("proc/cmdline", "BOOT_IMAGE=/vmlinuz-6.1.0 root=/dev/sda2 ro acpi=off\n");
  root.Remove("sys/class/power_supply");
  root.Remove("sys/firmware/acpi");
}

// text with its "{root}" replaced by the fake root's directory.
std::string InRoot(const std::string& text, const FakeSystemRoot& root) {
  // Replaces the first "{root}" only, so a text may hold one at most. The 6 below is the length of
  // the marker; text without it comes back unchanged.
  const std::string::size_type at = text.find("{root}");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + root.Path() + text.substr(at + 6);
}

// Each case starts from the ready notebook and spoils it through its change, then looks for parts
// of the refusal. To add a gate, add a case here and a step in GatesAreCheckedInOrder.
TEST(HardwareGates, EachGateRefusesWithItsCauseAndWhatToDo) {
  // "{root}" in what a refusal says stands for the fake root: the files a message tells
  // the user to open are those of the system the gates looked at.
  struct Case {
    const char* name;
    Change change;
    // All of these parts must be in the one refusal, in whatever order. never_says lists parts
    // that must not be there, such as advice that would not help; it may be left out.
    std::vector<std::string> says;
    std::vector<std::string> never_says = {};
  };
  const Case cases[] = {
      {"a user without CAP_SYS_RAWIO",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Neither way in is open: the effective uid is not 0 and the capability mask is empty.
         root.Write("proc/self/status", StatusOf("1000", "0000000000000000"));
       },
       {"no right to reach I/O ports", "effective uid 1000", "sudo"}},
      // A set-uid root program run by root that dropped its effective rights: the real uid
      // gives none.
      {"a real uid 0 whose effective uid is a user's, without CAP_SYS_RAWIO",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Written out because StatusOf fixes the real uid at 1000, while this case needs a real
         // uid of 0 beside an effective 1000. Were the first Uid column the one read, this process
         // would pass for root.
         root.Write("proc/self/status",
                    "Name:\tkestravo\nUid:\t0\t1000\t1000\t1000\nGid:\t0\t0\t0\t0\n"
                    "CapEff:\t0000000000000000\n");
       },
       {"no right to reach I/O ports", "effective uid 1000"}},
      {"a user with every capability but CAP_SYS_RAWIO",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // CAP_SYS_RAWIO is bit 17, mask 0x20000. Taking it from 0x1ffffffffff leaves
         // 0x1fffffdffff, so just this one bit is missing and a check for "some capabilities"
         // would wrongly pass.
         root.Write("proc/self/status", StatusOf("1000", "000001fffffdffff"));
       },
       {"no right to reach I/O ports", "no CAP_SYS_RAWIO"}},
      {"a status without the process's rights",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Without the Uid and CapEff lines the rights are unknown, which is refused with a
         // message of its own and not taken for either answer.
         root.Write("proc/self/status", "Name:\tkestravo\n");
       },
       {"cannot tell whether this process may reach I/O ports", "run it as root"}},
      {"a config file the run writes that does not open for writing",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // A directory in the file's place cannot be opened for writing even by root. Taking away
         // the file's write permission would not do, as the tests may run as root, whom
         // permissions do not stop.
         root.Remove(kLpcConfig);
         root.MakeDir(kLpcConfig);
       },
       {"{root}/sys/bus/pci/devices/0000:00:1f.0/config cannot be opened for writing",
        "configuration registers of 0000:00:1f.0", "run it as root"}},
      {"another architecture",
       [](const FakeSystemRoot&, HardwareGateOptions& options) { options.x86_machine = false; },
       {"no x86 machine", "run it on the notebook itself"}},
      {"a kernel without the port device",
       [](const FakeSystemRoot& root, HardwareGateOptions&) { root.Remove("dev/port"); },
       {"{root}/dev/port is missing", "CONFIG_DEVPORT"}},
      {"a port device that cannot be opened",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // The same device as for the config file: a directory fails to open for reading and
         // writing whoever runs the test, yet it exists, so the message is not the one for a
         // missing device.
         root.Remove("dev/port");
         root.MakeDir("dev/port");
       },
       {"{root}/dev/port cannot be opened for reading and writing"}},
      {"a port device that is a FIFO in a fake root",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Remove("dev/port");
         // An ASSERT inside this lambda leaves the lambda only. If mkfifo fails, the loop goes on
         // with a root without dev/port, and the failure is reported here as well as by the checks
         // on the refusal.
         ASSERT_EQ(::mkfifo(root.Full("dev/port").c_str(), 0600), 0);
       },
       {"{root}/dev/port is no regular file", "holds its devices and BAR windows as plain files"}},
      {"a BAR file that is a FIFO in a fake root",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Made through the device tree, while the refusal names it by its path under
         // sys/bus/pci/devices. That it is resource2, on the other function, shows that the check
         // is not tied to the first BAR of the first controller.
         ASSERT_EQ(::mkfifo(root.Full("sys/devices/pci0000:00/0000:00:1d.0/resource2").c_str(),
                            0600),
                   0);
       },
       {"{root}/sys/bus/pci/devices/0000:00:1d.0/resource2 is no regular file"}},
      {"a BAR file that links to a directory",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Remove(std::string(kEhci1) + "/resource0");
         // Seen from the function's real directory in the device tree, the target is sys/devices,
         // which exists. The link is thus not a dangling one; it is refused because what it leads
         // to is no file.
         root.Link(std::string(kEhci1) + "/resource0", "../../../devices");
       },
       {"{root}/sys/bus/pci/devices/0000:00:1a.0/resource0 is no regular file"}},
      {"lockdown for integrity",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
       },
       {"kernel lockdown is on (integrity)", "Secure Boot off"}},
      {"lockdown, under which the kernel refuses the port device to everyone",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Two gates fail here, as they do on a locked-down kernel. The refusal must give lockdown
         // as the cause and leave dev/port out, since advice about the device would not help; this
         // needs the lockdown gate to come first.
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
         // No mode in brackets means that the state is unknown, and that is refused. A missing
         // file is another matter: it stands for a kernel without lockdown support and passes.
         root.Write("sys/kernel/security/lockdown", "none integrity\n");
       },
       {"cannot tell the kernel lockdown mode"}},
      {"the ACPI EC driver",
       AddEcDriver,
       {"the kernel's ACPI EC driver shares the EC with this run (ports 0x62, 0x66; bound to "
        "PNP0C09:00 in {root}/sys/bus/acpi/drivers/ec)",
        "cannot be stopped while the system runs", "boot with acpi=off to flash offline",
        "give --share-acpi-ec"},
       {"--allow-driver", "8259", "module", "PNP0C09:00:"}},
      {"the ACPI EC driver, named in every way to --allow-driver",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         AddEcDriver(root, options);
         // None of the names under which this driver appears may let it through --allow-driver.
         // Sharing the EC also needs its event GPE masked, so the consent has an option of its
         // own.
         options.allowed_drivers = {"ACPI EC", "EC data", "EC cmd", "ec", "acpi-ec", "PNP0C09:00"};
       },
       {"the kernel's ACPI EC driver shares the EC", "--share-acpi-ec"}},
      {"the ACPI EC as a platform driver, its ports not reserved",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Only the binding shows the driver here, as proc/ioports has no EC claims. It must be
         // enough for a refusal, and the message must then not speak of ports that it did not find
         // claimed.
         root.Link("sys/bus/platform/drivers/acpi-ec/PNP0C09:00",
                   "../../../../devices/platform/PNP0C09:00");
       },
       {"shares the EC with this run (bound to PNP0C09:00 in "
        "{root}/sys/bus/platform/drivers/acpi-ec)",
        "--share-acpi-ec"},
       {"ports 0x62"}},
      {"the EC shared, no ECDT to name its GPE",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         ShareEcWithEcdt(root, options);
         // Removed after the helper wrote it. Consent is given and the driver found, so what is
         // left to fail is the number of the GPE to mask.
         root.Remove(kEcdt);
       },
       {"its event GPE, to be masked for the run, is unknown",
        "no ECDT table in {root}/sys/firmware/acpi/tables/ECDT", "give --ec-gpe N",
        "the number the kernel logged at boot as \"ACPI: EC: GPE=0x..\""}},
      {"the EC shared, an ECDT cut short before its GPE",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         ShareEcWithEcdt(root, options);
         // One byte short: 64 bytes end at offset 63, and the GPE sits at offset 64.
         root.WriteBytes(kEcdt, Ecdt(0x6E, 64));
       },
       {"{root}/sys/firmware/acpi/tables/ECDT is no ECDT table of 65 bytes at least",
        "--ec-gpe N"}},
      {"the EC shared, another table in the ECDT's place",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         ShareEcWithEcdt(root, options);
         std::vector<uint8_t> table = Ecdt(0x6E);
         // Turns the signature into "SSDT" and leaves the rest as it was, GPE byte included, so
         // nothing but the signature tells that the table is the wrong one.
         table[0] = 'S';
         table[1] = 'S';
         root.WriteBytes(kEcdt, table);
       },
       {"is no ECDT table", "--ec-gpe N"}},
      {"the EC shared, the ECDT's GPE without its interrupt file",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         ShareEcWithEcdt(root, options);
         // The table now names GPE 0x17 while the only interrupt file is gpe6E. A number from the
         // firmware is not enough: without its file the GPE cannot be masked.
         root.WriteBytes(kEcdt, Ecdt(0x17));
       },
       {"{root}/sys/firmware/acpi/interrupts/gpe17 is missing",
        "the EC's event GPE 0x17 (from the ECDT table) cannot be masked", "--ec-gpe N"}},
      {"the EC shared, a GPE given that the kernel does not have",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         ShareEcWithEcdt(root, options);
         // The given number goes before the ECDT's. The table still says 0x6E, whose file exists,
         // yet the run is refused over 0x2B and does not fall back.
         options.ec_gpe = 0x2B;
       },
       {"interrupts/gpe2B is missing", "GPE 0x2B (as given by --ec-gpe)"}},
      {"the i8042 driver, interrupts through an IO-APIC",
       AddI8042,
       {"i8042 (ports 0x60, 0x64)", "i8042.nokbd", "unbind it (echo i8042 > ",
        "{root}/sys/bus/platform/drivers/i8042/unbind), or give --allow-driver i8042",
        "masking the 8259 does not stop its keyboard interrupt handler from reading port 0x60"}},
      {"the i8042 driver, interrupts through a remapped IO-APIC",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // "IR-IO-APIC" has to count as an IO-APIC: the remark that masking the 8259 does not stop
         // the handler applies here just as well.
         root.Write("proc/interrupts", std::string(kInterruptsApic) + kI8042RemappedApic);
       },
       {"i8042 (ports 0x60, 0x64)", "--allow-driver i8042", "masking the 8259 does not stop"}},
      {"the i8042 driver on the 8259 alone",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // The driver is refused all the same, but the remark on masking the 8259 must be gone, as
         // it holds only where interrupts come through an IO-APIC.
         root.Write("proc/interrupts", kInterruptsXtPic);
       },
       {"i8042 (ports 0x60, 0x64)"},
       {"8259"}},
      {"ehci-pci bound to both controllers",
       BindEhci,
       {"ehci-pci (0000:00:1a.0, 0000:00:1d.0)", "{root}/sys/bus/pci/drivers/ehci-pci/unbind",
        "or give --allow-driver ehci-pci"},
       {"8259", "i8042"}},
      {"ehci-pci bound, the i8042 driver allowed",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         AddI8042(root, options);
         BindEhci(root, options);
         // Allowing one driver must take just that one out of the refusal. The remark on the 8259
         // belongs to i8042 and has to go with it.
         options.allowed_drivers = {"i8042"};
       },
       {"ehci-pci (0000:00:1a.0, 0000:00:1d.0)", "--allow-driver ehci-pci"},
       {"i8042", "8259"}},
      {"ehci-pci bound, only names close to it allowed",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         BindEhci(root, options);
         // Names are compared whole and exactly: neither a beginning, another case nor a trailing
         // space will do. "ehci_hcd" is the tempting one, as it is what proc/interrupts shows for
         // these controllers.
         options.allowed_drivers = {"ehci_hcd", "ehci", "EHCI-PCI", "ehci-pci "};
       },
       {"ehci-pci (0000:00:1a.0, 0000:00:1d.0)", "--allow-driver ehci-pci"}},
      {"a PCIe port driver on a function the run maps",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         root.PciDevice("0000:00:1c.0", "pcieport");
         // The function has to be among those the run maps, or its driver would be no concern of
         // the gates. It also shows that the driver check knows no fixed list: pcieport gets the
         // same advice as ehci-pci.
         options.functions.push_back({0x00, 0x1C, 0});
       },
       {"pcieport (0000:00:1c.0): unbind it (echo 0000:00:1c.0 > "
        "{root}/sys/bus/pci/drivers/pcieport/unbind), or give --allow-driver pcieport"}},
      {"a hardware monitor on the super-I/O configuration ports",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // The driver's claim covers the same two ports as the "pnp 00:01" reservation. The driver
         // is to be named and the reservation not, as a reservation does not reach the ports.
         root.Write("proc/ioports", std::string(kIoportsFree) + "    002e-002f : nct6775\n");
       },
       {"nct6775 (ports 0x2E-0x2F)", "unload or unbind that driver",
        "or give --allow-driver nct6775"},
       {"pnp 00:01"}},
      {"the TCO watchdog's hold on SMI_EN inside the power-management block",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         // The watchdog's four ports lie inside 0400-047f, which carries the bridge's PCI address
         // as its name. Only the driver inside may be blamed; the block around it is a resource of
         // the device and is there without a driver.
         root.Write("proc/ioports", std::string(kIoportsFree) + kIoportsPmBlock +
                                        "    0430-0433 : iTCO_wdt\n");
         // RunOptions does not ask about these ports, and a claim on ports that the run does not
         // touch is no ground for a refusal.
         options.ports.push_back({0x430, 0x433});
       },
       {"iTCO_wdt (ports 0x430-0x433)", "unload or unbind that driver"},
       {"0000:00:1f.0"}},
      {"port ranges hidden from the process, every driver allowed",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         // The kernel shows all ranges as 0000-0000 to a process without the rights to see them.
         // Read as they stand they would overlap none of the run's ports, and a driver in the way
         // would go unnoticed.
         root.Write("proc/ioports", "0000-0000 : PCI Bus 0000:00\n  0000-0000 : keyboard\n");
         // Every consent is given, to show that none of them helps: allowing known drivers says
         // nothing about owners that cannot be seen. The refusal must not suggest --allow-driver
         // either.
         options.allowed_drivers = {"i8042", "keyboard", "ehci-pci"};
         options.share_acpi_ec = true;
       },
       {"cannot tell which kernel drivers own", "hides the port ranges", "run it as root"},
       {"--allow-driver"}},
      {"port ranges that cannot be read",
       [](const FakeSystemRoot& root, HardwareGateOptions&) { root.Remove("proc/ioports"); },
       {"cannot tell which kernel drivers own", "{root}/proc/ioports cannot be read"}},
      {"on battery, the adapter out",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // The battery is still there and in, so with the adapter offline it must be what feeds
         // the machine.
         root.Write("sys/class/power_supply/AC/online", "0\n");
       },
       {"runs on its battery", "plug in the AC adapter", "--allow-battery"}},
      {"on battery, no adapter known",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // With no adapter listed at all, a battery of the machine's own that is in is enough to
         // conclude that it runs on battery.
         root.Remove("sys/class/power_supply/AC");
       },
       {"runs on its battery"}},
      {"on battery, a USB-C port that supplies nothing",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Remove("sys/class/power_supply/AC");
         root.Write("sys/class/power_supply/ucsi-source-psy-USBC000:001/type", "USB\n");
         root.Write("sys/class/power_supply/ucsi-source-psy-USBC000:001/usb_type",
                    "[C] PD PD_PPS\n");
         // The port is listed as a supply even with nothing that feeds the machine plugged in, so
         // its mere presence proves nothing. It is online 0 that leaves the battery as the source.
         root.Write("sys/class/power_supply/ucsi-source-psy-USBC000:001/online", "0\n");
       },
       {"runs on its battery", "--allow-battery"}},
      {"on battery, the mains stated but the machine tells otherwise",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         root.Write("sys/class/power_supply/AC/online", "0\n");
         // The user's word counts only where the system gives no information. Here the adapter
         // says 0, and that goes before --mains-connected.
         options.mains_connected = true;
       },
       {"runs on its battery", "--allow-battery"}},
      {"a notebook booted without ACPI, mains not stated",
       [](const FakeSystemRoot& root, HardwareGateOptions&) { BootWithoutAcpi(root); },
       {"this is a portable machine (DMI chassis type 10, Notebook)",
        "no supply of the machine's own in {root}/sys/class/power_supply",
        "connect mains power and give --mains-connected"},
       {"--allow-battery"}},
      {"a convertible whose only battery is its pen's",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Removed first and then filled again, so that the pen's battery is the sole entry. Its
         // scope "Device" keeps it from counting, which leaves a portable machine without power
         // information.
         root.Remove("sys/class/power_supply");
         root.Write("sys/class/dmi/id/chassis_type", "31\n");
         root.Write("sys/class/power_supply/hid-0018:04F3:2A4F.0003-battery/type", "Battery\n");
         root.Write("sys/class/power_supply/hid-0018:04F3:2A4F.0003-battery/scope", "Device\n");
         root.Write("sys/class/power_supply/hid-0018:04F3:2A4F.0003-battery/present", "1\n");
       },
       {"DMI chassis type 31, Convertible", "--mains-connected"}},
  };
  // Each case gets a root and options of its own, so that no change carries over into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    HardwareGateOptions options = RunOptions();
    c.change(root, options);
    // Taken after the change and before the call, so that a difference at the end can come from
    // the gates alone.
    const auto before = root.Snapshot();
    const HardwareGateVerdict verdict = CheckHardwareGates(root.Root(), options);
    // A case that passes by mistake ends the whole test here, and the cases after it do not run.
    // The EXPECT checks below let the loop go on.
    ASSERT_FALSE(verdict.Passed());
    EXPECT_EQ(verdict.refusal.find('\n'), std::string::npos) << verdict.refusal;
    for (const std::string& part : c.says)
      EXPECT_NE(verdict.refusal.find(InRoot(part, root)), std::string::npos) << verdict.refusal;
    for (const std::string& part : c.never_says)
      EXPECT_EQ(verdict.refusal.find(InRoot(part, root)), std::string::npos) << verdict.refusal;
    EXPECT_EQ(root.Snapshot(), before) << "the gates changed the root";
  }
}

// The counterpart of the refusals: the same start and the same changes through a function, but
// each root must pass with exactly the notes, acknowledged drivers and GPE that its case lists.
TEST(HardwareGates, ReadyAndAcknowledgedRootsPass) {
  struct Case {
    const char* name;
    Change change;
    // The number of entries counts as well: an empty list means that the gates must have nothing
    // to remark.
    std::vector<std::string> notes;  // a part of each note, in order
    std::vector<std::string> acknowledged = {};
    std::optional<unsigned> ec_gpe = std::nullopt;  // the EC shared with this GPE
  };
  const Case cases[] = {
      {"prepared for flashing, the keyboard ranges only reserved",
       [](const FakeSystemRoot&, HardwareGateOptions&) {}, {}},
      {"a user with CAP_SYS_RAWIO",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // Just bit 17, CAP_SYS_RAWIO, with a uid of 1000: the capability alone is enough, without
         // root.
         root.Write("proc/self/status", StatusOf("1000", "0000000000020000"));
       },
       {}},
      {"a written function that the machine does not have",
       [](const FakeSystemRoot&, HardwareGateOptions& options) {
         // No such function is laid out, so there is no config file to open. That is accepted,
         // while a file that is there and does not open is refused.
         options.written_config_functions.push_back({0x06, 0x00, 0});
       },
       {}},
      {"SMI_EN inside the power-management block that the LPC bridge's resources hold",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         root.Write("proc/ioports", std::string(kIoportsFree) + kIoportsPmBlock);
         // Ports 0x430-0x433 fall into the bridge's 0400-047f but into neither ACPI block, at
         // 0400-0403 and 0408-040b. The range around them, named by PCI address, is no driver and
         // must not give even a note.
         options.ports.push_back({0x430, 0x433});
       },
       {}},
      {"a kernel without lockdown support",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // With no file there is no lockdown to be in force; no note is made of it.
         root.Remove("sys/kernel/security/lockdown");
       },
       {}},
      {"PCI conf1 on the configuration ports",
       [](const FakeSystemRoot&, HardwareGateOptions& options) {
         // proc/ioports shows these ports as held by "PCI conf1", the kernel's own way into
         // configuration space. It passes without having to be allowed.
         options.ports.push_back(platform::PCI_CONFIG_PORTS);
       },
       {}},
      {"ehci-pci allowed by name",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         BindEhci(root, options);
         // With the driver allowed, the refusal turns into a note that names the driver, its
         // functions and the option that let it through.
         options.allowed_drivers = {"ehci-pci"};
       },
       {"going ahead with the ehci-pci driver on 0000:00:1a.0, 0000:00:1d.0, as acknowledged "
        "(--allow-driver ehci-pci)"},
       {"ehci-pci"}},
      {"i8042 and ehci-pci allowed, more allowed than owns anything",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         AddI8042(root, options);
         BindEhci(root, options);
         // The order and the surplus are on purpose. The verdict must list i8042 before ehci-pci,
         // whatever the order of the options, and leave out nct6775, which holds nothing on this
         // root.
         options.allowed_drivers = {"nct6775", "ehci-pci", "i8042"};
       },
       {"going ahead with the i8042 driver on ports 0x60, 0x64, as acknowledged "
        "(--allow-driver i8042); the kernel takes interrupts through an IO-APIC",
        "the ehci-pci driver"},
       {"i8042", "ehci-pci"}},
      {"the EC shared, its GPE from the ECDT",
       ShareEcWithEcdt,
       {"sharing the EC's ports with the kernel's ACPI EC driver, as acknowledged "
        "(--share-acpi-ec): its event GPE 0x6E (from the ECDT table)"},
       {},
       0x6E},
      {"the EC shared, its GPE given, the kernel's file in lower case",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         ShareEcWithEcdt(root, options);
         root.Write("sys/firmware/acpi/interrupts/gpe0A", "       0  EN     enabled\n");
         // The ECDT still says 0x6E; the given number wins, and both the verdict and the note show
         // 0x0A, written with two digits.
         options.ec_gpe = 0x0A;
       },
       {"its event GPE 0x0A (as given by --ec-gpe)"},
       {},
       0x0A},
      {"the EC shared, its GPE given on a machine without an ECDT",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         ShareEcWithEcdt(root, options);
         root.Remove(kEcdt);
         // With the number given, the missing table no longer matters; the file gpe6E from the
         // helper is still needed.
         options.ec_gpe = 0x6E;
       },
       {"GPE 0x6E (as given by --ec-gpe)"},
       {},
       0x6E},
      {"the EC shared and ehci-pci allowed",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         ShareEcWithEcdt(root, options);
         BindEhci(root, options);
         // The two consents are kept apart in the verdict: ehci-pci goes into
         // acknowledged_drivers, the EC into acpi_ec_shared and ec_gpe. The EC's note comes first.
         options.allowed_drivers = {"ehci-pci"};
       },
       {"--share-acpi-ec", "--allow-driver ehci-pci"},
       {"ehci-pci"},
       0x6E},
      {"the EC's driver on ports the run does not touch",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         AddEcDriver(root, options);
         // Replaces the whole list, 0x62 and 0x66 included. The driver is still bound and still
         // claims them, but without those ports the run has nothing to share, so no consent is
         // asked and no GPE is reported.
         options.ports = {{0x2E, 0x2F}};
       },
       {}},
      {"booted with acpi=off, mains stated",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         BootWithoutAcpi(root);
         // Accepted here, unlike in the refusal where the adapter says 0, because there is no
         // supply left that could tell otherwise. Both facts get a note, the missing ACPI first.
         options.mains_connected = true;
       },
       {"the kernel runs without ACPI (acpi=off on its command line): the offline way",
        "no power-supply information (no supply of the machine's own in {root}/sys/class/"
        "power_supply) on a portable machine (DMI chassis type 10, Notebook); going ahead on "
        "mains power, as "
        "stated (--mains-connected)"}},
      {"battery allowed",
       [](const FakeSystemRoot& root, HardwareGateOptions& options) {
         root.Write("sys/class/power_supply/AC/online", "0\n");
         // The consent lets the run go ahead, and a note still tells that it is on battery.
         options.battery_allowed = true;
       },
       {"running on battery power"}},
      {"an empty battery bay and the adapter out",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("sys/class/power_supply/AC/online", "0\n");
         // With no battery in the bay the machine cannot be running on one, so the adapter's 0 is
         // not held against it.
         root.Write("sys/class/power_supply/BAT0/present", "0\n");
       },
       {}},
      {"a USB-C charger online through UCSI, no adapter",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Remove("sys/class/power_supply/AC");
         root.Write("sys/class/power_supply/ucsi-source-psy-USBC000:001/type", "USB\n");
         root.Write("sys/class/power_supply/ucsi-source-psy-USBC000:001/usb_type",
                    "C [PD] PD_PPS\n");
         // A USB supply that is online counts as mains power, even with no entry of type "Mains"
         // and the battery in.
         root.Write("sys/class/power_supply/ucsi-source-psy-USBC000:001/online", "1\n");
       },
       {}},
      {"a USB PD supply of an older kernel",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         // The adapter is left in place and offline, so the pass can come only from the USB_PD
         // entry: that type must count as an external supply as "USB" does.
         root.Write("sys/class/power_supply/AC/online", "0\n");
         root.Write("sys/class/power_supply/tcpm-source-psy-0-0022/type", "USB_PD\n");
         root.Write("sys/class/power_supply/tcpm-source-psy-0-0022/online", "1\n");
       },
       {}},
      {"a notebook on mains with a wireless mouse's battery",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Write("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
         root.Write("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
         // The mouse's battery is online and present nowhere else; with scope "Device" it is
         // passed over, and the adapter and BAT0 decide as before.
         root.Write("sys/class/power_supply/hidpp_battery_0/online", "1\n");
       },
       {}},
      {"a desktop whose only battery is its mouse's",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Remove("sys/class/power_supply");
         // Type 3 is no portable chassis. With the mouse's battery left out there is no power
         // information, and a desktop may go ahead on a note where a notebook would need
         // mains_connected.
         root.Write("sys/class/dmi/id/chassis_type", "3\n");
         root.Write("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
         root.Write("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
         root.Write("sys/class/power_supply/hidpp_battery_0/present", "1\n");
       },
       {"no power-supply information (no supply of the machine's own in"
        " {root}/sys/class/power_supply) on a machine of DMI chassis type 3: a desktop"}},
      {"no power-supply information, the chassis unknown",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Remove("sys/class/power_supply");
         // Without a chassis type the machine cannot be called portable, so it passes, and the
         // note says that the type is unknown.
         root.Remove("sys/class/dmi");
       },
       {"no power-supply information (no supply of the machine's own in {root}/sys/class/"
        "power_supply) on a machine of unknown DMI chassis type"}},
      {"no power-supply information in a virtual machine",
       [](const FakeSystemRoot& root, HardwareGateOptions&) {
         root.Remove("sys/class/power_supply");
         root.Write("sys/class/dmi/id/chassis_type", "1\n");
       },
       {"on a machine of DMI chassis type 1: a desktop or a virtual machine; going ahead as on "
        "mains power"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    LayOutReadyNotebook(root);
    HardwareGateOptions options = RunOptions();
    c.change(root, options);
    const auto before = root.Snapshot();
    const HardwareGateVerdict verdict = CheckHardwareGates(root.Root(), options);
    EXPECT_TRUE(verdict.Passed()) << verdict.refusal;
    // An ASSERT, since the loop below indexes verdict.notes by the number of expected parts and
    // would run past the end if there were fewer.
    ASSERT_EQ(verdict.notes.size(), c.notes.size())
        << (verdict.notes.empty() ? std::string() : verdict.notes.front());
    for (size_t i = 0; i < c.notes.size(); ++i) {
      EXPECT_NE(verdict.notes[i].find(InRoot(c.notes[i], root)), std::string::npos)
          << verdict.notes[i];
      EXPECT_EQ(verdict.notes[i].find('\n'), std::string::npos);
    }
    EXPECT_EQ(verdict.acknowledged_drivers, c.acknowledged);
    // The GPE stands for both answers: a case that names one expects the EC to be shared, a case
    // without one expects neither.
    EXPECT_EQ(verdict.acpi_ec_shared, c.ec_gpe.has_value());
    EXPECT_EQ(verdict.ec_gpe, c.ec_gpe);
    EXPECT_EQ(root.Snapshot(), before) << "the gates changed the root";
  }
}

// A root on which every gate fails, mended one gate at a time: each refusal names the
// first gate still failing.
TEST(HardwareGates, GatesAreCheckedInOrder) {
  // Starts from an empty root and not from the ready notebook, so what is not written below is
  // missing, such as proc/self/status, the ECDT and the chassis type.
  FakeSystemRoot root;
  HardwareGateOptions options = RunOptions();
  options.x86_machine = false;
  // The function is created first and its config is then made a directory, which cannot be opened
  // for writing.
  root.PciDevice(kLpcName);
  root.MakeDir(kLpcConfig);
  root.Write("sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
  root.Write("proc/ioports", "0000-0000 : PCI Bus 0000:00\n");
  root.Write("proc/interrupts", std::string(kInterruptsApic) + kI8042Apic);
  // Neither scope nor present is written. The last step still expects "runs on its battery", so a
  // battery without them counts as the machine's own and as in.
  root.Write("sys/class/power_supply/BAT0/type", "Battery\n");
  // One controller only, which is why the refusal further down names 0000:00:1a.0 alone.
  // RunOptions also lists 0000:00:1d.0, which this root lacks.
  root.PciDevice(kEhci1Name, "ehci-pci");
  root.MakeDir("dev/port");

  // Each pair holds a part of the refusal expected now and the mend that clears it. dev/port goes
  // through three failures in turn: a directory, then missing, then a FIFO. The mend of the hidden
  // port ranges also adds the EC driver's claims, which the next step needs. A new gate belongs at
  // the place where the gates check it.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"cannot tell whether this process may reach I/O ports",
       [&] { root.Write("proc/self/status", kStatusAsRoot); }},
      {"0000:00:1f.0/config cannot be opened for writing",
       [&] {
         root.Remove(kLpcConfig);
         root.Write(kLpcConfig, std::string(256, '\0'));
       }},
      {"no x86 machine", [&] { options.x86_machine = true; }},
      {"kernel lockdown is on",
       [&] { root.Write("sys/kernel/security/lockdown", "[none] integrity\n"); }},
      {"dev/port cannot be opened", [&] { root.Remove("dev/port"); }},
      {"dev/port is missing",
       [&] { ASSERT_EQ(::mkfifo(root.Full("dev/port").c_str(), 0600), 0); }},
      {"dev/port is no regular file",
       [&] {
         // The FIFO has to go before a plain file can take its name; opening it to write would
         // otherwise reach the FIFO itself.
         root.Remove("dev/port");
         root.Write("dev/port", "");
       }},
      {"hides the port ranges",
       [&] { root.Write("proc/ioports", std::string(kIoportsFree) + kIoportsEc); }},
      {"ACPI EC driver", [&] { options.share_acpi_ec = true; }},
      {"--ec-gpe N", [&] { options.ec_gpe = 0x6E; }},
      {"gpe6E is missing", [&] { root.Write("sys/firmware/acpi/interrupts/gpe6E", ""); }},
      {"i8042 (ports 0x60, 0x64)", [&] { options.allowed_drivers.push_back("i8042"); }},
      {"ehci-pci (0000:00:1a.0)", [&] { options.allowed_drivers.push_back("ehci-pci"); }},
      {"runs on its battery", [&] { options.battery_allowed = true; }},
  };
  // The check comes before the mend, as the refusal is the one for the state that the earlier
  // mends left. EXPECT keeps the steps going, so one wrong message does not hide those after it.
  for (const auto& [refusal, mend] : steps) {
    SCOPED_TRACE(refusal);
    const HardwareGateVerdict verdict = CheckHardwareGates(root.Root(), options);
    EXPECT_NE(verdict.refusal.find(refusal), std::string::npos) << verdict.refusal;
    mend();
  }
  // Checked once more after the last mend, since the loop never looks at the root in its final
  // state.
  const HardwareGateVerdict verdict = CheckHardwareGates(root.Root(), options);
  EXPECT_TRUE(verdict.Passed()) << verdict.refusal;
  // Both were allowed one step at a time, and both must still be reported at the end; the EC has
  // its own flag.
  EXPECT_EQ(verdict.acknowledged_drivers, (std::vector<std::string>{"i8042", "ehci-pci"}));
  EXPECT_TRUE(verdict.acpi_ec_shared);
}

// The kernel's spelling decides: for 0x6E both gpe6E and gpe6e must be found, and the result is
// the name as it stands in the directory, relative to the root.
TEST(HardwareGates, GpeInterruptFileTakesTheNameTheKernelGave) {
  const struct {
    unsigned gpe;
    const char* file;  // the one laid out
  } cases[] = {{0x6E, "gpe6E"}, {0x6E, "gpe6e"}, {0x03, "gpe03"}, {0x10A, "gpe10A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FakeSystemRoot root;
    root.Write(std::string("sys/firmware/acpi/interrupts/") + c.file, "");
    // A neighbour in the directory, so that taking just the first file found would fail.
    root.Write("sys/firmware/acpi/interrupts/gpe6F", "");
    EXPECT_EQ(platform::GpeInterruptFile(root.Root(), c.gpe),
              std::string("sys/firmware/acpi/interrupts/") + c.file);
    // Adding 0x100 keeps the last two hex digits: 0x6E becomes 0x16E, which must not be matched to
    // gpe6E. A number without a file gives nullopt.
    EXPECT_EQ(platform::GpeInterruptFile(root.Root(), c.gpe + 0x100), std::nullopt);
  }
}

// Ties reading the type to naming it: what DmiChassisType reads from the file goes on to
// PortableChassisName, which gives a name for portable types and nullopt for the rest.
TEST(DmiChassis, PortableTypesAreNamedAndOthersAreNot) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"8\n", "Portable"},   {"9\n", "Laptop"},       {"10\n", "Notebook"},
      {"11\n", "Hand Held"}, {"14\n", "Sub Notebook"}, {"30\n", "Tablet"},
      {"31\n", "Convertible"}, {"32\n", "Detachable"}, {"3\n", std::nullopt},
      {"1\n", std::nullopt},  {"13\n", std::nullopt},  {"35\n", std::nullopt}};
  for (const auto& [file, name] : cases) {
    SCOPED_TRACE(file);
    FakeSystemRoot root;
    root.Write("sys/class/dmi/id/chassis_type", file);
    const std::optional<unsigned> type = platform::DmiChassisType(root.Root());
    // Has to hold before the type is dereferenced below.
    ASSERT_TRUE(type.has_value());
    const std::optional<std::string> portable = platform::PortableChassisName(*type);
    // Checks that both sides agree on whether there is a name. The texts are compared only where
    // both have one, so that neither empty optional is dereferenced.
    EXPECT_EQ(portable.has_value(), name.has_value());
    if (portable && name) {
      EXPECT_EQ(*portable, *name);
    }
  }
  // The file must hold one number in range and nothing more: an empty file, a word, a negative
  // number, a second number after the first and a number too large each give nullopt, not a
  // guessed type.
  for (const char* unreadable : {"", "Notebook\n", "-1\n", "1 0\n", "99999\n"}) {
    SCOPED_TRACE(unreadable);
    FakeSystemRoot root;
    root.Write("sys/class/dmi/id/chassis_type", unreadable);
    EXPECT_EQ(platform::DmiChassisType(root.Root()), std::nullopt);
  }
}

}  // namespace
