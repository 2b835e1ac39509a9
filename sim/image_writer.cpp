/*
 * Turns an ImageRequest into the bytes of a raw flash image and writes bytes to disk. BuildImage
 * checks the request, forms the marker records, chooses their offsets, lays down the fill, copies
 * the records over it, and then searches the result for markers that came about by chance. One
 * generator, seeded from the request, supplies both the random fill and the later redraws, so
 * their order decides the bytes of the image. Callers normally set the fill with ParseImageFill
 * first; failures come back as false, with a reason where the caller passes an error string.
 */
#include "sim/image_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <random>

#include "sim/profile.h"

namespace sim {

namespace {

// BuildImage picks entries by index (0 version, 1 project, 2 chip), so the order matters.
constexpr std::array<const char*, 3> kMarkers = {"VER:", "PRJ:", "QV63"};
// MarkerAt compares exactly this many bytes, so an entry of another length in kMarkers would be
// misread.
constexpr uint32_t kMarkerLength = 4;
constexpr uint32_t kVersionMaxLength = 30;  // what the utility copies after "VER:"
constexpr uint32_t kProjectMaxLength = 16;  // what the utility copies after "PRJ:"
constexpr uint32_t kSpacedBase = 0x100;
// The 35 is a version record at its limit: 4 marker bytes, 30 of text and the '$'.
constexpr uint32_t kSpacedStride = 64;  // longer than the longest marker record (35)

// The bounds test comes before memcmp, so an offset within the last three bytes is simply no
// marker.
bool MarkerAt(const std::vector<uint8_t>& image, size_t offset) {
  if (offset + kMarkerLength > image.size()) return false;
  for (const char* marker : kMarkers) {
    if (std::memcmp(image.data() + offset, marker, kMarkerLength) == 0) return true;
  }
  return false;
}

bool ContainsMarker(const std::string& text) {
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](const char* marker) { return text.find(marker) != std::string::npos; });
}

// An empty text passes and gives a record such as "VER:$"; a text of exactly max_length passes
// too.
bool CheckText(const std::string& text, const char* what, uint32_t max_length, std::string* error) {
  auto fail = [&](const std::string& reason) {
    if (error) *error = std::string(what) + " text '" + text + "' " + reason;
    return false;
  };
  if (text.size() > max_length)
    return fail("is longer than " + std::to_string(max_length) + " characters");
  if (text.find('$') != std::string::npos || text.find('\0') != std::string::npos)
    return fail("contains '$' or NUL, which would end it early");
  if (ContainsMarker(text)) return fail("contains a marker (VER:, PRJ: or QV63)");
  return true;
}

}  // namespace

std::string DefaultImageProject() { return Profile{}.project; }

std::string DefaultImageChip() {
  const uint8_t chip_byte = Profile{}.chip_byte;
  // The braces build a two-character string, high nibble first. A nibble above 9 gives the
  // characters that follow '9' in ASCII, so 0xA becomes ':' and not 'A'.
  return {static_cast<char>('0' + (chip_byte >> 4)), static_cast<char>('0' + (chip_byte & 0x0F))};
}

// The request is changed only when the text is accepted; "random" leaves fill_byte as it was.
bool ParseImageFill(const std::string& text, ImageRequest& request) {
  if (text == "random") {
    request.random_fill = true;
    return true;
  }
  if (text == "ff" || text == "FF") {
    request.random_fill = false;
    request.fill_byte = 0xFF;
    return true;
  }
  // One or two digits must follow the prefix, which keeps the value within a byte: "0x5" gives 5,
  // and "0x3c" gives 3 * 16 + 12 = 60.
  if (text.size() < 3 || text.size() > 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return false;
  unsigned value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  request.random_fill = false;
  request.fill_byte = static_cast<uint8_t>(value);
  return true;
}

// A request refused before the fill leaves image untouched, but an extra marker is found only
// after image has been overwritten. The placed list changes only on success; placed and error may
// both be null.
bool BuildImage(const ImageRequest& request, std::vector<uint8_t>& image,
                std::vector<PlacedMarker>* placed, std::string* error) {
  if (request.size == 0 || request.size > kImageMaxSize) {
    if (error)
      *error = "image size " + std::to_string(request.size) + " is not 1 to 16777216 bytes";
    return false;
  }
  if (request.version && !CheckText(*request.version, "version", kVersionMaxLength, error))
    return false;
  if (request.project && !CheckText(*request.project, "project", kProjectMaxLength, error))
    return false;
  if (request.chip && request.chip->size() != 2) {
    if (error) *error = "chip '" + *request.chip + "' is not exactly 2 characters";
    return false;
  }

  // The marker records in their order in the image.
  struct Record {
    std::string marker;
    std::string bytes;
  };
  std::vector<Record> records;
  if (request.version) records.push_back({kMarkers[0], kMarkers[0] + *request.version + "$"});
  if (request.project) records.push_back({kMarkers[1], kMarkers[1] + *request.project + "$"});
  if (request.chip) records.push_back({kMarkers[2], kMarkers[2] + *request.chip});

  std::vector<uint32_t> offsets;
  if (!records.empty()) {
    const auto count = static_cast<uint32_t>(records.size());
    // The last record needs only its own length, not a full stride: three records ending in a
    // 6-byte chip record span 64 * 2 + 6 = 134 bytes, so they start at 0x100 from a size of 390
    // and at 0 from 134 to 389.
    const uint32_t spaced =
        kSpacedStride * (count - 1) + static_cast<uint32_t>(records.back().bytes.size());
    uint32_t packed = 0;
    for (const Record& record : records) packed += static_cast<uint32_t>(record.bytes.size());
    if (kSpacedBase + spaced <= request.size || spaced <= request.size) {
      const uint32_t base = kSpacedBase + spaced <= request.size ? kSpacedBase : 0;
      for (uint32_t k = 0; k < count; ++k) offsets.push_back(base + kSpacedStride * k);
    } else if (packed <= request.size) {
      // Records at their limits take 35, 21 and 6 bytes, so they land at 0, 35 and 56 and need 62
      // bytes.
      uint32_t offset = 0;
      for (const Record& record : records) {
        offsets.push_back(offset);
        offset += static_cast<uint32_t>(record.bytes.size());
      }
    } else {
      if (error)
        *error = "an image of " + std::to_string(request.size) +
                 " bytes cannot hold its markers (" + std::to_string(packed) + " bytes)";
      return false;
    }
  }

  // The fill first, then the marker records over it.
  image.assign(request.size, request.fill_byte);
  std::mt19937_64 random(request.seed);
  if (request.random_fill) {
    for (size_t i = 0; i < image.size(); i += 8) {
      // Each draw gives eight bytes, lowest first, whatever the host's byte order; a final group
      // shorter than eight drops the rest of its draw.
      uint64_t draw = random();
      for (size_t k = i; k < std::min(i + 8, image.size()); ++k, draw >>= 8)
        image[k] = static_cast<uint8_t>(draw);
    }
  }
  // is_fill marks the bytes that may be redrawn, and is_marker the starts of the placed records,
  // which the search must not take for extras.
  std::vector<bool> is_fill(image.size(), true);
  std::vector<bool> is_marker(image.size(), false);
  for (size_t r = 0; r < records.size(); ++r) {
    const std::string& bytes = records[r].bytes;
    std::memcpy(image.data() + offsets[r], bytes.data(), bytes.size());
    std::fill_n(is_fill.begin() + offsets[r], bytes.size(), false);
    is_marker[offsets[r]] = true;
  }

  // An extra marker would change what the image says about itself. The texts hold none
  // (checked above), so any extra one takes in a fill byte; a random fill byte is drawn
  // again until no extra marker is left. Redrawing byte j can only make a marker that
  // starts at j - 3 or later, so the search steps back that far after each redraw.
  for (size_t i = 0; i + kMarkerLength <= image.size();) {
    if (is_marker[i] || !MarkerAt(image, i)) {
      ++i;
      continue;
    }
    // Finds the first fill byte of the extra marker, as record bytes must stay as requested. With
    // chip "PR" and the fill going on "J:", that is the 'J'.
    size_t j = i;
    while (j < i + kMarkerLength && !is_fill[j]) ++j;
    // A fixed fill has no other value to draw, so the request fails here.
    if (j == i + kMarkerLength || !request.random_fill) {
      if (error) *error = "the fill makes an extra marker at offset " + std::to_string(i);
      return false;
    }
    image[j] = static_cast<uint8_t>(random());
    i = i >= 3 ? i - 3 : 0;
  }

  if (placed) {
    placed->clear();
    for (size_t r = 0; r < records.size(); ++r) placed->push_back({records[r].marker, offsets[r]});
  }
  return true;
}

bool WriteBinaryFile(const std::string& path, const uint8_t* data, size_t size,
                     std::string* error) {
  // Opening truncates the file, so a write that fails later has already lost the old contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Flushing before the check brings out errors that buffering would otherwise hide until the
  // stream closes.
  out.flush();
  if (!out) {
    if (error) *error = path + ": cannot write";
    return false;
  }
  return true;
}

}  // namespace sim
