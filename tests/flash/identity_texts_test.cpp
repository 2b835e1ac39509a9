// The identity's parts are texts of fixed widths, each with whether its source gave it.

#include "flash/firmware_identity.h"
#include "flash/run_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestravo::FirmwareIdentity;
using kestravo::IdentityPart;

// EXPECT_STREQ tells a null pointer from an empty string, so a part that was not set must still
// return a real text.
TEST(FirmwareIdentity, ANewIdentityHasEmptyTextsAndNothingGiven) {
  const FirmwareIdentity identity;
  for (const IdentityPart part : kestravo::kIdentityParts) {
    SCOPED_TRACE(kestravo::IdentityKey(part));
    EXPECT_STREQ(identity.Text(part), "");
    EXPECT_FALSE(identity.Given(part));
  }
  EXPECT_FALSE(identity.AllGiven());
}

// The chip id has a text here while Given is still false for it, so a non-empty text is no sign
// that a source supplied it.
TEST(FirmwareIdentity, TheRunningFirmwaresStartsWithTheNotebooksChipIdAndNothingGiven) {
  const FirmwareIdentity identity = FirmwareIdentity::BeforeEcReads();
  EXPECT_STREQ(identity.Version(), "");
  EXPECT_STREQ(identity.Project(), "");
  EXPECT_STREQ(identity.ChipId(), "QV6342");
  EXPECT_STREQ(identity.ChipCharacters(), "42");
  for (const IdentityPart part : kestravo::kIdentityParts) EXPECT_FALSE(identity.Given(part));
  // A default RunState must start SystemIdentity from this same preset, not from the blank
  // identity of the plain constructor.
  const kestravo::RunState run;
  EXPECT_STREQ(run.SystemIdentity.ChipId(), "QV6342");
}

TEST(FirmwareIdentity, EachTextIsCutToItsWidthAndReplacesTheOneBefore) {
  const std::string long_text(40, 'A');
  struct Case {
    IdentityPart part;
    std::string text;
    std::string kept;
  };
  // The widths are 30, 16 and 6 characters, so QV634299 loses its last two. The NUL case passes an
  // explicit length of 6, since a string built from the bare literal would stop at QV63 and Set
  // would not meet the NUL.
  const Case cases[] = {
      {IdentityPart::kVersion, long_text, long_text.substr(0, 30)},
      {IdentityPart::kVersion, "02.15", "02.15"},
      {IdentityPart::kProject, long_text, long_text.substr(0, 16)},
      {IdentityPart::kProject, "", ""},
      {IdentityPart::kChipId, "QV634299", "QV6342"},
      {IdentityPart::kChipId, std::string("QV63\0X", 6), "QV63"},  // a NUL ends the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kestravo::IdentityKey(c.part)) + " " + c.kept);
    FirmwareIdentity identity;
    identity.Set(c.part, long_text, false);  // a longer text first: nothing of it stays
    identity.Set(c.part, c.text, true);
    EXPECT_EQ(identity.Text(c.part), c.kept);
    EXPECT_TRUE(identity.Given(c.part));
  }
  FirmwareIdentity identity;
  identity.Set(IdentityPart::kChipId, "QV6357", true);
  EXPECT_STREQ(identity.ChipId(), "QV6357");
  EXPECT_STREQ(identity.ChipCharacters(), "57");
}

TEST(FirmwareIdentity, EveryPartStandsOnItsOwnAndAllGivenNeedsAllThree) {
  FirmwareIdentity identity;
  identity.Set(IdentityPart::kVersion, "02.15", true);
  identity.Set(IdentityPart::kProject, "KV630", false);
  identity.Set(IdentityPart::kChipId, "QV6342", true);
  EXPECT_STREQ(identity.Version(), "02.15");
  EXPECT_STREQ(identity.Project(), "KV630") << "a text not given is kept all the same";
  EXPECT_STREQ(identity.ChipId(), "QV6342");
  EXPECT_TRUE(identity.HasVersion());
  EXPECT_FALSE(identity.HasProject());
  EXPECT_TRUE(identity.HasChipId());
  EXPECT_FALSE(identity.AllGiven());
  identity.Set(IdentityPart::kProject, "KV630", true);
  EXPECT_TRUE(identity.AllGiven());
  // The last Set decides the flag as well as the text: the same 02.15 stored with false takes the
  // part back to not given.
  identity.Set(IdentityPart::kVersion, "02.15", false);
  EXPECT_FALSE(identity.AllGiven());
}

// The loops follow kIdentityParts, so reordering that list breaks both strings. Keys and words
// differ in the chip id alone.
TEST(FirmwareIdentity, PartsHaveTheReportsKeysAndTheirOwnWordsInTheRunsOrder) {
  std::string keys;
  std::string words;
  for (const IdentityPart part : kestravo::kIdentityParts) {
    keys += std::string(kestravo::IdentityKey(part)) + ";";
    words += std::string(kestravo::IdentityWords(part)) + ";";
  }
  EXPECT_EQ(keys, "version;project;chip_id;");
  EXPECT_EQ(words, "version;project;chip id;");
}

}  // namespace
