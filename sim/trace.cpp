#include "sim/trace.h"

#include <cinttypes>

namespace sim {

Trace::~Trace() { Close(); }

bool Trace::Open(const std::string& path) {
  Close();
  file_ = std::fopen(path.c_str(), "a");
  return file_ != nullptr;
}

void Trace::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void Trace::Flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void Trace::Io(const char* op, uint16_t port, unsigned width_bytes, uint32_t value) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " %s %04x %0*x\n", clock_.NowUs(), op, port,
               static_cast<int>(width_bytes * 2), value);
}

void Trace::Mem(const char* op, uint32_t address, uint8_t value) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " %s %08x %02x\n", clock_.NowUs(), op, address, value);
}

void Trace::Int10SetCursorType(uint16_t cx) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " int10 01 %04x\n", clock_.NowUs(), cx);
}

void Trace::Int10SetCursorPosition(uint16_t dx) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " int10 02 %04x\n", clock_.NowUs(), dx);
}

void Trace::Int10WriteCharAttr(uint8_t character, uint8_t attribute) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " int10 09 %02x %02x\n", clock_.NowUs(), character, attribute);
}

void Trace::Int16ReadKey(uint16_t ax) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " int16 00 %04x\n", clock_.NowUs(), ax);
}

void Trace::Begin(const char* program) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " begin %s\n", clock_.NowUs(), program);
}

void Trace::Exec(const std::string& command) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " exec %s\n", clock_.NowUs(), command.c_str());
}

void Trace::Exit(int code) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " exit %d\n", clock_.NowUs(), code);
}

void Trace::Note(const std::string& text) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRIu64 " note %s\n", clock_.NowUs(), text.c_str());
}

}  // namespace sim
