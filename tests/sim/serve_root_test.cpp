// A system root served from a notebook: the files the real-machine backend reads, their
// hardware files live on the notebook's devices. The first tests serve the root in the
// process, without FUSE; the last ones mount it with kestravo-sim serve-root and run the
// real backend's kestravo against the mount, in the test's own temporary directory.

#include "sim/tool/serve_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/notebook.h"
#include "sim/tool/sim_cli.h"
#include "tests/support/image_files.h"
#include "tests/support/text_files.h"

namespace {

using test_support::Lines;
using test_support::ReadText;
using test_support::TempDirectory;

const std::string kDevices = "sys/bus/pci/devices/";

// A notebook served in the process, with a real-time clock the test moves.
struct Served {
  explicit Served(const sim::Profile& profile = sim::Profile{},
                  const std::set<std::string>& failing = {})
      : notebook(profile), root(notebook, failing, [this] { return real_us; }) {}

  std::string Text(const std::string& path) {
    std::string text(8192, '\0');
    const long got = root.Read(path, 0, reinterpret_cast<uint8_t*>(text.data()), text.size());
    EXPECT_GE(got, 0) << path;
    text.resize(static_cast<size_t>(std::max(got, 0L)));
    return text;
  }
  std::vector<uint8_t> Bytes(const std::string& path, uint64_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    const long got = root.Read(path, offset, bytes.data(), size);
    EXPECT_EQ(got, static_cast<long>(size)) << path;
    return bytes;
  }
  void Put(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(root.Write(path, offset, bytes.data(), bytes.size()), static_cast<long>(bytes.size()))
        << path;
  }

  uint64_t real_us = 1'000'000;
  sim::Notebook notebook;
  sim::ServedRoot root;
};

// Each function the notebook has is served with its identity and class from its own
// configuration space, as the backend's checks read them; a function left out is not.
TEST(ServedRoot, EachFunctionOfTheNotebookIsServedWithItsIdentityAndClass) {
  struct Case {
    const char* function;
    const char* absent;  // the --absent name that leaves it out
    uint16_t vendor;
    uint32_t class_code;
  };
  const Case cases[] = {
      {"0000:00:1f.0", "lpc", 0x8086, 0x060100},
      {"0000:00:1a.0", "ehci1", 0x8086, 0x0C0320},
      {"0000:00:1d.0", "ehci2", 0x8086, 0x0C0320},
      {"0000:06:00.0", "bus6", 0x1033, 0x0C0330},
  };
  Served whole;
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.function);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(whole.root.Functions(), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    const std::string dir = kDevices + c.function + "/";
    const std::vector<uint8_t> header = whole.Bytes(dir + "config", 0, 12);
    EXPECT_EQ(header[0] | header[1] << 8, c.vendor);
    EXPECT_EQ(static_cast<uint32_t>(header[9] | header[10] << 8 | header[11] << 16), c.class_code);
    char class_text[16];
    std::snprintf(class_text, sizeof class_text, "0x%06x\n", c.class_code);
    EXPECT_EQ(whole.Text(dir + "class"), class_text);
    // The whole space reads as 256 bytes, and nothing past it.
    EXPECT_EQ(whole.root.Stat(dir + "config")->size, 256u);
    uint8_t past = 0;
    EXPECT_EQ(whole.root.Read(dir + "config", 256, &past, 1), 0);

    sim::Profile without;
    without.absent.insert(c.absent);
    Served missing(without);
    EXPECT_FALSE(missing.root.Stat(dir + "config"));
    EXPECT_EQ(missing.root.Functions().size(), expected.size() - 1);
  }
}

// The EHCI controllers' BARs are listed as the kernel lists them, a window file beside
// each; the functions without BARs list zeros and have none.
TEST(ServedRoot, TheResourceFilesDescribeTheEhciBars) {
  Served s;
  const std::vector<std::string> lines = Lines(s.Text(kDevices + "0000:00:1a.0/resource"));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "0x00000000f7d06000 0x00000000f7d063ff 0x0000000000040200");
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "0x0000000000000000 0x0000000000000000 0x0000000000000000") << i;
  EXPECT_EQ(Lines(s.Text(kDevices + "0000:00:1d.0/resource"))[0],
            "0x00000000f7d07000 0x00000000f7d073ff 0x0000000000040200");
  EXPECT_EQ(s.root.Stat(kDevices + "0000:00:1a.0/resource0")->size, 0x400u);
  EXPECT_FALSE(s.root.Stat(kDevices + "0000:00:1a.0/resource0")->direct_io)
      << "a window is mapped through the page cache";
  EXPECT_FALSE(s.root.Stat(kDevices + "0000:00:1f.0/resource0"));
  EXPECT_EQ(Lines(s.Text(kDevices + "0000:00:1f.0/resource"))[0],
            "0x0000000000000000 0x0000000000000000 0x0000000000000000");
}

// dev/port: each byte of an access is one byte cycle at its port; configuration writes
// reach the function with the width of their aligned pieces, and the configuration address
// a program may have latched is put back.
TEST(ServedRoot, PortAndConfigurationAccessesAreCyclesOnTheNotebooksBus) {
  Served s;
  sim::Bus& bus = s.notebook.RawBus();
  // The interrupt masks of the two PICs, each written at its own port.
  s.Put("dev/port", 0x21, {0xB8});
  s.Put("dev/port", 0xA1, {0x8F});
  EXPECT_EQ(bus.In8(0x21), 0xB8);
  EXPECT_EQ(bus.In8(0xA1), 0x8F);
  EXPECT_EQ(s.Bytes("dev/port", 0x21, 1), std::vector<uint8_t>{0xB8});
  const uint64_t before = bus.Accesses();
  EXPECT_EQ(s.Bytes("dev/port", 0x1234, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}))
      << "nothing decodes these ports";
  EXPECT_EQ(bus.Accesses() - before, 3u) << "three byte cycles";
  uint8_t byte = 0;
  EXPECT_EQ(s.root.Read("dev/port", 0x10000, &byte, 1), 0) << "past the port space";

  bus.Out32(0xCF8, 0x8000F8C0u);  // a latched address the served accesses must not lose
  const std::string lpc = kDevices + "0000:00:1f.0/config";
  const std::vector<uint8_t> mask = s.Bytes(lpc, 0x86, 2);
  s.Put(lpc, 0x84, {0x21, 0x33});  // the 16-bit decode range base; its mask at 0x86 untouched
  EXPECT_EQ(s.Bytes(lpc, 0x84, 4), (std::vector<uint8_t>{0x21, 0x33, mask[0], mask[1]}));
  EXPECT_EQ(s.notebook.Pci().ConfigAddress(), 0x8000F8C0u);
  bus.Out32(0xCF8, 0x8000F884u);
  EXPECT_EQ(bus.In32(0xCFC) & 0xFFFFu, 0x3321u) << "the write reached the LPC bridge";
}

// The notebook's clock follows the real time elapsed since serving began, so device timers
// run in real time; a clock already ahead is not set back.
TEST(ServedRoot, TheNotebooksClockFollowsRealTimeBeforeEachCycle) {
  Served s;
  const uint64_t start = s.notebook.Clock().NowUs();
  s.real_us += 250'000;
  (void)s.Bytes("dev/port", 0x80, 1);
  EXPECT_GE(s.notebook.Clock().NowUs(), start + 250'000);
  EXPECT_LE(s.notebook.Clock().NowUs(), start + 250'002);
  s.notebook.Clock().Advance(1'000'000);  // ahead of real time
  const uint64_t ahead = s.notebook.Clock().NowUs();
  (void)s.Bytes("dev/port", 0x80, 2);
  EXPECT_EQ(s.notebook.Clock().NowUs(), ahead + 2) << "two cycles of a microsecond each";
}

// A mapped window comes back as its page: only the bytes the program changed are written
// to the controller, so a write-one-to-clear bit elsewhere is not cleared by the write-back.
TEST(ServedRoot, AWindowsWriteBackWritesOnlyTheBytesThatChanged) {
  TempDirectory dir;
  sim::Profile profile;
  profile.trace = true;
  std::string error;
  {
    auto made = sim::Notebook::Create(dir.Path() + "/nb", profile, false, &error);
    ASSERT_TRUE(made) << error;
  }
  auto notebook = sim::Notebook::Open(dir.Path() + "/nb", true, &error);
  ASSERT_TRUE(notebook) << error;
  uint64_t real_us = 0;
  sim::ServedRoot root(*notebook, {}, [&] { return real_us; });
  const std::string window = kDevices + "0000:00:1a.0/resource0";
  root.Opened(window);
  std::vector<uint8_t> page(0x400);
  ASSERT_EQ(root.Read(window, 0, page.data(), page.size()), 0x400);
  const uint8_t portsc = page[0x64];
  ASSERT_NE(portsc & 0x04, 0) << "port 1 enabled at power-on";
  page[0x64] = static_cast<uint8_t>(portsc & ~0x04);
  ASSERT_EQ(root.Write(window, 0, page.data(), page.size()), 0x400);
  EXPECT_EQ(notebook->RawBus().Read8(0xF7D06064u) & 0x04, 0) << "port 1 disabled";
  ASSERT_TRUE(notebook->Save(&error)) << error;
  std::vector<std::string> writes;
  for (const std::string& line : Lines(ReadText(dir.Path() + "/nb/trace.log")))
    if (line.find(" mw8 ") != std::string::npos) writes.push_back(line.substr(line.find(" mw8 ")));
  char expected[32];
  std::snprintf(expected, sizeof expected, " mw8 f7d06064 %02x", portsc & ~0x04);
  EXPECT_EQ(writes, std::vector<std::string>{expected});
}

// Every gate file says the machine passes, unless that gate is asked to fail.
TEST(ServedRoot, TheGateFilesPassEveryGateUnlessOneIsMadeToFail) {
  Served pass;
  EXPECT_NE(pass.Text("proc/self/status").find("Uid:\t0\t"), std::string::npos);
  EXPECT_NE(pass.Text("proc/self/status").find("CapEff:\t000001ffffffffff"), std::string::npos);
  EXPECT_EQ(pass.Text("sys/kernel/security/lockdown"), "[none] integrity confidentiality\n");
  EXPECT_EQ(pass.Text("sys/class/power_supply/AC/type"), "Mains\n");
  EXPECT_EQ(pass.Text("sys/class/power_supply/AC/online"), "1\n");
  EXPECT_EQ(pass.Text("proc/interrupts").find("i8042"), std::string::npos);
  EXPECT_EQ(pass.Text("proc/ioports").find("EC "), std::string::npos);
  EXPECT_EQ(pass.Text("sys/class/dmi/id/chassis_type"), "10\n");
  struct Case {
    const char* gate;
    const char* file;
    const char* holds;
  };
  const Case cases[] = {
      {"rights", "proc/self/status", "CapEff:\t0000000000000000"},
      {"lockdown", "sys/kernel/security/lockdown", "[integrity]"},
      {"battery", "sys/class/power_supply/BAT0/type", "Battery"},
      {"i8042", "proc/interrupts", "i8042"},
      {"acpi-ec", "proc/ioports", "0066-0066 : EC cmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate);
    Served fail(sim::Profile{}, {c.gate});
    EXPECT_NE(fail.Text(c.file).find(c.holds), std::string::npos) << fail.Text(c.file);
  }
  EXPECT_EQ(Served(sim::Profile{}, {"battery"}).Text("sys/class/power_supply/AC/online"), "0\n");
}

// A mount point that is not an empty directory is refused with one line, before the
// notebook is looked at.
TEST(ServeRootCommand, AMountPointThatIsNotAnEmptyDirectoryIsRefused) {
  TempDirectory dir;
  std::filesystem::create_directories(dir.Path() + "/full");
  dir.WriteFile("full/x", {1});
  dir.WriteFile("file", {1});
  for (const std::string& mount : {dir.Path() + "/full", dir.Path() + "/file", dir.Path() + "/none"}) {
    SCOPED_TRACE(mount);
    std::ostringstream out, err;
    EXPECT_EQ(sim::RunSimCli({"serve-root", dir.Path() + "/nb", mount}, out, err),
              sim::kSimCliFailed);
    EXPECT_EQ(err.str(), "kestravo-sim: " + mount + ": not an empty directory\n");
  }
  std::ostringstream out, err;
  EXPECT_EQ(sim::RunSimCli({"serve-root", dir.Path() + "/nb", dir.Path() + "/none", "--fail", "fans"},
                           out, err),
            sim::kSimCliBadUsage);
}

// ---- the root mounted with FUSE ----

const std::string kBin = KESTRAVO_BIN_DIR;

// Why the root cannot be mounted here, or "" when it can.
std::string FuseMissing() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened: " + std::string(std::strerror(errno));
  ::close(fd);
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/fusermount3").c_str(), X_OK) == 0) return "";
  return "fusermount3 is missing";
}

// Runs a command line, its output into the test's file out; returns its exit status.
int RunCommand(const std::string& command, const std::string& out) {
  const int status = std::system((command + " >" + out + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kestravo-sim serve-root running for the object's life: started, waited for until it says
// the root is mounted, and on every way out unmounted and waited for.
class ServingRoot {
 public:
  ServingRoot(const std::string& notebook, const std::string& mount,
              const std::vector<std::string>& options = {})
      : mount_(mount), log_(mount + ".log") {
    std::filesystem::create_directories(mount);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    std::vector<std::string> words = {kBin + "/kestravo-sim", "serve-root", notebook, mount};
    words.insert(words.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 1);
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, 2);
      ::close(pipe_fds[0]);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    serving_ = line.find("serving") != std::string::npos;
  }
  ~ServingRoot() { (void)Stop(false); }
  ServingRoot(const ServingRoot&) = delete;
  ServingRoot& operator=(const ServingRoot&) = delete;

  bool Serving() const { return serving_; }
  std::string Log() const { return ReadText(log_); }

  // Unmounts (or, by_signal, sends SIGTERM) and waits for the server; its exit status.
  int Stop(bool by_signal) {
    if (pid_ <= 0) return exit_status_;
    if (by_signal) {
      ::kill(pid_, SIGTERM);
    } else if (RunCommand("fusermount3 -u " + mount_, mount_ + ".unmount") != 0) {
      ::kill(pid_, SIGTERM);  // not mounted after all: the server is told to stop
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A server that died leaves its mount behind; it goes too.
    if (Mounted()) (void)RunCommand("fusermount3 -u -z " + mount_, mount_ + ".unmount");
    return exit_status_;
  }

  bool Mounted() const {
    struct stat mount_info {}, parent_info {};
    if (::stat(mount_.c_str(), &mount_info) != 0) return true;  // a dead server's mount
    if (::stat((mount_ + "/..").c_str(), &parent_info) != 0) return true;
    return mount_info.st_dev != parent_info.st_dev;
  }

 private:
  std::string mount_;
  std::string log_;
  pid_t pid_ = -1;
  bool serving_ = false;
  int exit_status_ = -1;
};

class ServeRootMounted : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = FuseMissing();
    if (!missing.empty()) GTEST_SKIP() << "no FUSE here: " << missing;
    if (::access((kBin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  void MakeNotebook(const std::string& preset) {
    ASSERT_EQ(RunCommand(kBin + "/kestravo-sim new " + Path("nb") + " --flash " + preset, Path("new.out")), 0)
        << ReadText(Path("new.out"));
  }

  TempDirectory dir_;  // made first, removed last: after every mount in it is gone
};

TEST_F(ServeRootMounted, TheRealBackendProbesTheNotebookThroughTheMountedRoot) {
  MakeNotebook("sst");
  ServingRoot served(Path("nb"), Path("mnt"));
  ASSERT_TRUE(served.Serving()) << served.Log();
  EXPECT_EQ(RunCommand(kBin + "/kestravo --hardware --hardware-root " + Path("mnt") + " --probe",
                Path("probe.out")),
            0)
      << ReadText(Path("probe.out"));
  const std::string report = ReadText(Path("probe.out"));
  EXPECT_NE(report.find("project: KV630"), std::string::npos) << report;
  EXPECT_NE(report.find("answered: yes"), std::string::npos) << report;
  EXPECT_EQ(served.Stop(/*by_signal=*/true), 0) << served.Log();
  EXPECT_FALSE(served.Mounted());
}

TEST_F(ServeRootMounted, AGateMadeToFailRefusesTheRealBackend) {
  MakeNotebook("sst");
  const std::pair<const char*, const char*> cases[] = {
      {"rights", "root"},   {"lockdown", "lockdown"}, {"battery", "--allow-battery"},
      {"i8042", "i8042"},   {"acpi-ec", "EC"}};
  for (const auto& [gate, named] : cases) {
    SCOPED_TRACE(gate);
    ServingRoot served(Path("nb"), Path(std::string("mnt-") + gate), {"--fail", gate});
    ASSERT_TRUE(served.Serving()) << served.Log();
    const std::string out = Path(std::string("probe-") + gate + ".out");
    EXPECT_EQ(RunCommand(kBin + "/kestravo --hardware --hardware-root " + Path(std::string("mnt-") + gate) +
                      " --probe",
                  out),
              3);
    const std::string refusal = ReadText(out);
    EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 1) << refusal;
    EXPECT_NE(refusal.find(named), std::string::npos) << refusal;
    EXPECT_EQ(served.Stop(false), 0) << served.Log();
  }
}

class ServeRootFlash : public ServeRootMounted, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServeRootFlash, TheRealBackendFlashesTheNotebookThroughTheMountedRoot) {
  MakeNotebook(GetParam());
  ASSERT_EQ(RunCommand(kBin + "/kestravo-sim image " + Path("img.bin"), Path("image.out")), 0);
  {
    ServingRoot served(Path("nb"), Path("mnt"));
    ASSERT_TRUE(served.Serving()) << served.Log();
    // No terminal and no keys: the default notebook takes the sample image without a prompt.
    dir_.WriteFile("no-keys", {});
    const int status = RunCommand("cd " + dir_.Path() + " && " + kBin + "/kestravo --hardware --hardware-root " +
                               Path("mnt") + " img.bin <no-keys",
                           Path("flash.out"));
    const std::string screen = ReadText(Path("flash.out"));
    EXPECT_EQ(status, 0) << screen;
    EXPECT_NE(screen.find("Flash Completely !"), std::string::npos) << screen;
    EXPECT_EQ(served.Stop(false), 0) << served.Log();
  }
  ASSERT_EQ(RunCommand(kBin + "/kestravo-sim flash " + Path("nb") + " " + Path("out.bin"), Path("flash-cmd.out")), 0);
  EXPECT_TRUE(ReadText(Path("out.bin")) == ReadText(Path("img.bin")))
      << "the notebook's flash holds the image";
}

INSTANTIATE_TEST_SUITE_P(Presets, ServeRootFlash, ::testing::Values("sst", "generic"));

// With --pass-through the mount holds dev/port alone: a write to a port that is not the
// notebook's lands in the port file at its offset, the EC's status port is answered by the
// notebook's EC, and the notebook is saved with its chipset as it was found.
TEST_F(ServeRootMounted, APassThroughRootRoutesEachPortToItsOwner) {
  MakeNotebook("sst");
  std::ostringstream before, before_err;
  ASSERT_EQ(sim::RunSimCli({"state", Path("nb")}, before, before_err), sim::kSimCliOk);
  const std::string port_file = dir_.WriteFile("machine-port", std::vector<uint8_t>(0x10000, 0xA5));
  {
    ServingRoot served(Path("nb"), Path("mnt"), {"--pass-through", port_file});
    ASSERT_TRUE(served.Serving()) << served.Log();
    EXPECT_FALSE(std::filesystem::exists(Path("mnt/proc")));
    EXPECT_FALSE(std::filesystem::exists(Path("mnt/sys")));
    const int fd = ::open(Path("mnt/dev/port").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const uint8_t written = 0x5A;
    EXPECT_EQ(::pwrite(fd, &written, 1, 0x80), 1);
    uint8_t status = 0xFF, machine = 0;
    EXPECT_EQ(::pread(fd, &status, 1, 0x66), 1);
    EXPECT_EQ(::pread(fd, &machine, 1, 0x64), 1);
    // The EC's final command as a run's last cycle: nothing polls the EC after it.
    const uint8_t final_command = 0x95;
    EXPECT_EQ(::pwrite(fd, &final_command, 1, 0x66), 1);
    ::close(fd);
    EXPECT_EQ(status, 0x00) << "the EC's status register";
    EXPECT_EQ(machine, 0xA5) << "the machine's 0x64, from the port file";
    EXPECT_EQ(served.Stop(/*by_signal=*/true), 0) << served.Log();
  }
  const std::string ports = ReadText(port_file);
  ASSERT_EQ(ports.size(), 0x10000u);
  EXPECT_EQ(static_cast<uint8_t>(ports[0x80]), 0x5A);
  EXPECT_EQ(static_cast<uint8_t>(ports[0x66]), 0xA5);
  std::ostringstream after, after_err;
  ASSERT_EQ(sim::RunSimCli({"state", Path("nb")}, after, after_err), sim::kSimCliOk);
  const auto state_before = nlohmann::json::parse(before.str());
  const auto state_after = nlohmann::json::parse(after.str());
  EXPECT_EQ(state_after["lpc_bridge"], state_before["lpc_bridge"]);
  EXPECT_EQ(state_after["pm"], state_before["pm"]);
  EXPECT_EQ(state_after["ec"]["shutdown"], true) << "the EC took its final command";
  EXPECT_EQ(state_after["powered_off"], true);
  EXPECT_EQ(static_cast<uint8_t>(ports[0x66]), 0xA5) << "the final command was the EC's alone";
}

}  // namespace
