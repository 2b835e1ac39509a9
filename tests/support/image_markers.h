#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvtest {

// Every offset at which marker's four bytes lie inside image.
inline std::vector<size_t> FindMarker(const std::vector<uint8_t>& image, const char* marker) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i + 4 <= image.size(); ++i) {
    if (std::memcmp(image.data() + i, marker, 4) == 0) offsets.push_back(i);
  }
  return offsets;
}

// The text behind the marker at offset, up to '$' or NUL (or the end of the image).
inline std::string MarkerText(const std::vector<uint8_t>& image, size_t offset) {
  std::string text;
  for (size_t i = offset + 4; i < image.size() && image[i] != '$' && image[i] != 0; ++i)
    text.push_back(static_cast<char>(image[i]));
  return text;
}

}  // namespace kvtest
