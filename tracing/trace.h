#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/status_poll.h"
#include "tracing/hex_pairs.h"
#include "tracing/line_time_text.h"

namespace tracing {

// The trace both machines write, the notebook's (DIR/trace.log) and the real machine's
// (--trace FILE): one line per access or service call,
// "<virtual us> <op> <fields...>", hex in lower case without 0x. A trace that is not
// enabled writes nothing and costs one test per call.
//
// A run writes millions of lines, so they are formatted by hand into a buffer that goes
// to the file in one large append when it is full, on Flush (the notebook flushes before a
// child run and on every save), on Close and when the trace is destroyed. A regular
// file's appends between those end it on a multiple of kAppendAlignBytes (the first one
// after the file was opened or flushed at the next multiple, then one of that size each):
// the kernel then takes the file's pages whole and in large pieces, which costs it less.
// A regular file has its blocks reserved ahead of the appends, kPreallocateBytes at a
// time, beyond its end (its length stays that of the lines written, whatever way the run
// ends); the blocks not used are given back when the trace is closed.
//
// Folded reads (SetFoldReads, off unless asked for; the real machine's backend asks): a
// run of port reads of the same op, port and value, with no other line between, is the
// first read's line as always, then one line for the rest of the run,
// "<us of the last> in8 0066 ff +<count>", the count in decimal (1 or more): that many
// more reads alike, the last of them at the line's time. The run ends at the next other
// line, on Flush (before a child writes to the file), Close and Clear.
class Trace {
 public:
  static constexpr size_t kAppendAlignBytes = 1024 * 1024;
  // An append's bytes, and room past them for the line that crosses their end.
  static constexpr size_t kBufferBytes = kAppendAlignBytes + 4096;
  static constexpr uint64_t kPreallocateBytes = 32 * 1024 * 1024;

  // now_us: the machine's time, which dates each line (the notebook's virtual clock, the
  // real machine's time since the run began).
  explicit Trace(const uint64_t& now_us);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Opens path for appending (outputs::OpenOutputForAppend's rules: a regular file is
  // appended to, a device or FIFO written through, a link followed only where that is
  // safe); false, and the reason in why, when it cannot be opened. A FIFO without a reader
  // is refused rather than waited for.
  bool Open(const std::string& path, std::string* why = nullptr);
  // Takes fd, opened for appending, over as the trace file; false (fd closed) when it
  // cannot be used.
  bool Adopt(int fd);
  void Close();
  // Empties the file: what was written before is gone, the next line starts it anew.
  [[nodiscard]] bool Clear();
  void Flush();
  // Flush, then the file's data on its disk (before a power-off).
  void Sync();
  bool Enabled() const { return file_ != nullptr; }
  // Why lines were lost since the file was opened (a write that failed, a full disk);
  // empty while none was.
  const std::string& Failure() const { return failure_; }
  // Folds runs of alike port reads from the next line on (see above); false writes every
  // read again (the run pending is written out first).
  void SetFoldReads(bool fold);
  bool FoldsReads() const { return fold_reads_; }

  // op is in8/in16/in32/out8/out16/out32; width_bytes 1, 2 or 4 gives the value's digits.
  void Io(const char* op, uint16_t port, unsigned width_bytes, uint32_t value);
  // The same lines for byte cycles, nearly every line of a trace, made in one piece here
  // in the caller (see ByteLine).
  void In8(uint16_t port, uint8_t value) {
    if (fold_reads_) [[unlikely]] {
      FoldedIn8(port, value);
      return;
    }
    ByteLine("in8", port, value);
  }
  void Out8(uint16_t port, uint8_t value) { ByteLine("out8", port, value); }
  // The lines of polls that a machine stood for (PollWatcher::StoodFor): each poll's
  // request writes, then its read of status, one line a microsecond from first_us on, as
  // Out8 and In8 write them. A poll's lines differ only in their times, so the rest of each
  // is made once.
  void PollLines(const StatusPoll& poll, uint8_t status, uint64_t polls, uint64_t first_us);
  // op is mr8/mw8.
  void Mem(const char* op, uint32_t address, uint8_t value);
  void Int10SetCursorType(uint16_t cx);
  void Int10SetCursorPosition(uint16_t dx);
  void Int10WriteCharAttr(uint8_t character, uint8_t attribute);
  void Int16ReadKey(uint16_t ax);
  void Begin(const char* program);
  void Exec(const std::string& command);
  void Exit(int code);
  // A diagnostic for developers (an access the real machine's backend refused).
  void Note(const std::string& text);

 private:
  // Room for length more bytes at the end of the buffer: a line starts before append_at_,
  // past which the buffer holds kBufferBytes - kAppendAlignBytes more. The caller writes
  // them and hands the end of what it wrote to Commit.
  char* Reserve([[maybe_unused]] size_t length) {
    if (next_ >= append_at_) MakeRoom();
    return next_;
  }
  void Commit(char* end) { next_ = end; }
  void Put(const char* text, size_t length);
  void PutText(const char* text) { Put(text, std::strlen(text)); }
  // "<virtual us> <head>", the start of every line; ends a run of folded reads first.
  void StartLine(const char* head) {
    if (read_run_armed_) [[unlikely]]
      EndReadRun();
    StartLineAt(head, now_us_);
  }
  void StartLineAt(const char* head, uint64_t now_us);
  // Counts a port read into the run pending when it repeats the read written last.
  [[nodiscard]] bool FoldsIntoRun(const char* op, uint16_t port, unsigned width_bytes,
                                  uint32_t value);
  // The read just written starts a run that alike reads fold into.
  void ArmReadRun(const char* op, uint16_t port, unsigned width_bytes, uint32_t value);
  // Writes the "+<count>" line of the run pending, if any, and forgets the run.
  void EndReadRun();
  void ResetReadRun() {
    read_run_armed_ = false;
    read_run_count_ = 0;
    UpdateShortWay();
  }
  void IoLine(const char* op, uint16_t port, unsigned width_bytes, uint32_t value);
  void FoldedIn8(uint16_t port, uint8_t value);
  // "<us> in8 0066 02": the time, the op, four digits of port and two of value. Most lines
  // of a run are these, made a microsecond apart: each is the time's text kept from the
  // line before with its last two digits set, then the rest stored in a few pieces.
  // Anything else (no room, another hundred, no file, a run of folded reads) goes the long
  // way.
  template <size_t N>
  void ByteLine(const char (&op)[N], uint16_t port, uint8_t value) {
    static_assert(N == 4 || N == 5, "in8 or out8");
    const uint64_t now_us = now_us_;
    if (next_ >= short_way_end_ || !time_.InHundred(now_us)) [[unlikely]] {
      ByteLineTheLongWay(op, N - 1, port, value);
      return;
    }
    Commit(KeptByteLineTail(time_.Write(next_, now_us), op, N - 1, port, value));
  }
  void ByteLineTheLongWay(const char* op, size_t op_bytes, uint16_t port, uint8_t value);
  // Writes what follows the time on a byte line, " in8 0066 02\n", at out; returns its end.
  // op is "in8" or "out8", copied as four bytes whatever its length: the NUL of "in8" is
  // then where the space after it goes.
  static char* ByteLineTail(char* out, const char* op, size_t op_bytes, uint16_t port,
                            uint8_t value) {
    *out++ = ' ';
    std::memcpy(out, op, 4);
    out += op_bytes;
    *out++ = ' ';
    std::memcpy(out, &kHexPairs[2 * (port >> 8)], 2);
    std::memcpy(out + 2, &kHexPairs[2 * (port & 0xFF)], 2);
    out[4] = ' ';
    std::memcpy(out + 5, &kHexPairs[2 * value], 2);
    out[7] = '\n';
    return out + 8;
  }
  // ByteLineTail's text, from the one kept for the line's op and port (made first where
  // the slot holds another port's): copied whole, with the value's two digits set in it.
  char* KeptByteLineTail(char* out, const char* op, size_t op_bytes, uint16_t port,
                         uint8_t value) {
    ByteTails& tails = byte_tails_[op_bytes == 4];
    const size_t slot = port % kByteTailSlots;
    if (tails.port[slot] != port) [[unlikely]] {
      (void)ByteLineTail(tails.text[slot], op, op_bytes, port, 0);
      tails.port[slot] = port;
    }
    std::memcpy(out, tails.text[slot], kByteTailBytes);
    std::memcpy(out + op_bytes + 7, &kHexPairs[2 * value], 2);
    return out + op_bytes + 10;
  }
  // A byte line takes the short way when it starts before the next append (the buffer
  // has room past it for a hundred byte lines), no run of folded reads is pending and its
  // time is in the hundred of the line before; this makes it so, but for the time, for
  // up to a hundred lines: the run's line written, the lines due appended. False when
  // there is no file.
  bool PrepareByteLines();
  // Opens or shuts the short way of byte lines (short_way_end_) as the file, the run of
  // folded reads and the next append are now.
  void UpdateShortWay() {
    short_way_end_ = file_ != nullptr && !read_run_armed_ ? append_at_ : buffer_.get();
  }
  // printf's "%0*x": at least min_digits digits, more when the value needs them.
  void PutHex(uint32_t value, unsigned min_digits);
  void PutDecimal(int value);
  void EndLine() {
    char* out = Reserve(1);
    *out = '\n';
    Commit(out + 1);
  }
  // What goes to the file: the lines up to append_at_, or all of them (a flush).
  enum class Append { kDue, kAll };
  void WriteOut(Append append);
  // Once the lines reach append_at_: they are appended up to it, and the next append is
  // set.
  void MakeRoom();
  // Sets append_at_: where a regular file's end reaches its next multiple of
  // kAppendAlignBytes (the file is looked at when where it ends is not known), or that
  // many bytes on.
  void SetAppendPoint();
  // Reserves the file's next blocks once the appends reach the end of those reserved.
  void Preallocate();
  // Gives back the blocks reserved past the file's end.
  void ReleasePreallocation();
  static constexpr size_t kTimeTextBytes = LineTimeText::kMaxDigits;
  // What follows the time on a byte line, at most (" out8 03f3 0f\n" and room to copy a
  // line's rest in one piece); a byte line's room in the buffer.
  static constexpr size_t kByteTailBytes = 16;
  static constexpr size_t kByteLineBytes = kTimeTextBytes + kByteTailBytes;
  static_assert(100 * kByteLineBytes <= kBufferBytes - kAppendAlignBytes);
  // The text after the time of the byte lines of one op and port, as ByteLineTail writes
  // it for the value 0, kept for the port last written in each slot (a port's low bits):
  // a run's byte lines go to a few ports, so that nearly every line finds its own kept.
  // The in8 lines' and the out8 lines'; each slot starts with the port of its number.
  static constexpr size_t kByteTailSlots = 32;
  struct ByteTails {
    uint16_t port[kByteTailSlots];
    char text[kByteTailSlots][kByteTailBytes];
  };
  ByteTails byte_tails_[2] = {};

  const uint64_t& now_us_;
  std::FILE* file_ = nullptr;
  // The lines not yet written out run from the buffer's start to next_.
  std::unique_ptr<char[]> buffer_;
  char* next_ = nullptr;
  // Lines that reach this are appended, up to it, before the next line; the buffer's
  // start when where the file ends must be looked at first.
  char* append_at_ = nullptr;
  // A byte line that starts before this takes the short way (see UpdateShortWay); the
  // buffer's start while it cannot, so that one comparison tells.
  char* short_way_end_ = nullptr;
  // Where a regular file ends, when known: its appends are counted on from it (the file is
  // looked at again after a flush, as another program may append then).
  int64_t file_end_ = -1;
  // The time of the line written last, as text.
  LineTimeText time_;
  std::string failure_;
  // Whether the file takes reserved blocks (a regular file), and how far its appends may
  // go before the next reservation.
  bool regular_ = false;
  bool preallocates_ = false;
  uint64_t appended_bytes_ = 0;
  uint64_t reserved_bytes_ = 0;

  bool fold_reads_ = false;
  // The last line written was a port read that a like one may fold into.
  bool read_run_armed_ = false;
  char read_run_op_[8] = {};  // "in8", "in16" or "in32"
  uint16_t read_run_port_ = 0;
  unsigned read_run_width_ = 0;
  uint32_t read_run_value_ = 0;
  uint64_t read_run_count_ = 0;    // reads alike after the one written
  uint64_t read_run_last_us_ = 0;  // the time of the last of them
};

}  // namespace tracing
