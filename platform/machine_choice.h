#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Reads one environment variable; nullptr when it is not set. The programs use getenv;
// tests pass their own table.
using EnvLookup = std::function<const char*(const char*)>;
EnvLookup ProcessEnvironment();

// The notebook directory the child inherits, and the marker telling portmute that kestravo
// started it (so that it draws nothing of its own).
constexpr const char* kMachineVariable = "KESTRAVO_MACHINE";
constexpr const char* kChildVariable = "KESTRAVO_CHILD";
// The descriptor of the notebook's lock that kestravo hands its child, which holds the
// notebook through it rather than waiting for its own parent.
constexpr const char* kLockVariable = "KESTRAVO_NOTEBOOK_LOCK";

// What the programs run on. Today that is always a virtual notebook in a directory; a
// backend for the real machine would be a second kind, chosen by an explicit option and
// never by default.
// The real machine, chosen only by --hardware on the command line.
struct HardwareChoice {
  bool enabled = false;
  // The root of the system the backend looks at: / on a machine; tests give a fake one.
  std::string root = "/";
  // --trace FILE: the notebook's trace format, written on the machine too.
  std::optional<std::string> trace_file;
  // --allow-driver NAME (repeatable): the technician acknowledges that the kernel driver
  // NAME owns ports or devices the run touches, as the refusal named it. Only a driver
  // named here passes; there is no blanket acknowledgement.
  std::vector<std::string> allowed_drivers;
  // --share-acpi-ec: the technician acknowledges that the kernel's ACPI EC driver shares
  // the EC's ports with the run; the EC's event GPE is then masked while the run lasts.
  bool share_acpi_ec = false;
  // --ec-gpe N: the EC's event GPE, for a machine whose ACPI tables have no ECDT to read it
  // from (the kernel logs it at boot: "ACPI: EC: GPE=0x..").
  std::optional<unsigned> ec_gpe;
  // --allow-battery: a flash on battery power. --mains-connected: the technician states
  // that mains power is connected, on a portable machine that gives no power-supply
  // information (booted with acpi=off).
  bool allow_battery = false;
  bool mains_connected = false;
  // --bus6-function VVVV:DDDD: the vendor and device ID of the function at 06:00.0 that
  // portmute's register 0xE0 write is meant for; without it, or when another function
  // sits there, the write is not made on the real machine.
  std::optional<uint32_t> bus6_function;
  // The child run by kestravo: its parent holds the port locks and has checked the gates.
  bool under_parent = false;
};

struct MachineChoice {
  enum class Backend { kVirtualNotebook, kHardware };
  Backend backend = Backend::kVirtualNotebook;
  HardwareChoice hardware;
  std::string notebook_dir;
  // The per-user notebook, which is made with the default identity on first use. A
  // notebook named by the environment or by --machine must exist already.
  bool default_notebook = false;
  // The lock descriptor the environment names (-1: none, or not a descriptor number).
  int inherited_lock_fd = -1;
};

// $XDG_STATE_HOME/kestravo/notebook, or ~/.local/state/kestravo/notebook when
// XDG_STATE_HOME is unset, empty or not absolute (as the XDG base directory rules say).
// ~ is HOME, else the home directory of the process's account in kPasswdFile. Empty when
// not even a home directory is known.
std::string DefaultNotebookDir(const EnvLookup& env);

// The accounts file that login reads to set HOME.
constexpr const char* kPasswdFile = "/etc/passwd";
// The home directory of the account uid in the passwd-format file passwd_file (its first
// entry for uid): empty when the file cannot be read, has no entry for uid, or the entry
// names no directory. Read from the file itself rather than through the name service
// switch, so that a wholly static program needs no NSS module at run time: an account
// known only to a network directory has HOME set by its login, and is not looked for.
std::string AccountHomeDir(const char* passwd_file, uid_t uid);

// The --machine option first, then the environment's KESTRAVO_MACHINE, then the default
// notebook. False (and a one-line reason) when none can be named.
bool ChooseMachine(const std::optional<std::string>& option_dir, const EnvLookup& env,
                   MachineChoice& choice, std::string* error);

// One of the real machine's options at argv[index] (--hardware, --hardware-root DIR,
// --trace FILE, --allow-driver NAME, --share-acpi-ec, --ec-gpe N, --allow-battery,
// --mains-connected, --bus6-function VVVV:DDDD, --under-parent), taking its value from the
// next argument when it has one: false when argv[index] is none of them. A missing or
// malformed value is an error, and so is the retired --ignore-drivers.
bool ParseHardwareOption(int argc, const char* const argv[], int& index, HardwareChoice& choice,
                         std::string& error);

// The options that put kestravo's child on the same real machine under its parent's hold
// (a trace file is passed on by the session, on either machine): of the technician's
// acknowledgements only those the user named that concern what the child touches.
// Whether the real machine's options were given without --hardware.
bool HardwareOptionsWithoutHardware(const HardwareChoice& choice);
std::vector<std::string> ChildHardwareArguments(const HardwareChoice& choice);

// True when this process was started by kestravo as its child program.
bool RunByKestravo(const EnvLookup& env);

}  // namespace platform
