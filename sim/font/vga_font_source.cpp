// Writes the C++ source of the 8 x 16 VGA text font, in code page 437 order, from a Linux
// console font (PSF 1 or 2, gzip-compressed or not). Run at build time, so the programs
// carry the font and need no font file where they run.
//
//   vga_font_source FONT.psf[.gz] OUT.cpp
//
// A font with a Unicode table is read through it: each of the 256 code page 437 bytes takes
// the glyph drawn for its Unicode character, so a font whose glyphs lie in another order
// still gives the right picture. Without a table the first 256 glyphs are taken as they are.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sim/cp437.h"

namespace {

constexpr int kGlyphRows = 16;

struct Font {
  uint32_t glyph_count = 0;
  uint32_t glyph_bytes = 0;
  size_t glyphs_offset = 0;
  std::map<char32_t, uint32_t> glyph_of;  // from the Unicode table, if any
};

bool ReadAll(const char* path, std::vector<uint8_t>& data) {
  gzFile file = gzopen(path, "rb");  // reads plain files as they are
  if (file == nullptr) return false;
  uint8_t chunk[65536];
  int got = 0;
  while ((got = gzread(file, chunk, sizeof chunk)) > 0) data.insert(data.end(), chunk, chunk + got);
  const bool ok = got == 0;
  gzclose(file);
  return ok;
}

uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// Decodes one UTF-8 character at d[at], advancing at; 0xFFFFFFFF on a malformed one.
char32_t NextUtf8(const std::vector<uint8_t>& d, size_t& at, size_t end) {
  const uint8_t lead = d[at++];
  int more = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : 3;
  char32_t c = more == 0 ? lead : lead & (0x3F >> more);
  for (; more > 0; --more) {
    if (at >= end || (d[at] & 0xC0) != 0x80) return 0xFFFFFFFF;
    c = c << 6 | (d[at++] & 0x3F);
  }
  return c;
}

bool ParsePsf(const std::vector<uint8_t>& d, Font& font, std::string& error) {
  if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
    const uint8_t mode = d[2];
    font.glyph_count = (mode & 0x01) ? 512 : 256;
    font.glyph_bytes = d[3];
    font.glyphs_offset = 4;
    size_t at = font.glyphs_offset + size_t{font.glyph_count} * font.glyph_bytes;
    if (at > d.size()) return error = "the glyphs run past the end of the file", false;
    if (mode & 0x06) {  // a table of 16-bit entries per glyph, each list ended by 0xFFFF
      for (uint32_t glyph = 0; glyph < font.glyph_count && at + 1 < d.size(); ++glyph) {
        for (;;) {
          if (at + 1 >= d.size()) break;
          const uint16_t value = static_cast<uint16_t>(d[at] | d[at + 1] << 8);
          at += 2;
          if (value == 0xFFFF) break;
          if (value != 0xFFFE) font.glyph_of.emplace(value, glyph);
        }
      }
    }
  } else if (d.size() >= 32 && Le32(d, 0) == 0x864AB572u) {
    const uint32_t header_size = Le32(d, 8);
    const uint32_t flags = Le32(d, 12);
    font.glyph_count = Le32(d, 16);
    font.glyph_bytes = Le32(d, 20);
    font.glyphs_offset = header_size;
    const uint32_t height = Le32(d, 24);
    const uint32_t width = Le32(d, 28);
    if (width != 8 || height != kGlyphRows)
      return error = "not an 8 x 16 font", false;
    size_t at = font.glyphs_offset + size_t{font.glyph_count} * font.glyph_bytes;
    if (at > d.size()) return error = "the glyphs run past the end of the file", false;
    if (flags & 0x01) {  // a UTF-8 table, each glyph's list ended by 0xFF
      for (uint32_t glyph = 0; glyph < font.glyph_count && at < d.size(); ++glyph) {
        while (at < d.size() && d[at] != 0xFF) {
          if (d[at] == 0xFE) { ++at; continue; }  // a sequence follows: not one character
          const char32_t c = NextUtf8(d, at, d.size());
          if (c != 0xFFFFFFFF) font.glyph_of.emplace(c, glyph);
        }
        ++at;
      }
    }
  } else {
    return error = "not a PSF console font", false;
  }
  if (font.glyph_bytes != kGlyphRows) return error = "not an 8 x 16 font", false;
  if (font.glyph_count < 256) return error = "fewer than 256 glyphs", false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vga_font_source FONT.psf[.gz] OUT.cpp\n");
    return 2;
  }
  std::vector<uint8_t> data;
  if (!ReadAll(argv[1], data)) {
    std::fprintf(stderr, "vga_font_source: %s: cannot read\n", argv[1]);
    return 1;
  }
  Font font;
  std::string error;
  if (!ParsePsf(data, font, error)) {
    std::fprintf(stderr, "vga_font_source: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::string out =
      "// Generated at build time from " + std::string(argv[1]) +
      ": the 8 x 16 VGA font\n// in code page 437 order. Do not edit.\n"
      "#include \"sim/tool/vga_font.h\"\n\nnamespace sim {\n\n"
      "const uint8_t kVgaFont[256][16] = {\n";
  for (int byte = 0; byte < 256; ++byte) {
    uint32_t glyph = static_cast<uint32_t>(byte);
    if (!font.glyph_of.empty()) {
      const auto found = font.glyph_of.find(sim::Cp437ToUnicode(static_cast<uint8_t>(byte)));
      if (found == font.glyph_of.end()) {
        std::fprintf(stderr, "vga_font_source: %s: no glyph for code page 437 byte 0x%02x\n",
                     argv[1], byte);
        return 1;
      }
      glyph = found->second;
    }
    out += "    {";
    for (int row = 0; row < kGlyphRows; ++row) {
      char cell[8];
      std::snprintf(cell, sizeof cell, "0x%02x%s", data[font.glyphs_offset + glyph * 16 + row],
                    row + 1 < kGlyphRows ? ", " : "");
      out += cell;
    }
    out += "},\n";
  }
  out += "};\n\n}  // namespace sim\n";
  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "vga_font_source: %s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}
