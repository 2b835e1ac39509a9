#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A byte that is neither blank memory (0x00) nor erased flash (0xFF), and matches no
// marker.
constexpr uint8_t kImageFill = 0xA5;

// size bytes of kImageFill.
std::vector<uint8_t> FilledImage(size_t size, uint8_t fill = kImageFill);
// Writes text (without its NUL) into image at offset.
void PutText(std::vector<uint8_t>& image, size_t offset, const std::string& text);

// A fresh directory under the test temp directory, removed with everything in it when the
// object goes.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& Path() const { return path_; }
  // Writes bytes to the file name inside the directory and returns its full path.
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
};

// Makes the working directory dir for the object's lifetime, so that tests can name
// files by short relative names as a technician types them.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

}  // namespace test_support
