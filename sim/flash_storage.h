#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/notebook_files.h"

namespace sim {

// The cells of the notebook's SPI flash part. In a notebook directory they are the raw
// file flash.bin. The cells the part changes reach the file in pages: a page is written
// once kFlushCells changes have gathered, and at Flush (every save of the notebook), so a
// run that is cut off leaves the file as a flash whose power failed a little earlier,
// partly rewritten but never torn inside a cell. The file is written, not mapped: a disk
// that fills up or a file cut short under the run is a failed write the notebook reports
// when it saves, never a fault that kills the program.
class FlashStorage {
 public:
  static constexpr uint32_t kSize = 0x10000;  // a 512 Kbit part
  static constexpr uint32_t kPageSize = 0x1000;
  // Changed cells held back at most before their pages are written: a 4 KB sector's worth,
  // some 32 writes of the file for a whole erase and program, not one for every cell.
  static constexpr uint32_t kFlushCells = 0x1000;

  enum class Access {
    kOpenOrMake,  // the file as it is; a missing one made erased
    kMakeAnew,    // a new file of the cells held now, in place of whatever was there
    kReadOnly,    // the file read and never written; a missing one reads erased
  };

  FlashStorage();  // in memory, erased (all 0xFF)
  ~FlashStorage();  // flushes
  FlashStorage(const FlashStorage&) = delete;
  FlashStorage& operator=(const FlashStorage&) = delete;

  // Takes the cells from name in the notebook directory dir_fd (dir names it in messages).
  // A file that is made gets its contents and a sync before it takes the name, so that no
  // one ever sees a part of it. The blocks of a file that is written are allocated here, so
  // that a full disk is found before the run, with nothing changed. False when the cells
  // cannot be had: they are then left as far as the file was read, to be given up.
  [[nodiscard]] bool OpenFile(int dir_fd, const std::string& dir, const char* name,
                              Access access, std::string* error);

  uint8_t Read(uint32_t address) const { return memory_[address % kSize]; }
  // A cell the part programs or erases, nearly every cell of a run's erase and program: a
  // store, and the count of changes held back while the file is written.
  void Write(uint32_t address, uint8_t value) {
    const uint32_t at = address % kSize;
    if (memory_[at] == value) return;
    memory_[at] = value;
    if (writing_through_) Hold(at);
  }
  // The cells in memory. A test sets them up through this; in a notebook directory what is
  // changed through it does not reach the file, only what goes through Write does.
  uint8_t* Data() { return memory_.data(); }
  const uint8_t* Data() const { return memory_.data(); }

  // Writes the pages that hold changed cells to the file.
  void Flush();

  // The first write that did not reach the file ("" while every write did). From that
  // write on the file is left as it was, as a flash whose power went away then. Flush
  // first to know about every change.
  const std::string& WriteFailure() const { return write_failure_; }

 private:
  static constexpr uint32_t kPages = kSize / kPageSize;

  // A changed cell, whose page goes to the file with the next flush.
  void Hold(uint32_t at) {
    dirty_[at / kPageSize] = true;
    if (++held_cells_ >= kFlushCells) Flush();
  }

  std::array<uint8_t, kSize> memory_;
  // Changes reach the file: there is one, and no write to it has failed yet.
  bool writing_through_ = false;
  std::array<bool, kPages> dirty_{};
  uint32_t held_cells_ = 0;  // changes not yet in the file
  FileDescriptor file_;
  std::string path_;
  std::string write_failure_;
};

}  // namespace sim
