// A probe is a safe first contact: the identity reads of a run and nothing else.

#include "flash/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/ec_device.h"
#include "sim/profile.h"
#include "tests/support/image_files.h"
#include "tests/support/recorded_notebook.h"
#include "tests/support/run_recorder.h"
#include "tests/support/text_files.h"

namespace {

using kestravo::FirmwareIdentity;
using kestravo::IdentityPart;
using test_support::RecordedNotebook;

TEST(Probe, ReadsOnlyTheIdentityAndTouchesNothingElse) {
  RecordedNotebook b;
  const FirmwareIdentity identity = kestravo::ProbeSystem(b.hw);
  EXPECT_STREQ(identity.Version(), "02.15");
  EXPECT_STREQ(identity.Project(), "KV630");
  EXPECT_STREQ(identity.ChipId(), "QV6342");
  EXPECT_TRUE(identity.AllGiven());
  // The drain reads both data ports ten times; then the three identity commands, and
  // nothing is written anywhere but to the EC.
  EXPECT_EQ(b.io.Reads(0x60), 10u);
  std::string commands;
  for (const test_support::PortAccess& write : b.io.Writes()) {
    ASSERT_TRUE(write.port == 0x66 || write.port == 0x62) << std::hex << write.port;
    commands += write.port == 0x66 ? "c" : "d";
    commands += std::to_string(write.value) + " ";
  }
  EXPECT_EQ(commands, "c147 c146 c128 d222 ");  // 0x93, 0x92, 0x80 and its address 0xDE
  EXPECT_FALSE(b.nb.Ec().InFlashUpdateMode());
  EXPECT_FALSE(b.nb.Ec().ShutDown());
}

TEST(Probe, ASilentEcIsReportedAsNotAnswering) {
  sim::Profile profile;
  profile.faults.ec_silent = true;
  RecordedNotebook b(profile);
  const FirmwareIdentity identity = kestravo::ProbeSystem(b.hw);
  for (const IdentityPart part : kestravo::kIdentityParts)
    EXPECT_FALSE(identity.Given(part)) << kestravo::IdentityKey(part);
}

TEST(Probe, ReportsAsLinesOrAsOneJsonObjectWithUnprintableBytesEscaped) {
  FirmwareIdentity identity;
  identity.Set(IdentityPart::kVersion, "\xff\xff", true);
  identity.Set(IdentityPart::kProject, "K\"20\\4", true);
  identity.Set(IdentityPart::kChipId, "QV6342", true);
  const std::vector<std::pair<std::string, std::string>> dmi = {{"vendor", "QEMU"}};
  EXPECT_EQ(kestravo::ProbeReport(identity, dmi, false),
            "version: \\xff\\xff\nproject: K\"20\\4\nchip_id: QV6342\nvendor: QEMU\n"
            "answered: yes\n");
  EXPECT_EQ(kestravo::ProbeReport(identity, dmi, true),
            "{\"version\": \"\\u00ff\\u00ff\", \"project\": \"K\\\"20\\\\4\", \"chip_id\": "
            "\"QV6342\", \"vendor\": \"QEMU\", \"answered\": true}\n");
}

// A read the EC did not answer shows no text: not the bytes its port gave, nor the chip id
// built from them. The text form leaves the field empty and JSON has null, as --info does
// for a marker the image lacks; the line for standard error names the reads not answered.
TEST(Probe, AReadNotAnsweredIsNoIdentityInTextOrJson) {
  struct Case {
    const char* what;
    bool version, project, chip;
    std::string text, json, line;
  };
  const Case cases[] = {
      {"none answered", false, false, false,
       "version: \nproject: \nchip_id: \nanswered: no\n",
       "{\"version\": null, \"project\": null, \"chip_id\": null, \"answered\": false}\n",
       "the EC did not answer the identity reads (version, project, chip id)"},
      {"chip only missing", true, true, false,
       "version: 02.15\nproject: KV630\nchip_id: \nanswered: no\n",
       "{\"version\": \"02.15\", \"project\": \"KV630\", \"chip_id\": null, \"answered\": false}\n",
       "the EC did not answer the identity reads (chip id)"},
      {"all answered", true, true, true,
       "version: 02.15\nproject: KV630\nchip_id: QV6300\nanswered: yes\n",
       "{\"version\": \"02.15\", \"project\": \"KV630\", \"chip_id\": \"QV6300\", \"answered\": true}\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FirmwareIdentity identity;
    identity.Set(IdentityPart::kVersion, "02.15", c.version);
    identity.Set(IdentityPart::kProject, "KV630", c.project);
    identity.Set(IdentityPart::kChipId, "QV6300", c.chip);  // what a silent port gives: 0x00
    const FirmwareIdentity shown = kestravo::AnsweredOnly(identity);
    // The texts not answered are gone, the chip family too; the answered ones stay.
    EXPECT_STREQ(shown.Version(), c.version ? "02.15" : "");
    EXPECT_STREQ(shown.Project(), c.project ? "KV630" : "");
    EXPECT_STREQ(shown.ChipId(), c.chip ? "QV6300" : "");
    EXPECT_EQ(kestravo::ProbeReport(shown, {}, false), c.text);
    EXPECT_EQ(kestravo::ProbeReport(shown, {}, true), c.json);
    EXPECT_EQ(kestravo::ProbeUnansweredLine(identity), c.line);
  }
}

std::string Output(const std::string& command, int& status) {
  std::string text;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[256];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  status = WEXITSTATUS(::pclose(pipe));
  return text;
}

TEST(Probe, TheProgramPrintsTheNotebooksIdentityAndLeavesItRunning) {
  const std::string bin = KESTRAVO_BIN_DIR;
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  test_support::TempDirectory temp;
  const std::string dir = temp.Path() + "/nb";
  int status = -1;
  Output(bin + "/kestravo-sim new " + dir, status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Output(bin + "/kestravo --probe --machine " + dir, status),
            "version: 02.15\nproject: KV630\nchip_id: QV6342\nanswered: yes\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Output(bin + "/kestravo --machine " + dir + " --probe --json", status),
            "{\"version\": \"02.15\", \"project\": \"KV630\", \"chip_id\": \"QV6342\", "
            "\"answered\": true}\n");
  EXPECT_EQ(status, 0);
  const std::string state = Output(bin + "/kestravo-sim state " + dir, status);
  EXPECT_NE(state.find("\"shutdown\": false"), std::string::npos) << "no EC_CMD_FINAL";

  Output(bin + "/kestravo-sim new --force --fault ec-silent " + dir, status);
  ASSERT_EQ(status, 0);
  const std::string err = temp.Path() + "/probe.err";
  EXPECT_EQ(Output(bin + "/kestravo --probe --machine " + dir + " 2>" + err, status),
            "version: \nproject: \nchip_id: \nanswered: no\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(test_support::ReadText(err),
            "kestravo: the EC did not answer the identity reads (version, project, chip id)\n");
  EXPECT_EQ(Output(bin + "/kestravo --probe --json --machine " + dir + " 2>" + err, status),
            "{\"version\": null, \"project\": null, \"chip_id\": null, \"answered\": false}\n");
  EXPECT_EQ(status, 1);
}

}  // namespace
