/*
 * Turns a page of text cells into a palette image and that image into a PNG on disk. DrawScreen
 * expands each cell through the font into one palette index a byte. WriteScreenPng has EncodePng
 * pack, compress and frame those indices in memory, and hands over the bytes for writing once they
 * are complete, so a failed compression leaves the path untouched. The 4-bit packing relies on
 * DrawScreen's indices staying below 16.
 */
#include "sim/tool/screen_png.h"

#include "outputs/output_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/tool/vga_font.h"

namespace sim {

const std::array<uint32_t, 16> kVgaPalette = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

ScreenPicture DrawScreen(const TextPage& page) {
  ScreenPicture picture;
  picture.pixels.resize(size_t{ScreenPicture::kWidth} * ScreenPicture::kHeight);
  for (int row = 0; row < TextPage::kRows; ++row) {
    for (int column = 0; column < TextPage::kColumns; ++column) {
      const TextPage::Cell& cell = page.At(column, row);
      const auto foreground = static_cast<uint8_t>(cell.attribute & 0x0F);
      // Attribute 0x9F gives foreground 15 and background 1: the mask drops bit 7 after the shift.
      const auto background = static_cast<uint8_t>((cell.attribute >> 4) & 0x07);
      const bool joins = cell.character >= 0xC0 && cell.character <= 0xDF;
      for (int line = 0; line < ScreenPicture::kCellHeight; ++line) {
        const uint8_t bits = kVgaFont[cell.character][line];
        uint8_t* out = &picture.pixels[static_cast<size_t>(
            (row * ScreenPicture::kCellHeight + line) * ScreenPicture::kWidth +
            column * ScreenPicture::kCellWidth)];
        // The font's top bit is the leftmost pixel, so 0x18 lights columns 3 and 4.
        for (int x = 0; x < 8; ++x) out[x] = (bits & (0x80 >> x)) ? foreground : background;
        out[8] = joins && (bits & 0x01) ? foreground : background;
      }
    }
  }
  return picture;
}

namespace {

void PutBe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so it starts here, past the
  // length just written.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBe32(out, static_cast<uint32_t>(
                   crc32(0, &out[start], static_cast<uInt>(out.size() - start))));
}

bool EncodePng(const ScreenPicture& picture, std::vector<uint8_t>& png) {
  constexpr int kRowBytes = ScreenPicture::kWidth / 2;  // two 4-bit pixels a byte
  std::vector<uint8_t> raw;
  raw.reserve(size_t{ScreenPicture::kHeight} * (kRowBytes + 1));
  for (int y = 0; y < ScreenPicture::kHeight; ++y) {
    raw.push_back(0);  // filter: none
    // The left pixel takes the high nibble: indices 1 and 15 pack to 0x1F. The even width keeps x
    // + 1 inside the row.
    for (int x = 0; x < ScreenPicture::kWidth; x += 2)
      raw.push_back(static_cast<uint8_t>(picture.At(x, y) << 4 | picture.At(x + 1, y)));
  }
  // The worst-case size goes in as the buffer's capacity; compress2 replaces it with the bytes
  // used, to which the vector is then cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return false;
  packed.resize(packed_size);

  static const uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.assign(kSignature, kSignature + sizeof kSignature);
  std::vector<uint8_t> header;
  PutBe32(header, ScreenPicture::kWidth);
  PutBe32(header, ScreenPicture::kHeight);
  header.insert(header.end(), {4, 3, 0, 0, 0});  // 4 bits, palette, deflate, no interlace
  PutChunk(png, "IHDR", header);
  std::vector<uint8_t> palette;
  for (uint32_t colour : kVgaPalette)
    palette.insert(palette.end(), {static_cast<uint8_t>(colour >> 16),
                                   static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour)});
  // PNG wants the palette before the image data and the end chunk last.
  PutChunk(png, "PLTE", palette);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", {});
  return true;
}

}  // namespace

bool WriteScreenPng(const ScreenPicture& picture, const std::string& path, std::string* error) {
  std::vector<uint8_t> png;
  if (!EncodePng(picture, png)) {
    if (error) *error = path + ": cannot compress the picture";
    return false;
  }
  // The picture replaces a regular file durably, goes through a device or FIFO and never
  // replaces a link or anything else that is not its own.
  std::string why;
  if (!outputs::WriteOutput(path, png.data(), png.size(), 0666, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace sim
