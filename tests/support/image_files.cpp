/*
 * Builds byte images for tests and gives them a place on disk. An image starts as a plain fill
 * that PutText overwrites in place, and TempDirectory then stores it as a file. Both directory
 * classes report trouble as test failures and clean up in their destructors, where errors are
 * ignored.
 */
#include "tests/support/image_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace test_support {

std::vector<uint8_t> FilledImage(size_t size, uint8_t fill) {
  return std::vector<uint8_t>(size, fill);
}

void PutText(std::vector<uint8_t>& image, size_t offset, const std::string& text) {
  // The checked at() throws std::out_of_range when text runs past the end, so the image never
  // grows.
  for (size_t i = 0; i < text.size(); ++i) image.at(offset + i) = static_cast<uint8_t>(text[i]);
}

TempDirectory::TempDirectory() {
  std::string pattern = ::testing::TempDir() + "kestravo_test_XXXXXX";
  // mkdtemp replaces the six X's inside pattern itself, so afterwards pattern is the directory's
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a directory from " << pattern;
    return;
  }
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  // Empty when the constructor could not make a directory.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::WriteFile(const std::string& name,
                                     const std::vector<uint8_t>& bytes) const {
  std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
  return path;
}

WorkingDirectory::WorkingDirectory(const std::string& dir) {
  std::error_code error;
  previous_ = std::filesystem::current_path(error).string();
  std::filesystem::current_path(dir, error);
  if (error) ADD_FAILURE() << "cannot change to " << dir << ": " << error.message();
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ignored;
  if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
}

}  // namespace test_support
