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
constexpr const char* kAcpiEc = "ACPI EC";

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

Refusal RightsRefusal(const HardwareRoot& root) {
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
  if (effective_uid == 0 || ((effective_caps >> kCapSysRawioBit) & 1u) != 0) return std::nullopt;
  return "no right to reach I/O ports (effective uid " + std::to_string(effective_uid) +
         ", no CAP_SYS_RAWIO): run it as root, for example with sudo";
}

Refusal MachineRefusal(const HardwareGateOptions& options) {
  if (options.x86_machine) return std::nullopt;
  return std::string(
      "this is no x86 machine: the EC, the keyboard controller and the SPI bridge are reached "
      "through x86 I/O ports; run it on the notebook itself");
}

Refusal PortDeviceRefusal(const HardwareRoot& root) {
  const std::string path = root.Path(kPortDevice);
  if (!root.Exists(kPortDevice))
    return path +
           " is missing: without it the kernel gives user space no I/O ports; boot a "
           "kernel built with CONFIG_DEVPORT";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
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
  if (driver == kAcpiEc) return "it cannot be unloaded (boot with acpi=off only at your own risk)";
  return "unload or unbind that driver";
}

// The drivers that own the ports of ranges: for each port the innermost entry of
// proc/ioports that holds it (the EC driver's "EC data" inside the ACPI device's own
// reservation), leaving out reservations without a driver.
std::vector<Owner> PortOwners(const HardwareRoot& root, const std::vector<IoportsEntry>& entries,
                              const std::vector<PortRange>& ranges, bool i8042_handles_irqs) {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> found;
  std::vector<uint32_t> ports;
  for (const PortRange& range : ranges)
    for (uint32_t port = range.first; port <= range.last; ++port) ports.push_back(port);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  for (uint32_t port : ports) {
    const IoportsEntry* innermost = nullptr;
    for (const IoportsEntry& entry : entries)
      if (entry.first <= port && port <= entry.last &&
          (innermost == nullptr || entry.depth > innermost->depth))
        innermost = &entry;
    if (innermost == nullptr || IsReservation(innermost->name)) continue;
    std::string driver = innermost->name;
    if (driver == "keyboard") {
      // The x86 setup code reserves 0x60 and 0x64 under this name whether a driver uses
      // them or not; the i8042 driver uses them while its interrupt handlers are installed.
      if (!i8042_handles_irqs) continue;
      driver = kI8042;
    } else if (driver == "EC data" || driver == "EC cmd") {
      driver = kAcpiEc;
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

Refusal DriverRefusal(const HardwareRoot& root, const HardwareGateOptions& options,
                      HardwareGateVerdict& verdict) {
  if (options.ports.empty() && options.functions.empty()) return std::nullopt;
  const std::optional<std::string> interrupts = root.ReadText(kInterruptsFile);
  // proc/interrupts names each line's handlers; the i8042 driver's are "i8042" on the
  // keyboard and mouse lines. Unreadable: assume the driver is there.
  const bool i8042_handles_irqs = !interrupts || interrupts->find(kI8042) != std::string::npos;
  const bool io_apic = interrupts && interrupts->find("IO-APIC") != std::string::npos;

  std::string unknown;
  std::vector<Owner> owners;
  if (!options.ports.empty()) {
    const std::optional<std::string> ioports = root.ReadText(kIoportsFile);
    const std::vector<IoportsEntry> entries =
        ioports ? ParseIoports(*ioports) : std::vector<IoportsEntry>();
    // The kernel shows every range as 0000-0000 to a process without CAP_SYS_ADMIN.
    const bool hidden =
        !entries.empty() && std::all_of(entries.begin(), entries.end(),
                                        [](const IoportsEntry& entry) { return entry.last == 0; });
    if (!ioports)
      unknown = root.Path(kIoportsFile) + " cannot be read";
    else if (hidden)
      unknown =
          "the kernel hides the port ranges in " + root.Path(kIoportsFile) + " from this process";
    else
      owners = PortOwners(root, entries, options.ports, i8042_handles_irqs);
  }
  for (Owner& owner : FunctionOwners(root, options.functions)) owners.push_back(std::move(owner));
  if (owners.empty() && unknown.empty()) return std::nullopt;

  std::string cause;
  if (!unknown.empty())
    cause = "cannot tell which kernel drivers own the ports this run touches: " + unknown +
            " (run it as root)";
  if (!owners.empty()) {
    std::vector<std::string> parts;
    for (const Owner& owner : owners)
      parts.push_back(owner.driver + " (" + owner.what + "): " + owner.remedy);
    if (!cause.empty()) cause += "; ";
    cause += "kernel drivers own what this run touches: " + Join(parts, "; ");
  }
  cause += '.';
  const bool i8042_owns = std::any_of(owners.begin(), owners.end(),
                                      [](const Owner& owner) { return owner.driver == kI8042; });
  if (i8042_owns && io_apic)
    cause +=
        " The kernel takes interrupts through an IO-APIC, so masking the 8259 does not stop "
        "its keyboard interrupt handler from reading port 0x60 during the flash.";
  if (options.drivers_acknowledged) {
    verdict.notes.push_back("going ahead as acknowledged: " + cause);
    for (const Owner& owner : owners) verdict.acknowledged_drivers.push_back(owner.driver);
    return std::nullopt;
  }
  return cause + " Free them, or give " + options.drivers_option + " to go ahead anyway.";
}

Refusal PowerRefusal(const HardwareRoot& root, const HardwareGateOptions& options,
                     std::vector<std::string>& notes) {
  bool any_supply = false, mains_online = false, battery = false;
  for (const std::string& name : root.Entries(kPowerSupplyDir)) {
    const std::string dir = std::string(kPowerSupplyDir) + "/" + name + "/";
    const std::optional<std::string> type = root.ReadText(dir + "type");
    if (!type) continue;
    any_supply = true;
    if (Trim(*type) == "Mains") {
      const std::optional<std::string> online = root.ReadText(dir + "online");
      mains_online = mains_online || (online && Trim(*online) == "1");
    } else if (Trim(*type) == "Battery") {
      // A battery bay can be empty; a battery that says nothing of it counts as there.
      const std::optional<std::string> present = root.ReadText(dir + "present");
      battery = battery || !present || Trim(*present) != "0";
    }
  }
  if (!any_supply) {
    notes.push_back("no power-supply information (nothing in " + root.Path(kPowerSupplyDir) +
                    ": a desktop or a virtual machine); going ahead as on mains power");
    return std::nullopt;
  }
  if (mains_online || !battery) return std::nullopt;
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
  Refusal refusal = RightsRefusal(root);
  if (!refusal) refusal = MachineRefusal(options);
  // Lockdown first: a locked-down kernel refuses the port device to every process, so the
  // device's gate would otherwise speak of an open that failed and hide the cause.
  if (!refusal) refusal = LockdownRefusal(root);
  if (!refusal) refusal = PortDeviceRefusal(root);
  if (!refusal) refusal = DriverRefusal(root, options, verdict);
  if (!refusal) refusal = PowerRefusal(root, options, verdict.notes);
  if (refusal) verdict.refusal = std::move(*refusal);
  return verdict;
}

}  // namespace platform
