#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace kestravo {

// The three parts of a firmware's identity, in the order a run asks the EC for them and
// every report lists them.
enum class IdentityPart : uint8_t { kVersion, kProject, kChipId };
inline constexpr IdentityPart kIdentityParts[] = {IdentityPart::kVersion, IdentityPart::kProject,
                                                  IdentityPart::kChipId};

// A part's key in a report ("version", "project", "chip_id"), and its words in a line on
// standard error ("version", "project", "chip id").
[[nodiscard]] const char* IdentityKey(IdentityPart part);
[[nodiscard]] const char* IdentityWords(IdentityPart part);

// A firmware's identity as an image's markers or the running EC give it: the version text,
// the project name and the chip id, each a NUL-terminated text of a fixed width, and
// whether its source gave it (the image holds its marker; the EC answered its read). A
// part its source did not give holds what the source left there: nothing for an image,
// whatever the EC's data port gave for the EC. A new identity has empty texts, none given.
class FirmwareIdentity {
 public:
  // The longest text of each part: an image's version may have 30 characters (the EC's
  // answer has at most 16), a project 16; a chip id is the chip family "QV63" and two
  // characters.
  static constexpr size_t kVersionMax = 30;
  static constexpr size_t kProjectMax = 16;
  static constexpr size_t kChipIdLength = 6;
  static constexpr std::string_view kChipFamily = "QV63";

  [[nodiscard]] const char* Version() const { return version_; }
  [[nodiscard]] const char* Project() const { return project_; }
  [[nodiscard]] const char* ChipId() const { return chip_id_; }
  // The two characters after the chip family: the EC gives them as its chip byte's
  // nibbles, each as the character 0x30 + nibble.
  [[nodiscard]] const char* ChipCharacters() const { return chip_id_ + kChipFamily.size(); }
  [[nodiscard]] bool HasVersion() const { return Given(IdentityPart::kVersion); }
  [[nodiscard]] bool HasProject() const { return Given(IdentityPart::kProject); }
  [[nodiscard]] bool HasChipId() const { return Given(IdentityPart::kChipId); }

  [[nodiscard]] const char* Text(IdentityPart part) const;
  [[nodiscard]] bool Given(IdentityPart part) const {
    return given_[static_cast<size_t>(part)];
  }
  // Every part given: the EC answered all three reads.
  [[nodiscard]] bool AllGiven() const { return HasVersion() && HasProject() && HasChipId(); }

  // The part's text becomes text, cut to the part's width (a NUL in it ends the text as
  // it is read); given says whether the source gave it.
  void Set(IdentityPart part, std::string_view text, bool given);

  // The running firmware's identity before the EC is asked: the chip id's buffer holds the
  // family and the chip characters of the notebook the tool is for ("QV6342"), which the
  // chip read then overwrites; no part given.
  [[nodiscard]] static FirmwareIdentity BeforeEcReads();

 private:
  char version_[kVersionMax + 1] = {};
  char project_[kProjectMax + 1] = {};
  char chip_id_[kChipIdLength + 1] = {};
  bool given_[std::size(kIdentityParts)] = {};
};

}  // namespace kestravo
