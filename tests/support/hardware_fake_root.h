#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace test_support
