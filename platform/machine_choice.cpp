/*
 * Turns the environment and the command line into the settings a run starts from: which notebook
 * directory to use, and which options apply to the real machine. Environment variables are read
 * through the caller's lookup, and the accounts file is consulted only when no other source names
 * a directory. Hardware options are parsed one argument at a time into a HardwareChoice, which can
 * then be checked for consistency or turned back into arguments for the child. Nothing here opens
 * a notebook or touches a port.
 */
#include "platform/machine_choice.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

bool Set(const char* value) { return value != nullptr && value[0] != '\0'; }

std::string HomeDir(const EnvLookup& env) {
  if (const char* home = env("HOME"); Set(home)) return home;
  // A login without HOME (a service, a stripped environment): the account's own entry.
  return AccountHomeDir(kPasswdFile, getuid());
}

}  // namespace

std::string AccountHomeDir(const char* passwd_file, uid_t uid) {
  std::FILE* file = std::fopen(passwd_file, "re");
  if (file == nullptr) return {};
  std::string home;
  // fgetpwent parses the file itself, line by line, skipping lines that are no entry; it
  // asks no name service (which a wholly static program could not load).
  while (const passwd* entry = fgetpwent(file)) {
    if (entry->pw_uid != uid) continue;
    // The string is copied because entry points to storage that fgetpwent reuses. The search ends
    // at the first entry for uid even if its directory is empty, so a later duplicate is not
    // consulted.
    if (Set(entry->pw_dir)) home = entry->pw_dir;
    break;
  }
  std::fclose(file);
  return home;
}

EnvLookup ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string DefaultNotebookDir(const EnvLookup& env) {
  // A relative XDG_STATE_HOME such as "state" is passed over, and the home directory is used
  // instead.
  if (const char* state = env("XDG_STATE_HOME"); Set(state) && state[0] == '/')
    return std::string(state) + "/kestravo/notebook";
  std::string home = HomeDir(env);
  if (home.empty()) return {};
  return home + "/.local/state/kestravo/notebook";
}

bool ChooseMachine(const std::optional<std::string>& option_dir, const EnvLookup& env,
                   MachineChoice& choice, std::string* error) {
  // Resets the hardware part and the backend too, so whatever the caller stored in choice before
  // this call is lost.
  choice = MachineChoice{};
  if (const char* lock = env(kLockVariable); Set(lock)) {
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(lock, &end, 10);
    // Only a whole number above 2 counts, which keeps the standard streams out: "7" gives 7, while
    // "2", "7x" or an overflowing number leaves -1 without an error.
    if (errno == 0 && *end == '\0' && fd > STDERR_FILENO && fd <= INT_MAX)
      choice.inherited_lock_fd = static_cast<int>(fd);
  }
  if (option_dir && !option_dir->empty()) {
    choice.notebook_dir = *option_dir;
    return true;
  }
  if (const char* named = env(kMachineVariable); Set(named)) {
    choice.notebook_dir = named;
    return true;
  }
  choice.notebook_dir = DefaultNotebookDir(env);
  choice.default_notebook = true;
  if (choice.notebook_dir.empty()) {
    if (error)
      *error = "no notebook named (KESTRAVO_MACHINE or --machine) and no home directory "
               "for the default one";
    return false;
  }
  return true;
}

bool ParseHardwareOption(int argc, const char* const argv[], int& index, HardwareChoice& choice,
                         std::string& error) {
  const char* arg = argv[index];
  // Accepts both --name=value and --name value. The second form advances index past the value, so
  // the caller's loop goes on behind it.
  auto value = [&](const char* name, std::string& out) {
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) == 0 && arg[length] == '=') {
      out = arg + length + 1;
    } else if (index + 1 < argc) {
      out = argv[++index];
    } else {
      error = std::string("option ") + name + " needs a value";
      return;
    }
    if (out.empty()) error = std::string("option ") + name + " needs a value";
  };
  // The character after the name must be the end or '=', so a longer option that merely begins
  // with this name does not match.
  auto is = [arg](const char* name) {
    const size_t length = std::strlen(name);
    return std::strncmp(arg, name, length) == 0 && (arg[length] == '\0' || arg[length] == '=');
  };
  if (std::strcmp(arg, "--hardware") == 0) {
    choice.enabled = true;
  } else if (std::strcmp(arg, "--ignore-drivers") == 0) {
    // It once silenced every driver check at once, in the child too.
    error =
        "option --ignore-drivers is retired: name each driver the refusal names with "
        "--allow-driver NAME, or give --share-acpi-ec for the kernel's ACPI EC driver";
  } else if (is("--allow-driver")) {
    std::string name;
    value("--allow-driver", name);
    if (error.empty()) choice.allowed_drivers.push_back(name);
  } else if (std::strcmp(arg, "--share-acpi-ec") == 0) {
    choice.share_acpi_ec = true;
  } else if (is("--ec-gpe")) {
    std::string text;
    value("--ec-gpe", text);
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the prefix into account: "0x16" and "22" both give 22.
    const unsigned long gpe = error.empty() ? std::strtoul(text.c_str(), &end, 0) : 0;
    if (error.empty() && (errno != 0 || end == text.c_str() || *end != '\0' || gpe > 0xFF ||
                          text[0] == '-'))
      error = "option --ec-gpe needs a GPE number from 0 to 0xFF, as in --ec-gpe 0x16";
    if (error.empty()) choice.ec_gpe = static_cast<unsigned>(gpe);
  } else if (std::strcmp(arg, "--allow-battery") == 0) {
    choice.allow_battery = true;
  } else if (std::strcmp(arg, "--mains-connected") == 0) {
    choice.mains_connected = true;
  } else if (is("--bus6-function")) {
    std::string text;
    value("--bus6-function", text);
    unsigned vendor = 0, device = 0;
    int used = 0;
    // The length and %n together force four digits on each side: "808:12345" has nine characters,
    // but scanning stops after eight. The character check refuses the signs and spaces that %x
    // would accept.
    if (error.empty() &&
        (text.size() != 9 || std::sscanf(text.c_str(), "%4x:%4x%n", &vendor, &device, &used) != 2 ||
         used != 9 || text.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos))
      error = "option --bus6-function needs a vendor and device ID, as in --bus6-function 8086:1234";
    // 8086:1234 becomes 0x80861234, vendor in the upper half.
    if (error.empty()) choice.bus6_function = vendor << 16 | device;
  } else if (std::strcmp(arg, "--under-parent") == 0) {
    choice.under_parent = true;
  } else if (is("--hardware-root")) {
    value("--hardware-root", choice.root);
  } else if (is("--trace")) {
    std::string file;
    value("--trace", file);
    choice.trace_file = file;
  } else {
    return false;
  }
  // True means only that the option was recognised; the caller must also look at error, which has
  // to be empty on entry.
  return true;
}

std::vector<std::string> ChildHardwareArguments(const HardwareChoice& choice) {
  std::vector<std::string> args = {"--hardware", "--under-parent", "--hardware-root", choice.root};
  // The technician's acknowledgements hold for the child's own gates too, each as named.
  for (const std::string& driver : choice.allowed_drivers) args.insert(args.end(), {"--allow-driver", driver});
  if (choice.allow_battery) args.push_back("--allow-battery");
  if (choice.mains_connected) args.push_back("--mains-connected");
  if (choice.bus6_function) {
    char text[16];
    // Zero padding keeps the nine characters that ParseHardwareOption demands when the child reads
    // this back.
    std::snprintf(text, sizeof text, "%04x:%04x", *choice.bus6_function >> 16,
                  *choice.bus6_function & 0xFFFFu);
    args.insert(args.end(), {"--bus6-function", text});
  }
  return args;
}

bool HardwareOptionsWithoutHardware(const HardwareChoice& choice) {
  // A trace file is not counted, since it is valid without --hardware.
  return !choice.enabled &&
         (!choice.allowed_drivers.empty() || choice.share_acpi_ec || choice.ec_gpe ||
          choice.allow_battery || choice.mains_connected || choice.bus6_function ||
          choice.under_parent || choice.root != "/");
}

bool RunByKestravo(const EnvLookup& env) {
  const char* marker = env(kChildVariable);
  return marker != nullptr && std::strcmp(marker, "1") == 0;
}

}  // namespace platform
