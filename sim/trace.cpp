#include "sim/trace.h"

#include <algorithm>
#include <array>

namespace sim {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kMaxDecimalDigits = 20;  // of a uint64_t
// The ops and line heads ("out8", "int10 09 ") fit in this; a longer one is copied apart.
constexpr size_t kShortHead = 16;

// "00" to "99", so that a number is written two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

unsigned DecimalDigitsOf(uint64_t value) {
  unsigned digits = 1;
  for (uint64_t limit = 10; digits < kMaxDecimalDigits && value >= limit; limit *= 10) ++digits;
  return digits;
}

char* FormatDecimal(char* out, uint64_t value) {
  char* const end = out + DecimalDigitsOf(value);
  char* p = end;
  while (value >= 100) {
    const auto pair = static_cast<size_t>(value % 100) * 2;
    value /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (value >= 10) {
    *--p = kDigitPairs[value * 2 + 1];
    *--p = kDigitPairs[value * 2];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return end;
}

// Exactly digits hex digits, the value's lowest ones.
char* FormatHex(char* out, uint32_t value, unsigned digits) {
  for (unsigned i = digits; i-- > 0;) *out++ = kHexDigits[(value >> (4 * i)) & 0xF];
  return out;
}

unsigned HexDigitsOf(uint32_t value) {
  unsigned digits = 1;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  return digits;
}

}  // namespace

Trace::~Trace() { Close(); }

bool Trace::Open(const std::string& path) {
  Close();
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) return false;
  // The lines are buffered here already; a second buffer in stdio would only copy them.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferBytes);
  used_ = 0;
  return true;
}

void Trace::Close() {
  if (file_ == nullptr) return;
  WriteOut();
  std::fclose(file_);
  file_ = nullptr;
}

void Trace::Flush() {
  if (file_ == nullptr) return;
  WriteOut();
  std::fflush(file_);
}

void Trace::WriteOut() {
  // A trace that cannot be written loses its lines; the run goes on as without a trace.
  if (used_ != 0) (void)std::fwrite(buffer_.get(), 1, used_, file_);
  used_ = 0;
}

void Trace::Put(const char* text, size_t length) {
  while (length != 0) {
    if (used_ == kBufferBytes) WriteOut();
    const size_t part = std::min(length, kBufferBytes - used_);
    std::memcpy(buffer_.get() + used_, text, part);
    used_ += part;
    text += part;
    length -= part;
  }
}

void Trace::StartLine(const char* head) {
  char* out = FormatDecimal(Reserve(kMaxDecimalDigits + 1 + kShortHead), clock_.NowUs());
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

void Trace::Io(const char* op, uint16_t port, unsigned width_bytes, uint32_t value) {
  if (file_ == nullptr) return;
  StartLine(op);
  char* out = Reserve(6);
  *out++ = ' ';
  out = FormatHex(out, port, 4);
  *out++ = ' ';
  Commit(out);
  PutHex(value, width_bytes * 2);
  EndLine();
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

}  // namespace sim
