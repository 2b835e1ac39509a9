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
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && Set(entry->pw_dir))
    return entry->pw_dir;
  return {};
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string DefaultNotebookDir(const EnvLookup& env) {
  if (const char* state = env("XDG_STATE_HOME"); Set(state) && state[0] == '/')
    return std::string(state) + "/kestravo/notebook";
  std::string home = HomeDir(env);
  if (home.empty()) return {};
  return home + "/.local/state/kestravo/notebook";
}

bool ChooseMachine(const std::optional<std::string>& option_dir, const EnvLookup& env,
                   MachineChoice& choice, std::string* error) {
  choice = MachineChoice{};
  if (const char* lock = env(kLockVariable); Set(lock)) {
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(lock, &end, 10);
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

KestravoCommandLine ParseKestravoCommandLine(int argc, const char* const argv[]) {
  KestravoCommandLine line;
  line.program_args.push_back(argc > 0 ? argv[0] : "kestravo");
  int index = 1;
  for (; index < argc; ++index) {
    const char* arg = argv[index];
    if (std::strcmp(arg, "--") == 0) {
      ++index;
      break;
    }
    if (std::strcmp(arg, "--fast") == 0) {
      line.fast = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      line.help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      line.version = true;
    } else if (std::strcmp(arg, "--info") == 0) {
      line.info = true;
    } else if (std::strcmp(arg, "--verify") == 0) {
      line.verify = true;
    } else if (std::strcmp(arg, "--report") == 0) {
      if (index + 1 >= argc || argv[index + 1][0] == '\0') {
        line.error = "option --report needs a file";
        break;
      }
      line.report_file = argv[++index];
    } else if (std::strcmp(arg, "--backup") == 0 || std::strcmp(arg, "--read") == 0) {
      if (index + 1 >= argc || argv[index + 1][0] == '\0') {
        line.error = std::string("option ") + arg + " needs a file";
        break;
      }
      (arg[2] == 'b' ? line.backup_file : line.read_file) = argv[++index];
    } else if (std::strcmp(arg, "--yes") == 0 || std::strcmp(arg, "--no") == 0) {
      if (line.answer && *line.answer != (arg[2] == 'y')) {
        line.error = "options --yes and --no exclude each other";
        break;
      }
      line.answer = arg[2] == 'y';
    } else if (ParseHardwareOption(argc, argv, index, line.hardware, line.error)) {
      if (!line.error.empty()) break;
    } else if (std::strcmp(arg, "--probe") == 0) {
      line.probe = true;
    } else if (std::strcmp(arg, "--json") == 0) {
      line.json = true;
    } else if (std::strcmp(arg, "--machine") == 0) {
      if (index + 1 >= argc) {
        line.error = "option --machine needs a notebook directory";
        break;
      }
      line.machine_dir = argv[++index];
    } else if (std::strncmp(arg, "--machine=", 10) == 0) {
      line.machine_dir = arg + 10;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      // A file whose name begins with '-' comes after "--".
      line.error = std::string("unknown option ") + arg;
      break;
    } else {
      break;  // the file argument: options end here
    }
  }
  for (; index < argc; ++index) {
    // kestravo --info romfile --json: the report's form may follow the file.
    if (line.info && line.ProgramArgc() == 2 && std::strcmp(argv[index], "--json") == 0) {
      line.json = true;
      continue;
    }
    line.program_args.push_back(argv[index]);
  }
  if (line.machine_dir && line.machine_dir->empty())
    line.error = "option --machine needs a notebook directory";
  if (line.json && !line.probe && !line.info && line.error.empty())
    line.error = "option --json goes with --probe or --info";
  if (line.verify && (line.read_file || line.probe || line.info) && line.error.empty())
    line.error = "option --verify goes without --read, --probe or --info";
  if (line.verify && line.ProgramArgc() < 2 && line.error.empty())
    line.error = "option --verify needs a romfile";
  if (line.verify && line.backup_file && line.error.empty())
    line.error = "option --backup goes with a flash, not with --verify";
  const bool runs = !line.probe && !line.info && (line.ProgramArgc() > 1 || line.read_file);
  if (line.report_file && !runs && line.error.empty())
    line.error = "option --report goes with a romfile to flash, --read or --verify";
  if (line.read_file && (line.probe || line.info || line.ProgramArgc() > 1) && line.error.empty())
    line.error = "option --read goes without a romfile, --probe or --info";
  if (line.backup_file && line.ProgramArgc() < 2 && line.error.empty())
    line.error = "option --backup goes with a romfile to flash";
  if (line.info && line.probe && line.error.empty())
    line.error = "options --info and --probe exclude each other";
  if (line.info && line.ProgramArgc() < 2 && line.error.empty())
    line.error = "option --info needs a romfile";
  if (line.hardware.enabled && line.machine_dir && line.error.empty())
    line.error = "options --hardware and --machine exclude each other";
  if (line.error.empty() && HardwareOptionsWithoutHardware(line.hardware))
    line.error = "the real machine's options go with --hardware";
  return line;
}

bool ParseHardwareOption(int argc, const char* const argv[], int& index, HardwareChoice& choice,
                         std::string& error) {
  const char* arg = argv[index];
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
    if (error.empty() &&
        (text.size() != 9 || std::sscanf(text.c_str(), "%4x:%4x%n", &vendor, &device, &used) != 2 ||
         used != 9 || text.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos))
      error = "option --bus6-function needs a vendor and device ID, as in --bus6-function 8086:1234";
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
    std::snprintf(text, sizeof text, "%04x:%04x", *choice.bus6_function >> 16,
                  *choice.bus6_function & 0xFFFFu);
    args.insert(args.end(), {"--bus6-function", text});
  }
  return args;
}

bool HardwareOptionsWithoutHardware(const HardwareChoice& choice) {
  return !choice.enabled &&
         (!choice.allowed_drivers.empty() || choice.share_acpi_ec || choice.ec_gpe ||
          choice.allow_battery || choice.mains_connected || choice.bus6_function ||
          choice.under_parent || choice.root != "/");
}

PortmuteCommandLine ParsePortmuteCommandLine(int argc, const char* const argv[]) {
  PortmuteCommandLine line;
  for (int index = 1; index < argc && line.error.empty(); ++index) {
    if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0) {
      line.help = true;
      continue;
    }
    if (std::strcmp(argv[index], "--version") == 0) {
      line.version = true;
      continue;
    }
    // A DOS program took no arguments: words are left alone, unknown options are not.
    if (!ParseHardwareOption(argc, argv, index, line.hardware, line.error) && argv[index][0] == '-')
      line.error = std::string("unknown option ") + argv[index];
  }
  if (line.error.empty() && HardwareOptionsWithoutHardware(line.hardware))
    line.error = "the real machine's options go with --hardware";
  return line;
}

bool RunByKestravo(const EnvLookup& env) {
  const char* marker = env(kChildVariable);
  return marker != nullptr && std::strcmp(marker, "1") == 0;
}

}  // namespace platform
