/*
 * Keeps each identity part in its own fixed buffer and reaches it, its given flag and its report
 * names through the enum's value as an index, so every table here must follow the enum's order.
 */
#include "flash/firmware_identity.h"

#include <algorithm>
#include <cstring>

namespace kestravo {

namespace {

size_t Index(IdentityPart part) { return static_cast<size_t>(part); }

}  // namespace

const char* IdentityKey(IdentityPart part) {
  static constexpr const char* kKeys[] = {"version", "project", "chip_id"};
  return kKeys[Index(part)];
}

const char* IdentityWords(IdentityPart part) {
  static constexpr const char* kWords[] = {"version", "project", "chip id"};
  return kWords[Index(part)];
}

const char* FirmwareIdentity::Text(IdentityPart part) const {
  const char* const texts[] = {version_, project_, chip_id_};
  return texts[Index(part)];
}

void FirmwareIdentity::Set(IdentityPart part, std::string_view text, bool given) {
  // Each part's room, its terminator included.
  char* const texts[] = {version_, project_, chip_id_};
  const size_t room[] = {sizeof version_, sizeof project_, sizeof chip_id_};
  const size_t index = Index(part);
  // A 20-character project is cut to 16, leaving the 17th byte for the NUL.
  const size_t length = std::min(text.size(), room[index] - 1);
  // Clearing the whole buffer terminates the text and removes the tail of a longer earlier one.
  std::memset(texts[index], 0, room[index]);
  // An empty view may carry a null pointer, which memcpy must not be given.
  if (length != 0) std::memcpy(texts[index], text.data(), length);
  given_[index] = given;
}

FirmwareIdentity FirmwareIdentity::BeforeEcReads() {
  FirmwareIdentity identity;
  identity.Set(IdentityPart::kChipId, "QV6342", false);
  return identity;
}

}  // namespace kestravo
