// The input is a run of portmute's screen writes on one writer (glyph mode carries from one
// to the next): each is a column byte, a row byte, an attribute byte and a text up to and
// including its first 0x00 or '$' (the last text may end with the input). Each text lies
// alone in a buffer of exactly its bytes, so that a look past its terminator is one the
// address sanitizer sees.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/text_page.h"
#include "platform/bios_services.h"
#include "tracing/trace.h"
#include "sim/virtual_clock.h"
#include "usb_legacy/markup_writer.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "markup_writer_fuzz: %s\n", what);
  std::abort();
}

// The BIOS video service onto the notebook's text page, counting the cells written.
class CountingVideo : public platform::TextPageVideo {
 public:
  using TextPageVideo::TextPageVideo;
  void WriteCharAttr(uint8_t character, uint8_t attribute) override {
    ++cells_written;
    TextPageVideo::WriteCharAttr(character, attribute);
  }
  size_t cells_written = 0;
};

bool IsTerminator(uint8_t byte) { return byte == 0x00 || byte == '$'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::VirtualClock clock;
  tracing::Trace trace(clock.NowRef());
  TextPage page;
  CountingVideo video(page, trace);
  portmute::MarkupWriter writer(video);

  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t column = data[at];
    const uint8_t row = data[at + 1];
    const uint8_t attribute = data[at + 2];
    at += 3;
    const uint8_t* text = data + at;
    const size_t rest = size - at;
    const uint8_t* end = std::find_if(text, text + rest, IsTerminator);
    const size_t length = static_cast<size_t>(end - text);  // the bytes before the terminator
    const uint8_t terminator = length < rest ? *end : 0x00;
    std::unique_ptr<char[]> exact(new char[length + 1]);
    std::memcpy(exact.get(), text, length);
    exact[length] = static_cast<char>(terminator);
    at += std::min(length + 1, rest);

    const size_t cells_before = video.cells_written;
    const uint8_t ended_by = writer.WriteMarkup(column, row, exact.get(), attribute);
    Require(ended_by == terminator, "the text ends at its first terminator");
    Require(video.cells_written - cells_before <= length, "at most one cell per byte");
  }
  return 0;
}
