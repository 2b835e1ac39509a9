#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/hardware_root.h"
#include "tests/support/image_files.h"

namespace test_support {

// A system root in a temporary directory, in which a test lays out the files the
// real-machine backend reads (proc/..., sys/..., dev/port) as the kernel would show them.
class FakeSystemRoot {
 public:
  const std::string& Path() const { return temp_.Path(); }
  platform::HardwareRoot Root() const { return platform::HardwareRoot(temp_.Path()); }
  std::string Full(const std::string& relative) const { return temp_.Path() + "/" + relative; }

  void Write(const std::string& relative, const std::string& text) const {
    WriteBytes(relative, std::vector<uint8_t>(text.begin(), text.end()));
  }
  void WriteBytes(const std::string& relative, const std::vector<uint8_t>& bytes) const {
    MakeParent(relative);
    std::ofstream out(Full(relative), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << Full(relative);
  }
  std::vector<uint8_t> ReadBytes(const std::string& relative) const {
    std::ifstream in(Full(relative), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void MakeDir(const std::string& relative) const {
    std::error_code error;
    std::filesystem::create_directories(Full(relative), error);
    if (error) ADD_FAILURE() << "cannot make " << Full(relative) << ": " << error.message();
  }
  void Link(const std::string& relative, const std::string& target) const {
    MakeParent(relative);
    std::error_code error;
    std::filesystem::create_symlink(target, Full(relative), error);
    if (error) ADD_FAILURE() << "cannot link " << Full(relative) << ": " << error.message();
  }
  // A PCI function laid out as sysfs lays it out: its directory under
  // sys/devices/pci0000:00 and sys/bus/pci/devices/NAME a relative link to it; with a driver,
  // the function's driver link into sys/bus/pci/drivers and the driver's link back.
  void PciDevice(const std::string& name, const std::string& driver = "") const {
    const std::string device = "sys/devices/pci0000:00/" + name;
    MakeDir(device);
    Link("sys/bus/pci/devices/" + name, "../../../devices/pci0000:00/" + name);
    if (driver.empty()) return;
    Link(device + "/driver", "../../../bus/pci/drivers/" + driver);
    Link("sys/bus/pci/drivers/" + driver + "/" + name, "../../../../devices/pci0000:00/" + name);
  }
  // Every name beneath the root with what it holds: a file's bytes, a link's target, or
  // only its kind for anything else (a FIFO is never opened); to show that a check left the
  // root as it was.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(Path(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const std::filesystem::path& path = it->path();
      const std::string name = path.lexically_relative(Path()).string();
      const std::filesystem::file_status status = it->symlink_status();
      if (std::filesystem::is_symlink(status)) {
        names[name] = "link to " + std::filesystem::read_symlink(path, error).string();
      } else if (std::filesystem::is_regular_file(status)) {
        const std::vector<uint8_t> bytes = ReadBytes(name);
        names[name] = "file " + std::string(bytes.begin(), bytes.end());
      } else {
        names[name] = "kind " + std::to_string(static_cast<int>(status.type()));
      }
    }
    if (error) ADD_FAILURE() << "cannot list " << Path() << ": " << error.message();
    return names;
  }
  void Remove(const std::string& relative) const {
    std::error_code error;
    std::filesystem::remove_all(Full(relative), error);
  }

 private:
  void MakeParent(const std::string& relative) const {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(Full(relative)).parent_path(), error);
  }

  TempDirectory temp_;
};

// A PCI configuration header as sysfs shows it (256 bytes): vendor, device, class code,
// BAR0; the rest zeros.
inline std::vector<uint8_t> PciHeader(uint16_t vendor, uint16_t device, uint32_t class_code,
                                      uint32_t bar0) {
  std::vector<uint8_t> config(256, 0x00);
  config[0] = static_cast<uint8_t>(vendor);
  config[1] = static_cast<uint8_t>(vendor >> 8);
  config[2] = static_cast<uint8_t>(device);
  config[3] = static_cast<uint8_t>(device >> 8);
  config[9] = static_cast<uint8_t>(class_code);
  config[10] = static_cast<uint8_t>(class_code >> 8);
  config[11] = static_cast<uint8_t>(class_code >> 16);
  for (int i = 0; i < 4; ++i) config[0x10 + i] = static_cast<uint8_t>(bar0 >> (8 * i));
  return config;
}

// q35's LPC bridge, an ICH9 (8086:2918, an ISA bridge), PMBASE 0x400, its decode registers
// (0x80-0x87) as given.
inline std::vector<uint8_t> LpcBridgeHeader(const std::vector<uint8_t>& decode = std::vector<uint8_t>(8, 0)) {
  std::vector<uint8_t> config = PciHeader(0x8086, 0x2918, 0x060100, 0);
  config[0x40] = 0x01;
  config[0x41] = 0x04;
  for (size_t i = 0; i < decode.size() && i < 8; ++i) config[0x80 + i] = decode[i];
  return config;
}

}  // namespace test_support
