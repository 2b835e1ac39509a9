/*
 * Checks that sim::BuildImage puts the version, project and chip markers where expected, refuses
 * requests it cannot honour, and fills the other bytes from a constant or a seed. Tests fill in a
 * request with Request, build it into a vector and search the bytes again with FindMarker, so that
 * reported placements are held against what a scan finds. Seed and fill are set on the request
 * before it is built.
 */
#include "sim/image_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "tests/support/image_markers.h"

namespace {

using kvtest::FindMarker;
using kvtest::MarkerText;

// The chip text is the two bytes right behind the four-byte marker, with no closing byte, so
// offset + 5 has to lie inside the image.
std::string ChipAt(const std::vector<uint8_t>& image, size_t offset) {
  return {static_cast<char>(image[offset + 4]), static_cast<char>(image[offset + 5])};
}

// An empty optional, passed as {}, means the marker is not asked for. Seed and fill keep the
// defaults of sim::ImageRequest until a test changes them.
sim::ImageRequest Request(std::optional<std::string> version, std::optional<std::string> project,
                          std::optional<std::string> chip, uint32_t size) {
  sim::ImageRequest request;
  request.version = std::move(version);
  request.project = std::move(project);
  request.chip = std::move(chip);
  request.size = size;
  return request;
}

TEST(ImageWriter, MarkersGoWhereTheLayoutSaysAndEachIsFoundOnceWithItsText) {
  struct Case {
    const char* name;
    sim::ImageRequest request;
    std::vector<std::pair<std::string, uint32_t>> offsets;
  };
  // With room, markers start at 0x100 and sit 64 bytes apart. An image of 200 bytes has no offset
  // 0x100 (256), so they start at 0 with the same spacing. In 20 bytes that fails too: "VER:", one
  // character and one closing byte make 6, hence offsets 0, 6 and 12, ending at 18.
  const Case cases[] = {
      {"all three, 64 KB",
       Request("02.16", "KV630", "42", 65536),
       {{"VER:", 0x100}, {"PRJ:", 0x140}, {"QV63", 0x180}}},
      {"chip only", Request({}, {}, "AB", 65536), {{"QV63", 0x100}}},
      {"oversize image", Request("1.05", {}, "42", 65537), {{"VER:", 0x100}, {"QV63", 0x140}}},
      {"too small for 0x100: spaced from 0",
       Request("1.05", "KV630", "42", 200),
       {{"VER:", 0}, {"PRJ:", 64}, {"QV63", 128}}},
      {"smaller still: back to back",
       Request("1", "K", "42", 20),
       {{"VER:", 0}, {"PRJ:", 6}, {"QV63", 12}}},
      {"exactly the marker", Request({}, {}, "42", 6), {{"QV63", 0}}},
      {"longest texts",
       Request(std::string(30, 'v'), std::string(16, 'p'), "42", 65536),
       {{"VER:", 0x100}, {"PRJ:", 0x140}, {"QV63", 0x180}}},
      {"no marker", Request({}, {}, {}, 4096), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image;
    std::vector<sim::PlacedMarker> placed;
    std::string error;
    ASSERT_TRUE(sim::BuildImage(c.request, image, &placed, &error)) << error;
    EXPECT_EQ(image.size(), c.request.size);
    // Stops here on a mismatch, because the loop below uses the positions in placed to index
    // c.offsets.
    ASSERT_EQ(placed.size(), c.offsets.size());
    for (size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(placed[i].marker, c.offsets[i].first);
      EXPECT_EQ(placed[i].offset, c.offsets[i].second);
    }
    // What the utility's scan would find: each asked-for marker once, where it was placed,
    // with its text; a marker not asked for nowhere.
    auto expect_marker = [&](const char* marker, const std::optional<std::string>& text,
                             bool chip) {
      const std::vector<size_t> found = FindMarker(image, marker);
      if (!text) {
        EXPECT_TRUE(found.empty()) << marker;
        return;
      }
      ASSERT_EQ(found.size(), 1u) << marker;
      const auto it = std::find_if(placed.begin(), placed.end(),
                                   [&](const sim::PlacedMarker& p) { return p.marker == marker; });
      ASSERT_NE(it, placed.end());
      EXPECT_EQ(found[0], it->offset);
      EXPECT_EQ(chip ? ChipAt(image, found[0]) : MarkerText(image, found[0]), *text);
    };
    expect_marker("VER:", c.request.version, false);
    expect_marker("PRJ:", c.request.project, false);
    expect_marker("QV63", c.request.chip, true);
  }
}

// Several limits are probed just past what the test above accepts: 31 characters against 30, 17
// against 16, and 17 bytes where three six-byte markers need 18. A "QV63" inside the project text
// would give a scan a chip marker nobody asked for.
TEST(ImageWriter, RefusesWhatTheImageCannotSayOrHold) {
  struct Case {
    const char* name;
    sim::ImageRequest request;
  };
  const Case cases[] = {
      {"empty image", Request({}, {}, {}, 0)},
      {"over 16 MiB", Request({}, {}, {}, sim::kImageMaxSize + 1)},
      {"version of 31 characters", Request(std::string(31, 'v'), {}, {}, 65536)},
      {"project of 17 characters", Request({}, std::string(17, 'p'), {}, 65536)},
      {"'$' inside a text", Request("1$2", {}, {}, 65536)},
      {"a marker inside a text", Request({}, "xQV63AB", {}, 65536)},
      {"chip of one character", Request({}, {}, "4", 65536)},
      {"chip of three characters", Request({}, {}, "423", 65536)},
      {"too small for the markers", Request("1", "K", "42", 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_FALSE(sim::BuildImage(c.request, image, nullptr, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(ImageWriter, RandomFillThatWouldMakeAnExtraMarkerIsDrawnAgain) {
  // With seed 72283 the first draw of the fill puts '6' '3' at bytes 6 and 7, right behind
  // a chip marker "QV63" "QV" at offset 0: left alone they would make a second "QV63" at
  // offset 4, and the utility would take its last occurrence instead of the one asked for.
  constexpr uint64_t kSeed = 72283;
  // The C++ standard fixes this engine's output for a given seed, so the premise can be checked
  // first. Bytes are taken low end first: bits 48 to 55 land in byte 6, bits 56 to 63 in byte 7.
  // Without '6' and '3' there, no redraw would be needed.
  std::mt19937_64 premise(kSeed);
  const uint64_t first_draw = premise();
  ASSERT_EQ(static_cast<char>(first_draw >> 48), '6');
  ASSERT_EQ(static_cast<char>(first_draw >> 56), '3');

  sim::ImageRequest request = Request({}, {}, "QV", 16);
  request.seed = kSeed;
  std::vector<uint8_t> image;
  std::string error;
  ASSERT_TRUE(sim::BuildImage(request, image, nullptr, &error)) << error;
  EXPECT_EQ(FindMarker(image, "QV63"), std::vector<size_t>{0});
  EXPECT_EQ(ChipAt(image, 0), "QV");
  // Only the offending fill byte was drawn again; the rest of the fill is the seed's.
  std::mt19937_64 raw(kSeed);
  std::vector<uint8_t> fill;
  for (int draw = 0; draw < 2; ++draw)
    for (uint64_t d = raw(), k = 0; k < 8; ++k, d >>= 8) fill.push_back(static_cast<uint8_t>(d));
  // Changing byte 6 alone breaks the second marker, so byte 7 keeps its '3'. Bytes 8 to 15 must
  // equal the second raw draw, which shows that the redraw did not shift the later fill.
  EXPECT_NE(image[6], '6');
  EXPECT_EQ(image[7], '3');
  for (size_t i = 8; i < 16; ++i) EXPECT_EQ(image[i], fill[i]) << "at " << i;
}

TEST(ImageWriter, FillIsConstantOrRandomBySeed) {
  std::vector<uint8_t> a, b, c;
  std::string error;

  sim::ImageRequest request = Request({}, {}, "42", 4096);
  ASSERT_TRUE(sim::ParseImageFill("0x5a", request));
  ASSERT_TRUE(sim::BuildImage(request, a, nullptr, &error)) << error;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i >= 0x100 && i < 0x106) continue;  // the chip marker
    ASSERT_EQ(a[i], 0x5A) << "at " << i;
  }

  // With no marker the whole image can be compared. The vector still holds the previous image, so
  // a byte left over from it would show.
  request = Request({}, {}, {}, 4096);
  ASSERT_TRUE(sim::ParseImageFill("ff", request));
  ASSERT_TRUE(sim::BuildImage(request, a, nullptr, &error)) << error;
  EXPECT_EQ(a, std::vector<uint8_t>(4096, 0xFF));

  // ParseImageFill is not called here: a fresh request already has a random fill. The version
  // marker is the same in all three images, so a and c can differ only in their fill.
  request = Request("1.05", {}, {}, 65536);
  request.seed = 9;
  ASSERT_TRUE(sim::BuildImage(request, a, nullptr, &error)) << error;
  ASSERT_TRUE(sim::BuildImage(request, b, nullptr, &error)) << error;
  request.seed = 10;
  ASSERT_TRUE(sim::BuildImage(request, c, nullptr, &error)) << error;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Random, not blank: all 256 byte values turn up in 64 KB.
  std::vector<bool> seen(256, false);
  for (uint8_t byte : a) seen[byte] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
}

TEST(ImageWriter, ParsesFillNames) {
  struct Case {
    const char* text;
    bool ok;
    bool random;
    uint8_t byte;
  };
  // A byte needs the 0x or 0X prefix and one or two hex digits, so "0XA" gives 0x0A while "5a" and
  // "0x123" are refused; "ff" is accepted as a name of its own.
  const Case cases[] = {
      {"random", true, true, 0},  {"ff", true, false, 0xFF},   {"0x5a", true, false, 0x5A},
      {"0XA", true, false, 0x0A}, {"0x00", true, false, 0x00}, {"5a", false, false, 0},
      {"0x", false, false, 0},    {"0x123", false, false, 0},  {"0xg1", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sim::ImageRequest request;
    request.random_fill = !c.random;  // must be set by a good parse
    EXPECT_EQ(sim::ParseImageFill(c.text, request), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(request.random_fill, c.random);
    if (!c.random) {
      EXPECT_EQ(request.fill_byte, c.byte);
    }
  }
}

}  // namespace
