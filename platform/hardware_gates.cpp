#include "platform/hardware_gates.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/dmi_identity.h"

namespace platform {

namespace {

using Refusal = std::optional<std::string>;

// CAP_SYS_RAWIO's bit in the capability sets (linux/capability.h): the capability the
// kernel asks of an open of dev/port.
constexpr unsigned kCapSysRawioBit = 17;

constexpr const char* kStatusFile = "proc/self/status";
constexpr const char* kPortDevice = "dev/port";
constexpr const char* kLockdownFile = "sys/kernel/security/lockdown";
constexpr const char* kIoportsFile = "proc/ioports";
constexpr const char* kInterruptsFile = "proc/interrupts";
constexpr const char* kPowerSupplyDir = "sys/class/power_supply";

// The drivers the refusals know by name.
constexpr const char* kI8042 = "i8042";

std::string Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// The value of a "Key:\tvalue" line of a proc status file.
std::optional<std::string> StatusValue(std::string_view status, std::string_view key) {
  for (std::string_view line : Lines(status)) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':')
      return Trim(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

Refusal RightsRefusal(const HardwareRoot& root, const HardwareGateOptions& options) {
  const std::optional<std::string> status = root.ReadText(kStatusFile);
  const std::optional<std::string> uids = status ? StatusValue(*status, "Uid") : std::nullopt;
  const std::optional<std::string> caps = status ? StatusValue(*status, "CapEff") : std::nullopt;
  // Uid: real, effective, saved, file system.
  unsigned long real_uid = 0, effective_uid = 0;
  unsigned long long effective_caps = 0;
  const bool known = uids && caps &&
                     std::sscanf(uids->c_str(), "%lu %lu", &real_uid, &effective_uid) == 2 &&
                     std::sscanf(caps->c_str(), "%llx", &effective_caps) == 1;
  if (!known)
    return "cannot tell whether this process may reach I/O ports (" + root.Path(kStatusFile) +
           " does not say): run it as root, for example with sudo";
  if (effective_uid != 0 && ((effective_caps >> kCapSysRawioBit) & 1u) == 0)
    return "no right to reach I/O ports (effective uid " + std::to_string(effective_uid) +
           ", no CAP_SYS_RAWIO): run it as root, for example with sudo";
  // The configuration registers the run writes go through the kernel's config files, which
  // only root may write. Opened and closed again: nothing is written here.
  for (const PciFunction& function : options.written_config_functions) {
    const std::string config = PciFunctionPath(function, "config");
    if (!root.Exists(config)) continue;
    const int fd = root.Open(config, O_WRONLY);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    return root.Path(config) + " cannot be opened for writing (" + std::strerror(errno) +
           "), and the run writes configuration registers of " + PciFunctionName(function) +
           ": run it as root, for example with sudo";
  }
  return std::nullopt;
}

Refusal MachineRefusal(const HardwareGateOptions& options) {
  if (options.x86_machine) return std::nullopt;
  return std::string(
      "this is no x86 machine: the EC, the keyboard controller and the SPI bridge are reached "
      "through x86 I/O ports; run it on the notebook itself");
}

// A BAR file of a function: resource0 to resource5.
constexpr unsigned kBarFiles = 6;

Refusal PortDeviceRefusal(const HardwareRoot& root, const HardwareGateOptions& options) {
  const std::string path = root.Path(kPortDevice);
  if (!root.Exists(kPortDevice))
    return path +
           " is missing: without it the kernel gives user space no I/O ports; boot a "
           "kernel built with CONFIG_DEVPORT";
  const int fd = root.Open(kPortDevice, O_RDWR);
  if (fd < 0) {
    const int error = errno;
    std::string line =
        path + " cannot be opened for reading and writing (" + std::strerror(error) + "): ";
    if (error == EPERM)
      line +=
          "the kernel opens it only for CAP_SYS_RAWIO and only without kernel lockdown; run "
          "it as root with Secure Boot off";
    else
      line += "run it as root on the notebook's own kernel";
    return line;
  }
  ::close(fd);
  if (root.IsMachine()) return std::nullopt;
  // Another root stands for a machine in files: its devices and BAR windows are plain
  // files, and anything else (a FIFO, a socket, a directory) is no machine of files.
  const auto not_regular = [&](const std::string& relative) {
    return root.Path(relative) + " is no regular file: a system root other than / (" +
           root.Dir() + ") holds its devices and BAR windows as plain files";
  };
  if (!root.IsRegularFile(kPortDevice)) return not_regular(kPortDevice);
  for (const PciFunction& function : options.functions)
    for (unsigned bar = 0; bar < kBarFiles; ++bar) {
      const std::string file = PciFunctionPath(function, "resource" + std::to_string(bar));
      if (root.Exists(file) && !root.IsRegularFile(file)) return not_regular(file);
    }
  return std::nullopt;
}

Refusal LockdownRefusal(const HardwareRoot& root) {
  // Without the file the kernel has no lockdown support, so nothing is locked down.
  if (!root.Exists(kLockdownFile)) return std::nullopt;
  // "none [integrity] confidentiality": the selected mode is in brackets.
  const std::optional<std::string> modes = root.ReadText(kLockdownFile);
  std::optional<std::string> selected;
  if (modes) {
    const size_t open = modes->find('[');
    const size_t close = open == std::string::npos ? open : modes->find(']', open);
    if (close != std::string::npos) selected = modes->substr(open + 1, close - open - 1);
  }
  if (!selected)
    return "cannot tell the kernel lockdown mode from " + root.Path(kLockdownFile) +
           ": boot a kernel without lockdown (Secure Boot off)";
  if (*selected == "none") return std::nullopt;
  return "kernel lockdown is on (" + *selected +
         "): it keeps I/O ports from user space; switch Secure Boot off in the firmware setup "
         "(or with mokutil --disable-validation) and boot again, without lockdown= on the "
         "kernel command line";
}

// One line of proc/ioports: "  0062-0062 : EC data", nested by two spaces a level.
struct IoportsEntry {
  size_t depth;
  uint32_t first;
  uint32_t last;
  std::string name;
};

std::vector<IoportsEntry> ParseIoports(std::string_view text) {
  std::vector<IoportsEntry> entries;
  for (std::string_view line : Lines(text)) {
    const size_t depth = std::min(line.find_first_not_of(' '), line.size());
    const std::string rest(line.substr(depth));
    unsigned first = 0, last = 0;
    int name_at = 0;
    if (std::sscanf(rest.c_str(), "%x-%x : %n", &first, &last, &name_at) != 2 || name_at == 0)
      continue;
    entries.push_back({depth, first, last, Trim(std::string_view(rest).substr(name_at))});
  }
  return entries;
}

// "0000:00:1f.0": a PCI function as proc/ioports names the I/O resources of that function.
bool IsPciFunctionName(std::string_view name) {
  static constexpr std::string_view kShape = "hhhh:hh:hh.f";
  if (name.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (kShape[i] == 'h' ? !hex : kShape[i] == 'f' ? (c < '0' || c > '7') : c != kShape[i])
      return false;
  }
  return true;
}

// Names in proc/ioports that reserve ports with no driver behind them: the PCI host
// bridge's windows, the PnP motherboard reservations, the configuration mechanism, which
// the backend never uses directly, and a PCI function's own resources. The PCI core
// claims those in the function's name (the ICH's ACPI power-management block among them,
// through a quirk, whether or not a driver is bound); a driver that uses such ports claims
// a range of its own inside, in its own name (iTCO_wdt's hold on SMI_EN, the ACPI core's
// PM1 blocks), and that is what the innermost entry then shows.
bool IsReservation(std::string_view name) {
  return name == "PCI conf1" || name.starts_with("PCI Bus ") || name.starts_with("pnp ") ||
         name == "reserved" || IsPciFunctionName(name);
}

// A driver that owns some of what the run touches, and how it is usually freed.
struct Owner {
  std::string driver;
  std::string what;
  std::string remedy;
};

// "ports 0x60, 0x64" or "ports 0x3F0-0x3F4", from ports in ascending order.
std::string PortsText(const std::vector<uint32_t>& ports) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    runs.push_back(PortText(ports[i]) + (j > i ? "-" + PortText(ports[j]) : ""));
    i = j + 1;
  }
  return (ports.size() == 1 ? "port " : "ports ") + Join(runs, ", ");
}

std::string PortOwnerRemedy(const HardwareRoot& root, const std::string& driver) {
  if (driver == kI8042)
    return "boot with i8042.nokbd i8042.noaux, or unbind it (echo i8042 > " +
           root.Path("sys/bus/platform/drivers/i8042/unbind") + ")";
  return "unload or unbind that driver";
}

// The innermost entry of proc/ioports that holds port (the EC driver's "EC data" inside
// the ACPI device's own reservation), or none.
const IoportsEntry* InnermostEntry(const std::vector<IoportsEntry>& entries, uint32_t port) {
  const IoportsEntry* innermost = nullptr;
  for (const IoportsEntry& entry : entries)
    if (entry.first <= port && port <= entry.last &&
        (innermost == nullptr || entry.depth > innermost->depth))
      innermost = &entry;
  return innermost;
}

// Each port of ranges once, in ascending order.
std::vector<uint32_t> PortsOf(const std::vector<PortRange>& ranges) {
  std::vector<uint32_t> ports;
  for (const PortRange& range : ranges)
    for (uint32_t port = range.first; port <= range.last; ++port) ports.push_back(port);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

bool IsAcpiEcEntry(std::string_view name) { return name == "EC data" || name == "EC cmd"; }

// The drivers that own the ports of ranges, by the innermost entry of each port, leaving
// out reservations without a driver and the ACPI EC driver, which has its own gate.
std::vector<Owner> PortOwners(const HardwareRoot& root, const std::vector<IoportsEntry>& entries,
                              const std::vector<PortRange>& ranges, bool i8042_handles_irqs) {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> found;
  for (uint32_t port : PortsOf(ranges)) {
    const IoportsEntry* innermost = InnermostEntry(entries, port);
    if (innermost == nullptr || IsReservation(innermost->name) || IsAcpiEcEntry(innermost->name))
      continue;
    std::string driver = innermost->name;
    if (driver == "keyboard") {
      // The x86 setup code reserves 0x60 and 0x64 under this name whether a driver uses
      // them or not; the i8042 driver uses them while its interrupt handlers are installed.
      if (!i8042_handles_irqs) continue;
      driver = kI8042;
    }
    auto same = std::find_if(found.begin(), found.end(),
                             [&](const auto& owner) { return owner.first == driver; });
    if (same == found.end()) same = found.insert(found.end(), {driver, {}});
    same->second.push_back(port);
  }
  std::vector<Owner> owners;
  for (const auto& [driver, owned] : found)
    owners.push_back({driver, PortsText(owned), PortOwnerRemedy(root, driver)});
  return owners;
}

// The drivers bound to functions, by the driver link of each function's sysfs directory.
std::vector<Owner> FunctionOwners(const HardwareRoot& root,
                                  const std::vector<PciFunction>& functions) {
  std::vector<std::pair<std::string, std::vector<std::string>>> found;
  for (const PciFunction& function : functions) {
    const std::optional<std::string> driver = root.LinkName(PciFunctionPath(function, "driver"));
    if (!driver) continue;
    auto same = std::find_if(found.begin(), found.end(),
                             [&](const auto& owner) { return owner.first == *driver; });
    if (same == found.end()) same = found.insert(found.end(), {*driver, {}});
    same->second.push_back(PciFunctionName(function));
  }
  std::vector<Owner> owners;
  for (const auto& [driver, names] : found) {
    const std::string unbind = root.Path("sys/bus/pci/drivers/" + driver + "/unbind");
    owners.push_back({driver, Join(names, ", "),
                      names.size() == 1 ? "unbind it (echo " + names.front() + " > " + unbind + ")"
                                        : "unbind them (write each name to " + unbind + ")"});
  }
  return owners;
}

// proc/ioports as the kernel shows it to this process, when the run touches ports; a
// refusal when it cannot be read or hides the ranges, which no acknowledgement passes: it
// is a matter of rights (the kernel shows every range as 0000-0000 to a process without
// CAP_SYS_ADMIN).
Refusal IoportsRefusal(const HardwareRoot& root, const HardwareGateOptions& options,
                       std::vector<IoportsEntry>& entries) {
  if (options.ports.empty()) return std::nullopt;
  const std::optional<std::string> ioports = root.ReadText(kIoportsFile);
  if (ioports) entries = ParseIoports(*ioports);
  const bool hidden =
      !entries.empty() && std::all_of(entries.begin(), entries.end(),
                                      [](const IoportsEntry& entry) { return entry.last == 0; });
  if (ioports && !hidden) return std::nullopt;
  return "cannot tell which kernel drivers own the ports this run touches: " +
         (ioports ? "the kernel hides the port ranges in " + root.Path(kIoportsFile) +
                        " from this process"
                  : root.Path(kIoportsFile) + " cannot be read") +
         " (run it as root, for example with sudo)";
}

// Where the kernel's ACPI EC driver lists the EC devices bound to it: the ACPI driver
// "ec", and the platform driver "acpi-ec" that later kernels may make of it.
constexpr const char* kAcpiEcDriverDirs[] = {"sys/bus/acpi/drivers/ec",
                                             "sys/bus/platform/drivers/acpi-ec"};
constexpr uint16_t kEcDataPort = 0x62;
constexpr uint16_t kEcCommandPort = 0x66;
constexpr const char* kEcdtFile = "sys/firmware/acpi/tables/ECDT";
constexpr const char* kGpeDir = "sys/firmware/acpi/interrupts/";
// The ECDT: its 36-byte table header, the command and data register addresses (12 bytes
// each) and the EC's UID (4 bytes), then the GPE bit.
constexpr size_t kEcdtGpeOffset = 64;
constexpr const char* kCmdlineFile = "proc/cmdline";
constexpr const char* kGpeLogLine = "\"ACPI: EC: GPE=0x..\"";

// The devices bound to the ACPI EC driver: the links in its driver directories (the
// "module" link names the driver's module, no device).
std::vector<std::string> BoundEcDevices(const HardwareRoot& root) {
  std::vector<std::string> bound;
  for (const char* dir : kAcpiEcDriverDirs)
    for (const std::string& name : root.Entries(dir)) {
      const std::string entry = std::string(dir) + "/" + name;
      if (name != "module" && root.LinkName(entry)) bound.push_back(name + " in " + root.Path(dir));
    }
  return bound;
}

std::string GpeText(unsigned gpe) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", gpe);
  return text;
}

// The EC's GPE from the ECDT table, when there is one of its kind and length; why not in
// *missing otherwise.
std::optional<unsigned> EcdtGpe(const HardwareRoot& root, std::string& missing) {
  const std::optional<std::string> table = root.ReadText(kEcdtFile);
  if (!table) {
    missing = "no ECDT table in " + root.Path(kEcdtFile);
    return std::nullopt;
  }
  if (table->size() <= kEcdtGpeOffset || table->compare(0, 4, "ECDT") != 0) {
    missing = root.Path(kEcdtFile) + " is no ECDT table of " +
              std::to_string(kEcdtGpeOffset + 1) + " bytes at least";
    return std::nullopt;
  }
  return static_cast<uint8_t>((*table)[kEcdtGpeOffset]);
}

bool BootedWithoutAcpi(const HardwareRoot& root) {
  const std::optional<std::string> cmdline = root.ReadText(kCmdlineFile);
  if (!cmdline) return false;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
    if (rest.substr(0, end) == "acpi=off") return true;
    rest.remove_prefix(end);
  }
  return false;
}

Refusal AcpiEcRefusal(const HardwareRoot& root, const HardwareGateOptions& options,
                      const std::vector<IoportsEntry>& entries, HardwareGateVerdict& verdict) {
  if (BootedWithoutAcpi(root))
    verdict.notes.push_back(
        "the kernel runs without ACPI (acpi=off on its command line): the offline way to "
        "flash, no ACPI EC driver beside the run");
  std::vector<uint32_t> shared;
  for (uint32_t port : PortsOf(options.ports)) {
    const IoportsEntry* innermost = InnermostEntry(entries, port);
    if (innermost != nullptr && IsAcpiEcEntry(innermost->name)) shared.push_back(port);
  }
  const bool touches_ec = std::any_of(options.ports.begin(), options.ports.end(),
                                      [](const PortRange& range) {
                                        return range.Contains(kEcDataPort) ||
                                               range.Contains(kEcCommandPort);
                                      });
  const std::vector<std::string> bound =
      touches_ec ? BoundEcDevices(root) : std::vector<std::string>();
  if (shared.empty() && bound.empty()) return std::nullopt;

  std::vector<std::string> where;
  if (!shared.empty()) where.push_back(PortsText(shared));
  if (!bound.empty()) where.push_back("bound to " + Join(bound, ", "));
  const std::string driver =
      "the kernel's ACPI EC driver shares the EC with this run (" + Join(where, "; ") + ")";
  const std::string offline = "boot with acpi=off to flash offline";
  if (!options.share_acpi_ec)
    return driver + " and cannot be stopped while the system runs: " + offline + ", or give " +
           options.share_acpi_ec_option +
           " to share the EC's ports with it, its event GPE masked for the run";

  std::string source = "as given by " + options.ec_gpe_option;
  std::optional<unsigned> gpe = options.ec_gpe;
  if (!gpe) {
    std::string missing;
    gpe = EcdtGpe(root, missing);
    if (!gpe)
      return driver + ", and its event GPE, to be masked for the run, is unknown (" + missing +
             "): give " + options.ec_gpe_option + " N, N the number the kernel logged at boot as " +
             kGpeLogLine + ", or " + offline;
    source = "from the ECDT table";
  }
  if (!GpeInterruptFile(root, *gpe)) {
    char name[16];
    std::snprintf(name, sizeof name, "gpe%02X", *gpe);  // as the kernel names it
    return root.Path(std::string(kGpeDir) + name) + " is missing, so the EC's event GPE " +
           GpeText(*gpe) + " (" + source + ") cannot be masked for the run: give " +
           options.ec_gpe_option + " N, N the number the kernel logged at boot as " +
           kGpeLogLine + ", or " + offline;
  }
  verdict.acpi_ec_shared = true;
  verdict.ec_gpe = gpe;
  verdict.notes.push_back(
      "sharing the EC's ports with the kernel's ACPI EC driver, as acknowledged (" +
      options.share_acpi_ec_option + "): its event GPE " + GpeText(*gpe) + " (" + source +
      ") is masked for the run; ACPI's own battery and thermal reads of the EC may still come "
      "between the run's");
  return std::nullopt;
}

Refusal DriverRefusal(const HardwareRoot& root, const HardwareGateOptions& options,
                      const std::vector<IoportsEntry>& entries, HardwareGateVerdict& verdict) {
  if (options.ports.empty() && options.functions.empty()) return std::nullopt;
  const std::optional<std::string> interrupts = root.ReadText(kInterruptsFile);
  // proc/interrupts names each line's handlers; the i8042 driver's are "i8042" on the
  // keyboard and mouse lines. Unreadable: assume the driver is there. "IO-APIC" is also
  // in "IR-IO-APIC", the IO-APIC behind interrupt remapping.
  const bool i8042_handles_irqs = !interrupts || interrupts->find(kI8042) != std::string::npos;
  const bool io_apic = interrupts && interrupts->find("IO-APIC") != std::string::npos;

  std::vector<Owner> owners;
  if (!options.ports.empty()) owners = PortOwners(root, entries, options.ports, i8042_handles_irqs);
  for (Owner& owner : FunctionOwners(root, options.functions)) owners.push_back(std::move(owner));

  constexpr const char* kI8042OnApic =
      "the kernel takes interrupts through an IO-APIC, so masking the 8259 does not stop its "
      "keyboard interrupt handler from reading port 0x60 during the flash";
  std::vector<std::string> refused;
  bool i8042_refused = false;
  for (const Owner& owner : owners) {
    const bool allowed = std::find(options.allowed_drivers.begin(), options.allowed_drivers.end(),
                                   owner.driver) != options.allowed_drivers.end();
    if (!allowed) {
      refused.push_back(owner.driver + " (" + owner.what + "): " + owner.remedy + ", or give " +
                        options.drivers_option + " " + owner.driver);
      i8042_refused = i8042_refused || owner.driver == kI8042;
      continue;
    }
    verdict.acknowledged_drivers.push_back(owner.driver);
    verdict.notes.push_back("going ahead with the " + owner.driver + " driver on " + owner.what +
                            ", as acknowledged (" + options.drivers_option + " " + owner.driver +
                            ")" +
                            (owner.driver == kI8042 && io_apic ? std::string("; ") + kI8042OnApic
                                                               : std::string()));
  }
  if (refused.empty()) return std::nullopt;
  std::string cause = "kernel drivers own what this run touches: " + Join(refused, "; ") + ".";
  if (i8042_refused && io_apic) {
    std::string sentence = kI8042OnApic;
    sentence.front() = 'T';
    cause += " " + sentence + ".";
  }
  return cause;
}

// Supplies from outside the machine: the adapter's, and a USB port's (UCSI and USB PD
// ports show as USB, with their kind in usb_type; older kernels gave each kind a type).
bool IsExternalSupply(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"Mains",      "USB",     "USB_C",
                                                "USB_PD",     "USB_PD_DRP", "USB_DCP",
                                                "USB_CDP",    "USB_ACA"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

Refusal PowerRefusal(const HardwareRoot& root, const HardwareGateOptions& options,
                     std::vector<std::string>& notes) {
  bool any_supply = false, external_online = false, battery = false;
  for (const std::string& name : root.Entries(kPowerSupplyDir)) {
    const std::string dir = std::string(kPowerSupplyDir) + "/" + name + "/";
    const std::optional<std::string> type_text = root.ReadText(dir + "type");
    if (!type_text) continue;
    const std::string type = Trim(*type_text);
    const std::optional<std::string> scope = root.ReadText(dir + "scope");
    // A wireless mouse's or keyboard's battery: the device's own, not the machine's.
    if (type == "Battery" && scope && Trim(*scope) == "Device") continue;
    any_supply = true;
    if (IsExternalSupply(type)) {
      const std::optional<std::string> online = root.ReadText(dir + "online");
      external_online = external_online || (online && Trim(*online) == "1");
    } else if (type == "Battery") {
      // A battery bay can be empty; a battery that says nothing of it counts as there.
      const std::optional<std::string> present = root.ReadText(dir + "present");
      battery = battery || !present || Trim(*present) != "0";
    }
  }
  if (!any_supply) {
    const std::optional<unsigned> chassis = DmiChassisType(root);
    const std::optional<std::string> portable =
        chassis ? PortableChassisName(*chassis) : std::nullopt;
    const std::string nothing = "no power-supply information (no supply of the machine's own in " +
                                root.Path(kPowerSupplyDir) + ")";
    if (!portable) {
      notes.push_back(nothing + " on a machine of " +
                      (chassis ? "DMI chassis type " + std::to_string(*chassis)
                               : std::string("unknown DMI chassis type")) +
                      ": a desktop or a virtual machine; going ahead as on mains power");
      return std::nullopt;
    }
    const std::string machine =
        "a portable machine (DMI chassis type " + std::to_string(*chassis) + ", " + *portable + ")";
    if (options.mains_connected) {
      notes.push_back(nothing + " on " + machine + "; going ahead on mains power, as stated (" +
                      options.mains_option + ")");
      return std::nullopt;
    }
    return "this is " + machine + " and it gives " + nothing +
           ", so a battery run cannot be told from one on mains (a flash that an empty battery "
           "cuts off leaves the EC without firmware): connect mains power and give " +
           options.mains_option;
  }
  if (external_online || !battery) return std::nullopt;
  if (options.battery_allowed) {
    notes.push_back("running on battery power, as allowed");
    return std::nullopt;
  }
  return "the notebook runs on its battery: plug in the AC adapter (a flash that an empty "
         "battery cuts off leaves the EC without firmware and the notebook dead), or give " +
         options.battery_option + " to go ahead anyway";
}

}  // namespace

HardwareGateVerdict CheckHardwareGates(const HardwareRoot& root,
                                       const HardwareGateOptions& options) {
  HardwareGateVerdict verdict;
  std::vector<IoportsEntry> entries;
  Refusal refusal = RightsRefusal(root, options);
  if (!refusal) refusal = MachineRefusal(options);
  // Lockdown first: a locked-down kernel refuses the port device to every process, so the
  // device's gate would otherwise speak of an open that failed and hide the cause.
  if (!refusal) refusal = LockdownRefusal(root);
  if (!refusal) refusal = PortDeviceRefusal(root, options);
  if (!refusal) refusal = IoportsRefusal(root, options, entries);
  // The EC driver before the others: its way off (a boot with acpi=off) changes the
  // machine the other gates look at.
  if (!refusal) refusal = AcpiEcRefusal(root, options, entries, verdict);
  if (!refusal) refusal = DriverRefusal(root, options, entries, verdict);
  if (!refusal) refusal = PowerRefusal(root, options, verdict.notes);
  if (refusal) verdict.refusal = std::move(*refusal);
  return verdict;
}

std::optional<std::string> GpeInterruptFile(const HardwareRoot& root, unsigned gpe) {
  for (const char* format : {"gpe%02X", "gpe%02x"}) {  // the kernel's, then any other
    char name[16];
    std::snprintf(name, sizeof name, format, gpe);
    const std::string file = std::string(kGpeDir) + name;
    if (root.Exists(file)) return file;
  }
  return std::nullopt;
}

}  // namespace platform
