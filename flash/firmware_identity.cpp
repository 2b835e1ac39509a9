#include "flash/firmware_identity.h"

#include <algorithm>
#include <cstring>

namespace kestravo {

const char* IdentityKey(IdentityPart part) {
  switch (part) {
    case IdentityPart::kVersion: return "version";
    case IdentityPart::kProject: return "project";
    case IdentityPart::kChipId: return "chip_id";
  }
  return "";
}

const char* IdentityWords(IdentityPart part) {
  return part == IdentityPart::kChipId ? "chip id" : IdentityKey(part);
}

const char* FirmwareIdentity::Text(IdentityPart part) const {
  switch (part) {
    case IdentityPart::kVersion: return version_;
    case IdentityPart::kProject: return project_;
    case IdentityPart::kChipId: return chip_id_;
  }
  return "";
}

void FirmwareIdentity::Set(IdentityPart part, std::string_view text, bool given) {
  // The room of each part, its terminator included.
  char* const texts[] = {version_, project_, chip_id_};
  const size_t room[] = {sizeof version_, sizeof project_, sizeof chip_id_};
  const auto index = static_cast<size_t>(part);
  const size_t length = std::min(text.size(), room[index] - 1);
  std::memset(texts[index], 0, room[index]);
  if (length != 0) std::memcpy(texts[index], text.data(), length);
  given_[index] = given;
}

}  // namespace kestravo
