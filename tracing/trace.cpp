#include "tracing/trace.h"

#include "outputs/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <limits>
#include <utility>

namespace tracing {

namespace {

constexpr size_t kMaxDecimalDigits = std::numeric_limits<uint64_t>::digits10 + 1;
// The ops and line heads ("out8", "int10 09 ") fit in this; a longer one is copied apart.
constexpr size_t kShortHead = 16;

char* FormatDecimal(char* out, uint64_t value) {
  char digits[kMaxDecimalDigits];
  char* const end = digits + kMaxDecimalDigits;
  char* first = end;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (const char* digit = first; digit != end; ++digit) *out++ = *digit;
  return out;
}

// Exactly digits (at most 8) hex digits, the value's lowest ones.
char* FormatHex(char* out, uint32_t value, unsigned digits) {
  if (digits % 2 != 0) *out++ = kHexPairs[2 * ((value >> (4 * (digits - 1))) & 0xF) + 1];
  for (unsigned byte = digits / 2; byte-- > 0;) {
    const size_t pair = 2 * ((value >> (8 * byte)) & 0xFF);
    *out++ = kHexPairs[pair];
    *out++ = kHexPairs[pair + 1];
  }
  return out;
}

unsigned HexDigitsOf(uint32_t value) {
  return std::max(1u, static_cast<unsigned>(std::bit_width(value) + 3) / 4);
}

}  // namespace

Trace::Trace(const uint64_t& now_us) : now_us_(now_us) {
  for (size_t out = 0; out < 2; ++out) {
    for (size_t slot = 0; slot < kByteTailSlots; ++slot) {
      const auto port = static_cast<uint16_t>(slot);
      byte_tails_[out].port[slot] = port;
      (void)ByteLineTail(byte_tails_[out].text[slot], out ? "out8" : "in8", out ? 4 : 3, port, 0);
    }
  }
}

Trace::~Trace() { Close(); }

bool Trace::Open(const std::string& path, std::string* why) {
  Close();
  failure_.clear();
  // Appended to a regular file, written through a device or FIFO, never through a link
  // another user planted; a FIFO without a reader is refused rather than waited for.
  const int fd = outputs::OpenOutputForAppend(path, why);
  if (fd < 0) return false;
  return Adopt(fd);
}

bool Trace::Adopt(int fd) {
  file_ = ::fdopen(fd, "a");
  if (file_ == nullptr) {
    ::close(fd);
    UpdateShortWay();
    return false;
  }
  // The lines are buffered here already; a second buffer in stdio would only copy them.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferBytes);
  next_ = buffer_.get();
  struct stat st {};
  regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  preallocates_ = regular_;
  file_end_ = regular_ ? st.st_size : -1;
  appended_bytes_ = 0;
  reserved_bytes_ = 0;
  failure_.clear();
  SetAppendPoint();
  ResetReadRun();
  return true;
}

void Trace::Close() {
  if (file_ == nullptr) return;
  EndReadRun();
  WriteOut(Append::kAll);
  ReleasePreallocation();
  if (std::fclose(file_) != 0 && failure_.empty()) failure_ = std::strerror(errno);
  file_ = nullptr;
  UpdateShortWay();
}

void Trace::Flush() {
  if (file_ == nullptr) return;
  // What follows in the file may be another program's (the child's): a run never goes on
  // across a flush, and where the file ends is looked at again.
  EndReadRun();
  WriteOut(Append::kAll);
  std::fflush(file_);
  file_end_ = -1;
  append_at_ = buffer_.get();
  UpdateShortWay();
}

void Trace::Sync() {
  if (file_ == nullptr) return;
  Flush();
  (void)::fsync(::fileno(file_));
}

void Trace::SetAppendPoint() {
  if (regular_ && file_end_ < 0) {
    struct stat st {};
    if (::fstat(::fileno(file_), &st) == 0) file_end_ = st.st_size;
  }
  const size_t to_next_append =
      file_end_ >= 0 ? kAppendAlignBytes - static_cast<size_t>(file_end_) % kAppendAlignBytes
                     : kAppendAlignBytes;
  append_at_ = buffer_.get() + to_next_append;
  UpdateShortWay();
}

void Trace::MakeRoom() {
  WriteOut(Append::kDue);
  SetAppendPoint();
}

void Trace::WriteOut(Append append) {
  const size_t buffered = static_cast<size_t>(next_ - buffer_.get());
  if (buffered == 0) return;
  size_t length = buffered;
  // Where the file ends is not known after a write failed: all goes, and it is looked at.
  if (append == Append::kDue && file_end_ >= 0)
    length = std::min(buffered, static_cast<size_t>(append_at_ - buffer_.get()));
  if (preallocates_ && appended_bytes_ + length > reserved_bytes_) Preallocate();
  // A trace that cannot be written loses its lines; the run goes on as without a trace, and
  // the loss is kept for the run's end to tell.
  if (std::fwrite(buffer_.get(), 1, length, file_) != length) {
    if (failure_.empty()) failure_ = std::strerror(errno != 0 ? errno : EIO);
    file_end_ = -1;
  } else if (file_end_ >= 0) {
    file_end_ += static_cast<int64_t>(length);
  }
  appended_bytes_ += length;
  // The part of a line past the append goes first for the next.
  std::memmove(buffer_.get(), buffer_.get() + length, buffered - length);
  next_ = buffer_.get() + (buffered - length);
}

void Trace::Preallocate() {
  // The blocks are reserved past the end without changing the file's length, so that what
  // a reader, a child run appending after this one or a run cut short finds is the lines
  // and nothing more. Another program may have appended meanwhile (the child run): the
  // reservation starts at the end as it is now.
  const int fd = ::fileno(file_);
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(kPreallocateBytes)) != 0) {
    preallocates_ = false;  // a file system without it: the appends allocate as they go
    return;
  }
  reserved_bytes_ = appended_bytes_ + kPreallocateBytes;
}

void Trace::ReleasePreallocation() {
  if (!preallocates_ || reserved_bytes_ == 0) return;
  reserved_bytes_ = 0;
  // Truncating the file to its own length frees the blocks reserved past it.
  const int fd = ::fileno(file_);
  struct stat st {};
  if (::fstat(fd, &st) == 0) (void)::ftruncate(fd, st.st_size);
}

void Trace::Put(const char* text, size_t length) {
  while (length != 0) {
    if (next_ >= append_at_) MakeRoom();
    const size_t part = std::min(length, static_cast<size_t>(append_at_ - next_));
    std::memcpy(next_, text, part);
    next_ += part;
    text += part;
    length -= part;
  }
}

void Trace::StartLineAt(const char* head, uint64_t now_us) {
  char* out = time_.WriteAny(Reserve(kTimeTextBytes + 1 + kShortHead), now_us);
  *out++ = ' ';
  const char* const short_end = out + kShortHead;
  while (*head != '\0' && out != short_end) *out++ = *head++;
  Commit(out);
  if (*head != '\0') PutText(head);
}

void Trace::PutHex(uint32_t value, unsigned min_digits) {
  // Beyond the eight digits of a 32-bit value a wider field is zeros.
  for (; min_digits > 8; --min_digits) Put("0", 1);
  const unsigned digits = std::max(min_digits, HexDigitsOf(value));
  Commit(FormatHex(Reserve(digits), value, digits));
}

void Trace::PutDecimal(int value) {
  char* out = Reserve(kMaxDecimalDigits + 1);
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  Commit(FormatDecimal(out, magnitude));
}

void Trace::SetFoldReads(bool fold) {
  if (!fold) EndReadRun();
  fold_reads_ = fold;
}

void Trace::EndReadRun() {
  const uint64_t count = read_run_count_;
  ResetReadRun();
  if (count == 0 || file_ == nullptr) return;
  // "<us of the last> in8 0066 ff +<count>"
  StartLineAt(read_run_op_, read_run_last_us_);
  char* out = Reserve(6);
  *out++ = ' ';
  out = FormatHex(out, read_run_port_, 4);
  *out++ = ' ';
  Commit(out);
  PutHex(read_run_value_, read_run_width_ * 2);
  out = Reserve(2 + kMaxDecimalDigits + 1);
  *out++ = ' ';
  *out++ = '+';
  out = FormatDecimal(out, count);
  *out++ = '\n';
  Commit(out);
}

bool Trace::FoldsIntoRun(const char* op, uint16_t port, unsigned width_bytes, uint32_t value) {
  if (!read_run_armed_ || read_run_port_ != port || read_run_value_ != value ||
      read_run_width_ != width_bytes || std::strncmp(read_run_op_, op, sizeof read_run_op_) != 0)
    return false;
  ++read_run_count_;
  read_run_last_us_ = now_us_;
  return true;
}

void Trace::ArmReadRun(const char* op, uint16_t port, unsigned width_bytes, uint32_t value) {
  // An op too long to keep (no op of a port read is) starts no run.
  if (std::strlen(op) >= sizeof read_run_op_) return;
  read_run_armed_ = true;
  UpdateShortWay();
  std::memcpy(read_run_op_, op, std::strlen(op) + 1);
  read_run_port_ = port;
  read_run_width_ = width_bytes;
  read_run_value_ = value;
}

void Trace::Io(const char* op, uint16_t port, unsigned width_bytes, uint32_t value) {
  if (file_ == nullptr) return;
  if (fold_reads_ && op[0] == 'i') [[unlikely]] {
    if (FoldsIntoRun(op, port, width_bytes, value)) return;
    IoLine(op, port, width_bytes, value);  // ends the run before, if any
    ArmReadRun(op, port, width_bytes, value);
    return;
  }
  IoLine(op, port, width_bytes, value);
}

void Trace::IoLine(const char* op, uint16_t port, unsigned width_bytes, uint32_t value) {
  StartLine(op);
  const unsigned min_digits = width_bytes * 2;
  char* out = Reserve(6 + 8 + 1);
  *out++ = ' ';
  out = FormatHex(out, port, 4);
  *out++ = ' ';
  if (min_digits > 8) {
    Commit(out);
    PutHex(value, min_digits);
    EndLine();
    return;
  }
  out = FormatHex(out, value, std::max(min_digits, HexDigitsOf(value)));
  *out++ = '\n';
  Commit(out);
}

bool Trace::PrepareByteLines() {
  if (file_ == nullptr) return false;
  if (read_run_armed_) EndReadRun();
  if (next_ >= append_at_) MakeRoom();
  return true;
}

void Trace::PollLines(const StatusPoll& poll, uint8_t status, uint64_t polls, uint64_t first_us) {
  if (file_ == nullptr || polls == 0) return;
  // The part of each line after its time: " out8 03f3 0f\n" for a write, " in8 03f4 03\n"
  // for the read, each kept in kByteTailBytes to be copied in one piece.
  const size_t lines = poll.CyclesPerPoll();
  auto tails = std::make_unique<char[]>(lines * kByteTailBytes);
  auto lengths = std::make_unique<uint8_t[]>(lines);
  auto keep_tail = [&](size_t line, const char* op, size_t op_bytes, uint16_t port,
                       uint8_t value) {
    char* const tail = &tails[line * kByteTailBytes];
    lengths[line] = static_cast<uint8_t>(ByteLineTail(tail, op, op_bytes, port, value) - tail);
  };
  for (size_t i = 0; i < poll.request_writes; ++i)
    keep_tail(i, "out8", 4, poll.request[i].port, poll.request[i].value);
  keep_tail(lines - 1, "in8", 3, poll.status_port, status);
  // The lines go a hundred microseconds at a time: the time's text is brought to each
  // hundred once, and its lines differ in their last two digits and the poll's line
  // they are.
  uint64_t now_us = first_us;
  uint64_t lines_left = polls * lines;
  size_t line = 0;
  while (lines_left != 0) {
    if (!PrepareByteLines()) return;
    char* out = next_;
    uint64_t in_hundred = 1;  // below 100 us a line at a time, its time written anew
    if (!time_.InHundred(now_us)) time_.MoveTo(now_us);
    if (time_.InHundred(now_us)) {
      in_hundred = std::min<uint64_t>(lines_left, 100 - now_us % 100);
      // A copy the compiler may keep in registers: the lines' stores cannot reach it.
      const LineTimeText time = time_;
      for (const uint64_t end_us = now_us + in_hundred; now_us != end_us; ++now_us) {
        out = time.Write(out, now_us);
        std::memcpy(out, &tails[line * kByteTailBytes], kByteTailBytes);
        out += lengths[line];
        if (++line == lines) line = 0;
      }
    } else {
      out = time_.WriteAny(out, now_us++);
      std::memcpy(out, &tails[line * kByteTailBytes], kByteTailBytes);
      out += lengths[line];
      if (++line == lines) line = 0;
    }
    Commit(out);
    lines_left -= in_hundred;
  }
}

void Trace::ByteLineTheLongWay(const char* op, size_t op_bytes, uint16_t port, uint8_t value) {
  if (!PrepareByteLines()) return;
  Commit(KeptByteLineTail(time_.WriteAny(next_, now_us_), op, op_bytes, port, value));
}

void Trace::FoldedIn8(uint16_t port, uint8_t value) {
  if (file_ == nullptr || FoldsIntoRun("in8", port, 1, value)) return;
  ByteLine("in8", port, value);  // ends the run before, if any
  ArmReadRun("in8", port, 1, value);
}

void Trace::Mem(const char* op, uint32_t address, uint8_t value) {
  if (file_ == nullptr) return;
  StartLine(op);
  char* out = Reserve(14);
  *out++ = ' ';
  out = FormatHex(out, address, 8);
  *out++ = ' ';
  out = FormatHex(out, value, 2);
  *out++ = '\n';
  Commit(out);
}

void Trace::Int10SetCursorType(uint16_t cx) {
  if (file_ == nullptr) return;
  StartLine("int10 01 ");
  Commit(FormatHex(Reserve(4), cx, 4));
  EndLine();
}

void Trace::Int10SetCursorPosition(uint16_t dx) {
  if (file_ == nullptr) return;
  StartLine("int10 02 ");
  Commit(FormatHex(Reserve(4), dx, 4));
  EndLine();
}

void Trace::Int10WriteCharAttr(uint8_t character, uint8_t attribute) {
  if (file_ == nullptr) return;
  StartLine("int10 09 ");
  char* out = FormatHex(Reserve(5), character, 2);
  *out++ = ' ';
  Commit(FormatHex(out, attribute, 2));
  EndLine();
}

void Trace::Int16ReadKey(uint16_t ax) {
  if (file_ == nullptr) return;
  StartLine("int16 00 ");
  Commit(FormatHex(Reserve(4), ax, 4));
  EndLine();
}

void Trace::Begin(const char* program) {
  if (file_ == nullptr) return;
  StartLine("begin ");
  PutText(program);
  EndLine();
}

// The texts of exec and note lines end at their first NUL, as the C strings they were
// always printed from did.
void Trace::Exec(const std::string& command) {
  if (file_ == nullptr) return;
  StartLine("exec ");
  PutText(command.c_str());
  EndLine();
}

void Trace::Exit(int code) {
  if (file_ == nullptr) return;
  StartLine("exit ");
  PutDecimal(code);
  EndLine();
}

void Trace::Note(const std::string& text) {
  if (file_ == nullptr) return;
  StartLine("note ");
  PutText(text.c_str());
  EndLine();
}

bool Trace::Clear() {
  if (file_ == nullptr) return true;
  next_ = buffer_.get();
  ResetReadRun();
  std::fflush(file_);
  // The reservation goes with the blocks; the next append reserves anew.
  appended_bytes_ = 0;
  reserved_bytes_ = 0;
  file_end_ = -1;
  append_at_ = buffer_.get();
  UpdateShortWay();
  return ::ftruncate(fileno(file_), 0) == 0;
}

}  // namespace tracing
