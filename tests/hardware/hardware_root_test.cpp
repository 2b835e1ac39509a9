// A system root other than "/" stays fake: its files are reached through its own links as
// sysfs lays them out (relative and absolute ones resolve inside it), while nothing
// beneath it reaches outside it (a link to an outside directory, one to the machine's own
// /dev, a ".." above it), and no device node beneath it is ever opened. The backend's own
// opens (the port device, config files, BAR files) go the same way.
#include "platform/hardware_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hardware_pci_config.h"
#include "platform/hardware_phys_mem.h"
#include "platform/hardware_port_device.h"
#include "tests/support/device_node.h"
#include "tests/support/image_files.h"

namespace {

using platform::HardwareRoot;
using test_support::TempDirectory;

// A directory holding the fake root and, beside it, a directory outside the root with
// files that nothing beneath the root may reach.
class Beside {
 public:
  Beside() {
    Write("root/.keep", "");
    Write("outside/port", "outside the root");  // a port device's stand-in
    Write("outside/0000:00:1f.0/config",
          std::string("\x86\x80\x16\x29", 4) + std::string(252, '\0'));
    Write("outside/0000:00:1f.0/resource0", std::string(4096, '\x5A'));
  }
  std::string Root() const { return temp_.Path() + "/root"; }
  std::string Outside() const { return temp_.Path() + "/outside"; }
  HardwareRoot Hardware() const { return HardwareRoot(Root()); }

  void Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = temp_.Path() + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A link beneath the root.
  void Link(const std::string& relative, const std::string& target) const {
    const std::filesystem::path path = Root() + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::error_code error;
    std::filesystem::create_symlink(target, path, error);
    ASSERT_FALSE(error) << path << ": " << error.message();
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(temp_.Path() + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDirectory temp_;
};

// A function laid out as sysfs does: its directory in the device tree, the bus's relative
// link to it, its driver link relative to its own directory.
void LayOutLpcBridge(const Beside& beside) {
  beside.Write("root/sys/devices/pci0000:00/0000:00:1f.0/vendor", "0x8086\n");
  beside.Write("root/sys/devices/pci0000:00/0000:00:1f.0/config",
               std::string("\x86\x80\x18\x29", 4) + std::string(252, '\0'));
  beside.Write("root/sys/bus/pci/drivers/lpc_ich/bind", "");
  beside.Link("sys/bus/pci/devices/0000:00:1f.0", "../../../devices/pci0000:00/0000:00:1f.0");
  beside.Link("sys/devices/pci0000:00/0000:00:1f.0/driver", "../../../bus/pci/drivers/lpc_ich");
}

TEST(HardwareRoot, SysfsLinksResolveInsideTheRoot) {
  Beside beside;
  LayOutLpcBridge(beside);
  // An absolute link resolves as if the root were "/"; the tree it names is only inside
  // the fake root.
  beside.Write("root/kestravo-fake-tree/0000:00:1d.0/vendor", "0x8086\n");
  beside.Link("sys/bus/pci/devices/0000:00:1d.0", "/kestravo-fake-tree/0000:00:1d.0");
  const HardwareRoot root = beside.Hardware();
  EXPECT_FALSE(root.IsMachine());

  EXPECT_EQ(root.ReadText("sys/bus/pci/devices/0000:00:1f.0/vendor"), "0x8086\n");
  EXPECT_EQ(root.ReadText("sys/bus/pci/devices/0000:00:1d.0/vendor"), "0x8086\n");
  EXPECT_EQ(root.LinkName("sys/bus/pci/devices/0000:00:1f.0/driver"), "lpc_ich");
  EXPECT_EQ(root.LinkName("sys/bus/pci/devices/0000:00:1f.0"), "0000:00:1f.0");
  EXPECT_EQ(root.LinkName("sys/bus/pci/devices/0000:00:1f.0/vendor"), std::nullopt);
  EXPECT_EQ(root.Entries("sys/bus/pci/devices/0000:00:1f.0"),
            (std::vector<std::string>{"config", "driver", "vendor"}));
  EXPECT_EQ(root.Entries("sys/bus/pci/devices"),
            (std::vector<std::string>{"0000:00:1d.0", "0000:00:1f.0"}));
  EXPECT_TRUE(root.Exists("sys/bus/pci/devices/0000:00:1f.0/driver/bind"));
  EXPECT_TRUE(root.IsRegularFile("sys/bus/pci/devices/0000:00:1f.0/config"));
  EXPECT_FALSE(root.IsRegularFile("sys/bus/pci/devices/0000:00:1f.0"));
  EXPECT_FALSE(root.Exists("sys/bus/pci/devices/0000:00:1f.0/resource0"));

  const int fd = root.Open("sys/bus/pci/devices/0000:00:1f.0/config", O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  unsigned char id[4] = {};
  EXPECT_EQ(::pread(fd, id, sizeof id, 0), 4);
  EXPECT_EQ(id[2], 0x18);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

TEST(HardwareRoot, NothingBeneathTheRootReachesOutsideIt) {
  struct Case {
    const char* name;
    const char* link;  // beneath the root
    std::string target;  // "{outside}" for the outside directory's path
  };
  const Case cases[] = {
      {"dev, relative, climbing above the root", "dev", "../outside"},
      {"dev, relative, climbing far above the root", "dev", "../../../../../../../outside"},
      {"dev, absolute, to the outside directory", "dev", "{outside}"},
      {"the port device itself, absolute", "dev/port", "{outside}/port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Beside beside;
    std::string target = c.target;
    if (target.starts_with("{outside}")) target = beside.Outside() + target.substr(9);
    beside.Link(c.link, target);
    const HardwareRoot root = beside.Hardware();
    errno = 0;
    EXPECT_LT(root.Open("dev/port", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(root.ReadText("dev/port"), std::nullopt);
    EXPECT_FALSE(root.IsRegularFile("dev/port"));
    EXPECT_TRUE(root.Entries("dev").empty() || c.link == std::string("dev/port"));
    if (c.link == std::string("dev")) {
      EXPECT_FALSE(root.Exists("dev/port"));
    }
    std::string error;
    EXPECT_EQ(platform::PortDeviceIo::Open(root, platform::PortDeviceIo::Locking::kTake, {},
                                           &error),
              nullptr);
    EXPECT_NE(error.find("dev/port cannot be opened"), std::string::npos) << error;
    // ".." never climbs above the root either.
    EXPECT_EQ(root.ReadText("../outside/port"), std::nullopt);
    EXPECT_EQ(root.ReadText("sys/../../outside/port"), std::nullopt);
    EXPECT_TRUE(root.Entries("..") == root.Entries("."));
    EXPECT_EQ(beside.Read("outside/port"), "outside the root");
    // The same file is there to be read by a root that holds it.
    EXPECT_EQ(HardwareRoot(beside.Outside() + "/..").ReadText("outside/port"), "outside the root");
  }
}

// An absolute link resolves inside the fake root: one that names itself
// finds the same link again, and the open fails on the loop rather than leaving the root.
// The link names only a directory of the root; only a path descriptor is asked for.
TEST(HardwareRoot, AnAbsoluteLinkResolvesInsideTheRoot) {
  Beside beside;
  beside.Link("kestravo-devices", "/kestravo-devices");
  const HardwareRoot root = beside.Hardware();
  errno = 0;
  EXPECT_LT(root.Open("kestravo-devices/port", O_PATH), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(root.Exists("kestravo-devices/port"));
  EXPECT_FALSE(root.IsRegularFile("kestravo-devices/port"));
}

// The backend's config and BAR files, laid out inside the root or linked out of it: out of
// it the function's config reads all ones (the function is not there) and its window
// cannot be mapped, and the outside files stay as they were.
TEST(HardwareRoot, ConfigAndBarFilesStayInsideTheRoot) {
  class NoPorts : public PortIo {
   public:
    uint8_t In8(uint16_t) override { return 0xFF; }
    uint16_t In16(uint16_t) override { return 0xFFFF; }
    uint32_t In32(uint16_t) override { return 0xFFFFFFFFu; }
    void Out8(uint16_t, uint8_t) override {}
    void Out16(uint16_t, uint16_t) override {}
    void Out32(uint16_t, uint32_t) override {}
  };
  constexpr const char* kDevice = "sys/devices/pci0000:00/0000:00:1f.0/";
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "the files inside the root" : "the files linked out of the root");
    Beside beside;
    LayOutLpcBridge(beside);
    // BAR 0: a page of memory.
    beside.Write(std::string("root/") + kDevice + "resource",
                 "0x00000000fed1c000 0x00000000fed1cfff 0x0000000000040200\n");
    if (inside) {
      beside.Write(std::string("root/") + kDevice + "resource0", std::string(4096, '\x5A'));
    } else {
      std::filesystem::remove(beside.Root() + "/" + kDevice + "config");
      beside.Link(std::string(kDevice) + "config", beside.Outside() + "/0000:00:1f.0/config");
      beside.Link(std::string(kDevice) + "resource0", "../../../../outside/0000:00:1f.0/resource0");
    }
    const HardwareRoot root = beside.Hardware();

    NoPorts no_ports;
    platform::KernelPciConfigIo config(no_ports, root);
    config.Out32(0xCF8, 0x8000F800u);  // bus 0, device 0x1F, function 0, register 0
    EXPECT_EQ(config.In32(0xCFC), inside ? 0x29188086u : 0xFFFFFFFFu);
    config.Out32(0xCFC, 0x12345678u);

    std::string error;
    const auto windows = platform::PciWindowMem::Open(root, {{0, 0x1F, 0}}, {}, &error);
    if (inside) {
      ASSERT_NE(windows, nullptr) << error;
      EXPECT_EQ(windows->Read8(0xFED1C000u), 0x5A);
    } else {
      EXPECT_EQ(windows, nullptr);
      EXPECT_NE(error.find("cannot be mapped"), std::string::npos) << error;
    }
    EXPECT_EQ(beside.Read("outside/0000:00:1f.0/resource0"), std::string(4096, '\x5A'));
    EXPECT_EQ(beside.Read("outside/0000:00:1f.0/config"),
              std::string("\x86\x80\x16\x29", 4) + std::string(252, '\0'));
  }
}

// Beneath a fake root a device node is never opened, whatever it is: a fake machine's
// devices are plain files.
TEST(HardwareRoot, DeviceNodesBeneathAFakeRootAreNeverOpened) {
  Beside beside;
  std::filesystem::create_directories(beside.Root() + "/proc");
  // A node with the numbers of the null device, made in the test's own directory:
  // harmless, were it ever opened.
  if (test_support::MakeCharacterDevice(beside.Root() + "/proc", "ioports").empty())
    GTEST_SKIP() << "no right to make a device node that opens here";
  const HardwareRoot root = beside.Hardware();
  errno = 0;
  EXPECT_LT(root.Open("proc/ioports", O_RDWR), 0);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(root.ReadText("proc/ioports"), std::nullopt);
  EXPECT_TRUE(root.Exists("proc/ioports"));
  EXPECT_FALSE(root.IsRegularFile("proc/ioports"));
}

// Only names are made here: no file is opened. The names are neutral ones beneath the
// fake root, with leading slashes that the root takes as its own.
TEST(HardwareRoot, PathsNameTheRootsFiles) {
  const test_support::TempDirectory temp;
  const std::string fake = temp.Path() + "/fake";
  const struct {
    std::string dir;
    const char* relative;
    std::string path;
  } cases[] = {{fake, "table/ports", fake + "/table/ports"},
               {fake + "/", "/table/ports", fake + "/table/ports"},
               {fake + "///", "//table/ports", fake + "/table/ports"}};
  for (const auto& c : cases) EXPECT_EQ(HardwareRoot(c.dir).Path(c.relative), c.path) << c.dir;
}

}  // namespace
