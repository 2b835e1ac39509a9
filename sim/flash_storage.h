#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The cells of the notebook's SPI flash part. In a notebook directory they are the raw
// file flash.bin, mapped so that every programmed byte is in the file at once: a run that
// is cut off leaves the file as a real flash would be left.
class FlashStorage {
 public:
  static constexpr uint32_t kSize = 0x10000;  // a 512 Kbit part

  FlashStorage();  // in memory, erased (all 0xFF)
  ~FlashStorage();
  FlashStorage(const FlashStorage&) = delete;
  FlashStorage& operator=(const FlashStorage&) = delete;

  // Maps path; a missing file is created erased when create is set.
  bool MapFile(const std::string& path, bool create, std::string* error);

  uint8_t Read(uint32_t address) const { return data_[address % kSize]; }
  void Write(uint32_t address, uint8_t value) { data_[address % kSize] = value; }
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }

 private:
  void Unmap();

  std::vector<uint8_t> memory_;
  uint8_t* data_ = nullptr;
  void* mapped_ = nullptr;
};

}  // namespace sim
