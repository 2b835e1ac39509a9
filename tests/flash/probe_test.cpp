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

namespace {

using testsupport::RecordedNotebook;

TEST(Probe, ReadsOnlyTheIdentityAndTouchesNothingElse) {
  RecordedNotebook b;
  const kestravo::SystemIdentity identity = kestravo::ProbeSystem(b.hw);
  EXPECT_STREQ(identity.SystemVersion, "02.15");
  EXPECT_STREQ(identity.SystemProject, "KV630");
  EXPECT_STREQ(identity.SystemChipId, "QV6342");
  EXPECT_TRUE(identity.answered);
  // The drain reads both data ports ten times; then the three identity commands, and
  // nothing is written anywhere but to the EC.
  EXPECT_EQ(b.io.Reads(0x60), 10u);
  std::string commands;
  for (const testsupport::PortAccess& write : b.io.Writes()) {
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
  EXPECT_FALSE(kestravo::ProbeSystem(b.hw).answered);
}

TEST(Probe, ReportsAsLinesOrAsOneJsonObjectWithUnprintableBytesEscaped) {
  kestravo::SystemIdentity identity;
  std::snprintf(identity.SystemVersion, sizeof identity.SystemVersion, "\xff\xff");
  std::snprintf(identity.SystemProject, sizeof identity.SystemProject, "K\"20\\4");
  identity.answered = false;
  const std::vector<std::pair<std::string, std::string>> dmi = {{"vendor", "QEMU"}};
  EXPECT_EQ(kestravo::ProbeReport(identity, dmi, false),
            "version: \\xff\\xff\nproject: K\"20\\4\nchip_id: QV6342\nvendor: QEMU\n"
            "answered: no\n");
  EXPECT_EQ(kestravo::ProbeReport(identity, dmi, true),
            "{\"version\": \"\\u00ff\\u00ff\", \"project\": \"K\\\"20\\\\4\", \"chip_id\": "
            "\"QV6342\", \"vendor\": \"QEMU\", \"answered\": false}\n");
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
  EXPECT_NE(Output(bin + "/kestravo --probe --machine " + dir, status).find("answered: no"),
            std::string::npos);
  EXPECT_EQ(status, 1);
}

}  // namespace
