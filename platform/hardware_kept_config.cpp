/*
 * Saves chosen PCI configuration bytes through the sysfs config files and writes them back at the
 * end. BeforeWrite has to be called ahead of the program's own write: the first one that overlaps
 * a kept range takes a snapshot of the whole range, and each overlapping one records the span it
 * touches. PutBack reads the range again and compares it with the snapshot span by span. Both use
 * one cached descriptor per function, which the destructor closes after a last PutBack.
 */
#include "platform/hardware_kept_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

namespace {

// "00:1f.0", as the messages name a function.
std::string ShortName(const PciFunction& function) { return PciFunctionName(function).substr(5); }

// The little-endian value of bytes[at, at + width), as "0x0000FFFF".
std::string ValueText(const std::vector<uint8_t>& bytes, size_t at, unsigned width) {
  uint32_t value = 0;
  // The lowest address holds the lowest byte: bytes 01 7C with width 2 give 0x01 | 0x7C << 8,
  // printed as "0x7C01".
  for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", static_cast<int>(width * 2), value);
  return text;
}

bool ReadAll(int fd, uint8_t* bytes, size_t length, off_t offset) {
  ssize_t done;
  do {
    // Only an interrupted call is repeated. A short read counts as failure, because the callers
    // compare the whole range.
    done = ::pread(fd, bytes, length, offset);
  } while (done < 0 && errno == EINTR);
  return done == static_cast<ssize_t>(length);
}

bool WriteAll(int fd, const uint8_t* bytes, size_t length, off_t offset) {
  ssize_t done;
  do {
    // The bytes go out in a single call, and a partial write is reported as failure, not
    // continued, since a second call would split the register access.
    done = ::pwrite(fd, bytes, length, offset);
  } while (done < 0 && errno == EINTR);
  return done == static_cast<ssize_t>(length);
}

}  // namespace

KeptConfigState::KeptConfigState(HardwareRoot root, std::vector<KeptConfig> kept, HardwareNotice notice)
    : root_(std::move(root)), notice_(std::move(notice)) {
  // Empty ranges are dropped because BeforeWrite computes the last kept byte as offset + bytes -
  // 1: at offset 0 that would wrap to 0xFFFFFFFF and overlap every write to the function.
  for (const KeptConfig& config : kept)
    if (config.bytes > 0) kept_.push_back({config, std::nullopt, {}});
}

KeptConfigState::~KeptConfigState() {
  // Has to come before the closing loop, as it reads and writes through the cached descriptors.
  PutBack();
  for (const auto& [function, fd] : files_)
    if (fd >= 0) ::close(fd);
}

int KeptConfigState::ConfigFile(const PciFunction& function) {
  const auto known = files_.find(function);
  if (known != files_.end()) return known->second;
  const std::string path = root_.Path(PciFunctionPath(function, "config"));
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A config file that does not exist is passed over without a notice; other failures are told.
  if (fd < 0 && errno != ENOENT && notice_)
    notice_(path + " cannot be opened to keep its registers: " + std::strerror(errno) +
            "; they are not put back at the end");
  // A failed open is cached too, as -1, so it is neither tried nor reported a second time.
  files_.emplace(function, fd);
  return fd;
}

void KeptConfigState::BeforeWrite(const PciFunction& function, uint32_t offset, unsigned width_bytes) {
  // A width of 0 would put last one byte before offset.
  if (put_back_ || width_bytes == 0) return;
  const uint32_t last = offset + width_bytes - 1;
  for (Kept& kept : kept_) {
    if (kept.config.function != function) continue;
    const uint32_t first_kept = kept.config.offset;
    const uint32_t last_kept = first_kept + kept.config.bytes - 1u;
    if (last < first_kept || offset > last_kept) continue;
    // Read once only: after the first write a new read would return the program's values. Unset
    // means not looked at yet, and an empty vector means the read failed.
    if (!kept.found) {
      const int fd = ConfigFile(function);
      std::vector<uint8_t> bytes(kept.config.bytes);
      if (fd >= 0 && ReadAll(fd, bytes.data(), bytes.size(), static_cast<off_t>(first_kept))) {
        kept.found = std::move(bytes);
      } else {
        if (fd >= 0 && notice_)
          notice_("the configuration of " + ShortName(function) + " could not be read before the "
                  "run's first write to it; it is not put back at the end");
        // Looked at once: a register that could not be read is not put back.
        kept.found = std::vector<uint8_t>{};
      }
    }
    // Only the span inside the kept bytes is put back; the program's wider write beyond
    // them is the program's own.
    const uint32_t from = std::max(offset, first_kept);
    // Kept bytes 0x80 to 0x83 and a 4-byte write at 0x7E give from 0x80 and to 0x81, so a span of
    // width 2.
    const uint32_t to = std::min(last, last_kept);
    const Span span{from, to - from + 1};
    if (std::find(kept.written.begin(), kept.written.end(), span) == kept.written.end())
      kept.written.push_back(span);
  }
}

void KeptConfigState::PutBack() {
  if (put_back_) return;
  put_back_ = true;
  for (Kept& kept : kept_) PutBack(kept);
}

void KeptConfigState::PutBack(Kept& kept) {
  // Unset means the program never wrote here, empty means there is nothing to restore from.
  if (!kept.found || kept.found->empty()) return;
  const int fd = ConfigFile(kept.config.function);
  const std::string name = ShortName(kept.config.function);
  std::vector<uint8_t> now(kept.config.bytes);
  if (fd < 0 || !ReadAll(fd, now.data(), now.size(), kept.config.offset)) {
    if (notice_)
      notice_("the configuration of " + name + " could not be read at the end; it is not put back");
    return;
  }
  const std::vector<uint8_t>& found = *kept.found;
  for (const Span& span : kept.written) {
    // With spans of 2 and 4 bytes both at 0x84, the narrow one is skipped and the wide write
    // restores its bytes as well. Spans of equal width that partly overlap are both kept.
    const bool covered = std::any_of(kept.written.begin(), kept.written.end(), [&](const Span& wider) {
      return wider.width > span.width && wider.offset <= span.offset &&
             wider.offset + wider.width >= span.offset + span.width;
    });
    if (covered) continue;
    const size_t at = span.offset - kept.config.offset;
    if (std::equal(found.begin() + static_cast<ptrdiff_t>(at),
                   found.begin() + static_cast<ptrdiff_t>(at + span.width),
                   now.begin() + static_cast<ptrdiff_t>(at)))
      continue;
    const std::string change = ValueText(now, at, span.width) + " -> " + ValueText(found, at, span.width);
    const bool written = WriteAll(fd, found.data() + at, span.width, span.offset);
    if (notice_) {
      char where[48];
      std::snprintf(where, sizeof where, "%s at 0x%02X (%u bits)", name.c_str(), span.offset,
                    span.width * 8);
      notice_(std::string(written ? "put back" : "could not put back") + " the configuration of " +
              where + " as the run found it: " + change);
    }
  }
}

}  // namespace platform
