#include "sim/flash_storage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

FlashStorage::FlashStorage() : memory_(kSize, 0xFF), data_(memory_.data()) {}

FlashStorage::~FlashStorage() { Unmap(); }

void FlashStorage::Unmap() {
  if (mapped_ != nullptr) munmap(mapped_, kSize);
  mapped_ = nullptr;
  data_ = memory_.data();
}

bool FlashStorage::MapFile(const std::string& path, bool create, std::string* error) {
  int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT : 0), 0644);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || (st.st_size != 0 && st.st_size != kSize)) {
    if (error) *error = path + ": not a flash image of 65536 bytes";
    close(fd);
    return false;
  }
  bool fresh = st.st_size == 0;
  if (fresh && ftruncate(fd, kSize) != 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  Unmap();
  mapped_ = p;
  data_ = static_cast<uint8_t*>(p);
  if (fresh) std::memset(data_, 0xFF, kSize);
  return true;
}

}  // namespace sim
