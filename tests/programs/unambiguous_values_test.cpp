// Values that could be read two ways are not: a report names a file that is not UTF-8 by
// its bytes too, and a notebook file with a key given twice is refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/text_files.h"

namespace {

const std::string kBin = KESTRAVO_BIN_DIR;

TEST(UnambiguousValues, AReportGivesTheBytesOfAFileNameThatIsNotUtf8) {
  if (::access((kBin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  test_support::TempDirectory temp;
  const std::string dir = temp.Path();
  const std::string discarded = test_support::DiscardedOutput(dir);
  ASSERT_EQ(std::system(("cd " + dir + " && " + kBin + "/kestravo-sim new nb >" + discarded + " && " +
                         kBin + "/kestravo-sim image img.bin >" + discarded)
                            .c_str()),
            0);
  // "caf\xe9.bin" in Latin-1: read as Latin-1 it would be "café.bin", a name of other bytes.
  const std::string latin1 = "caf\xe9.bin";
  std::filesystem::copy_file(dir + "/img.bin", dir + "/" + latin1);
  const std::string command = "cd " + dir + " && " + kBin + "/kestravo --fast --machine nb --report r.json " +
                              "\"$(printf 'caf\\351.bin')\" >" + discarded + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const nlohmann::json report = nlohmann::json::parse(test_support::ReadText(dir + "/r.json"));
  EXPECT_EQ(report["image"]["file_hex"], "636166e92e62696e");
  const std::string shown = report["image"]["file"];
  EXPECT_NE(shown, "caf\xc3\xa9.bin") << "the Latin-1 reading of the name";
  EXPECT_EQ(shown, "caf\xef\xbf\xbd.bin");
  // A UTF-8 name stays as it is, with no bytes beside it.
  std::filesystem::copy_file(dir + "/img.bin", dir + "/caf\xc3\xa9.bin");
  ASSERT_EQ(std::system(("cd " + dir + " && " + kBin +
                         "/kestravo --fast --machine nb --report r2.json caf\xc3\xa9.bin >" +
                         discarded + " 2>&1")
                            .c_str()),
            0);
  const nlohmann::json utf8 = nlohmann::json::parse(test_support::ReadText(dir + "/r2.json"));
  EXPECT_EQ(utf8["image"]["file"], "caf\xc3\xa9.bin");
  EXPECT_FALSE(utf8["image"].contains("file_hex"));
}

TEST(UnambiguousValues, ANotebookFileWithAKeyGivenTwiceIsRefused) {
  test_support::TempDirectory temp;
  const std::string nb = temp.Path() + "/nb";
  std::string error;
  ASSERT_NE(sim::Notebook::Create(nb, sim::Profile{}, /*force=*/false, &error), nullptr) << error;
  const std::string state = test_support::ReadText(nb + "/state.json");
  ASSERT_EQ(state.rfind("{", 0), 0u);
  // The same top-level key twice; the last one would silently win.
  const nlohmann::json parsed = nlohmann::json::parse(state);
  const std::string first = parsed.begin().key();
  const std::string doubled =
      "{\"" + first + "\": " + parsed.begin().value().dump() + "," + state.substr(1);
  std::ofstream(nb + "/state.json", std::ios::trunc) << doubled;
  error.clear();
  EXPECT_EQ(sim::Notebook::Open(nb, false, &error), nullptr);
  EXPECT_NE(error.find("state.json: the key \"" + first + "\" is given twice"), std::string::npos)
      << error;
  // The file as it was opens again.
  std::ofstream(nb + "/state.json", std::ios::trunc) << state;
  ASSERT_NE(sim::Notebook::Open(nb, false, &error), nullptr) << error;
}

}  // namespace
