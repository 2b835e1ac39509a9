/*
 * Drives the notebook command line in-process through sim::RunSimCli and checks its exit status,
 * its standard output and its standard error, captured in string streams. Commands share nothing
 * in memory here: what one leaves for the next lies in a notebook directory, or an image file,
 * under a temporary root. A typical test therefore makes a notebook with "new" first, then either
 * opens it through sim::Notebook to see what a command stored, or plants a page, trace or flash
 * contents there and lets a later command print them. Refused commands all go through one check
 * for the shape of an error, and most tests then confirm that nothing was written.
 */
#include "sim/tool/sim_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/cp437.h"
#include "sim/image_writer.h"
#include "sim/notebook.h"
#include "sim/notebook_lock.h"
#include "tests/support/image_markers.h"
#include "tests/support/image_files.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::Lines;
using Mode = sim::NotebookLock::Mode;

struct CliResult {
  int status;
  std::string out;
  std::string err;
};

CliResult Cli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = sim::RunSimCli(args, out, err);
  return {status, out.str(), err.str()};
}

// As a command given while a run holds the notebook: it gives up at once.
CliResult CliNoWait(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = sim::RunSimCli(args, out, err, /*busy_wait_ms=*/0);
  return {status, out.str(), err.str()};
}

// Decodes UTF-8 (the glyphs here are all in the Basic Multilingual Plane).
std::u32string DecodeUtf8(const std::string& text) {
  // Example: the smiley arrives as E2 98 BA. The lead keeps its low 4 bits, 0x2; adding six bits
  // from each following byte gives 0x98 and then 0x263A.
  std::u32string decoded;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1Fu : lead & 0x0Fu;
    // The second bound stops a sequence cut off at the end of the text from reading past it; what
    // was gathered so far is still pushed as one character.
    for (size_t k = 1; k < length && i + k < text.size(); ++k)
      c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    decoded.push_back(c);
    i += length;
  }
  return decoded;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index into the result.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An error is one line on stderr and a non-zero status, with nothing on stdout.
void ExpectOneLineError(const CliResult& result) {
  // Failures here are recorded against the calling test, which goes on; even the ASSERT below
  // leaves only this helper.
  EXPECT_NE(result.status, 0);
  EXPECT_TRUE(result.out.empty()) << result.out;
  // Must come before the newline check: on an empty string find gives npos and size() - 1 wraps
  // round to the same value, so the two would compare equal and no message at all would pass for
  // one line.
  ASSERT_FALSE(result.err.empty());
  // The first newline has to be the last character, which rules out both a second line and a
  // missing line end.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

// Gives each test its own new directory, so notebook names such as "nb" can be used again in every
// test without meeting one left by another.
class SimCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kv_sim_cli_XXXXXX";
    // mkdtemp replaces the XXXXXX in the string itself, so it needs a writable buffer, and root_
    // may be set only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The error_code form is used so that a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  // Opens the notebook without powering it on, so that looking at the stored state is not itself a
  // start of the machine. The caller owns the result; used as a temporary, as in
  // Open(dir)->Keys(), it is gone at the end of the statement.
  std::unique_ptr<sim::Notebook> Open(const std::string& dir) {
    std::string error;
    auto notebook = sim::Notebook::Open(dir, /*power_on=*/false, &error);
    EXPECT_NE(notebook, nullptr) << error;
    return notebook;
  }

  fs::path root_;
};

TEST(Cp437, ShowsThePcGlyphsForEveryByte) {
  const std::pair<uint8_t, char32_t> cases[] = {
      {0x00, U' '},      {0x01, U'\u263A'}, {0x03, U'\u2665'}, {0x0D, U'\u266A'}, {0x1A, U'\u2192'},
      {0x1F, U'\u25BC'}, {0x20, U' '},      {0x41, U'A'},      {0x7E, U'~'},      {0x7F, U'\u2302'},
      {0x80, U'\u00C7'}, {0x9E, U'\u20A7'}, {0xB0, U'\u2591'}, {0xB3, U'\u2502'}, {0xC9, U'\u2554'},
      {0xCD, U'\u2550'}, {0xDB, U'\u2588'}, {0xE1, U'\u00DF'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
  };
  // The unary plus promotes the byte to int, so a failure prints it as a number and not as a raw
  // character.
  for (const auto& [byte, glyph] : cases) EXPECT_EQ(sim::Cp437ToUnicode(byte), glyph) << +byte;
  // The UTF-8 form is the same character, and apart from 0x00 drawn as a space no two bytes
  // share a glyph.
  std::u32string all;
  // Counts in an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int byte = 0; byte < 256; ++byte) {
    const auto b = static_cast<uint8_t>(byte);
    EXPECT_EQ(DecodeUtf8(sim::Cp437ToUtf8(b)), std::u32string(1, sim::Cp437ToUnicode(b))) << byte;
    all.push_back(sim::Cp437ToUnicode(b));
  }
  // std::unique drops only neighbouring duplicates, so the glyphs are sorted first. Bytes 0x00 and
  // 0x20 both give a space, hence 255 different glyphs out of 256 bytes.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()) - all.begin(), 255);
}

TEST_F(SimCli, NewRefusesAnExistingNotebookUnlessForced) {
  const std::string dir = Path("nb");
  ASSERT_EQ(Cli({"new", dir}).status, 0);
  // The refused command asks for another project on purpose: finding KV630, the default,
  // afterwards proves that the existing notebook was left as it was.
  ExpectOneLineError(Cli({"new", dir, "--project", "B7730"}));
  EXPECT_EQ(Open(dir)->GetProfile().project, "KV630");
  ASSERT_EQ(Cli({"new", dir, "--project", "B7730", "--force"}).status, 0);
  EXPECT_EQ(Open(dir)->GetProfile().project, "B7730");
}

TEST_F(SimCli, NewOptionsLandInTheProfile) {
  const std::string dir = Path("nb");
  // --fault and --absent are repeated to show that their values add up and a later one does not
  // replace an earlier one.
  const CliResult result = Cli({"new",         dir,
                                "--project",   "K204V",
                                "--version",   "1.05",
                                "--chip-byte", "0xAB",
                                "--trace",     "--flash",
                                "direct",      "--superio-alt",
                                "--fault",     "stuck-bit=0x1234:3",
                                "--fault",     "verify-fail=2",
                                "--fault",     "kbc-stuck",
                                "--absent",    "ehci2",
                                "--absent",    "bus6"});
  ASSERT_EQ(result.status, 0) << result.err;
  const sim::Profile p = Open(dir)->GetProfile();
  EXPECT_EQ(p.project, "K204V");
  EXPECT_EQ(p.version, "1.05");
  EXPECT_EQ(p.chip_byte, 0xAB);
  EXPECT_TRUE(p.trace);
  EXPECT_EQ(p.flash.preset, "direct");
  EXPECT_EQ(p.flash.jedec[0], 0xC2);
  EXPECT_EQ(p.flash.jedec[1], 0x22);
  EXPECT_TRUE(p.superio_alt);
  // The value 0x1234:3 splits at the colon into the flash address and the bit number.
  EXPECT_EQ(p.faults.stuck_bit_address, 0x1234u);
  EXPECT_EQ(p.faults.stuck_bit, 3);
  EXPECT_EQ(p.faults.verify_fail, 2u);
  EXPECT_TRUE(p.faults.kbc_stuck);
  // A fault that was not asked for stays off even though others were set.
  EXPECT_FALSE(p.faults.ec_silent);
  // The profile keeps a set, so the order on the command line, ehci2 before bus6, does not matter.
  EXPECT_EQ(p.absent, (std::set<std::string>{"bus6", "ehci2"}));

  const std::string ids_dir = Path("ids");
  // The five bytes are taken in order: maker, device, then the three jedec bytes, so the last one,
  // 0x10, ends up in jedec[2]. Giving them by hand turns the preset name into "custom".
  ASSERT_EQ(Cli({"new", ids_dir, "--flash-ids", "C2:20:C2:20:10"}).status, 0);
  const sim::FlashIds ids = Open(ids_dir)->GetProfile().flash;
  EXPECT_EQ(ids.preset, "custom");
  EXPECT_EQ(ids.maker, 0xC2);
  EXPECT_EQ(ids.device, 0x20);
  EXPECT_EQ(ids.jedec[2], 0x10);

  // state prints the notebook as JSON.
  const CliResult state = Cli({"state", dir});
  ASSERT_EQ(state.status, 0) << state.err;
  // With exceptions turned off, text that is not JSON yields a discarded value; is_object() is
  // then false and the test fails with the output shown instead of throwing.
  const auto json = nlohmann::json::parse(state.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << state.out;
  EXPECT_EQ(json.at("powered_off"), false);
}

TEST_F(SimCli, NewRefusesBadOptionsAndMakesNothing) {
  // Several cases lie just past a limit: 17 characters where 16 fit, bit 8 where 7 is the highest,
  // 0x142 where one byte is wanted, four flash ids instead of five. Others break a rule of form: a
  // chip byte without 0x, a '$' in the project, or a preset together with explicit ids.
  const std::vector<std::vector<std::string>> cases = {
      {"--project", "ABCDEFGHIJKLMNOPQ"},  // 17 characters
      {"--version", "12345678901234567"},
      {"--project", "KV$30"},
      {"--chip-byte", "42"},
      {"--chip-byte", "0x142"},
      {"--flash", "winbond"},
      {"--flash-ids", "BF:48:BF:25"},
      {"--flash", "sst", "--flash-ids", "BF:48:BF:25:48"},
      {"--fault", "ec-sleepy"},
      {"--fault", "stuck-bit=0x1234:8"},
      {"--absent", "ehci3"},
      {"--no-such-option"},
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(options.front() + (options.size() > 1 ? " " + options[1] : ""));
    // The same directory serves all the cases. That works only because each refusal leaves nothing
    // behind; a leftover notebook would make the next "new" fail for the wrong reason, which the
    // Exists check below would show.
    const std::string dir = Path("nb");
    std::vector<std::string> args = {"new", dir};
    args.insert(args.end(), options.begin(), options.end());
    ExpectOneLineError(Cli(args));
    EXPECT_FALSE(sim::Notebook::Exists(dir));
  }
  // A 16-character project is the longest the EC keeps.
  EXPECT_EQ(Cli({"new", Path("nb"), "--project", "ABCDEFGHIJKLMNOP"}).status, 0);
}

TEST_F(SimCli, CommandsOnAMissingNotebookFailWithOneLine) {
  const std::string dir = Path("none");
  // The first five name a directory that was never made; the last two are an empty command line
  // and an unknown command, which must fail in the same one-line form.
  for (const auto& args : std::vector<std::vector<std::string>>{{"screen", dir},
                                                                {"keys", dir, "y"},
                                                                {"trace", dir},
                                                                {"state", dir},
                                                                {"flash", dir, Path("out.bin")},
                                                                {},
                                                                {"frobnicate"}}) {
    // The empty command line has no args[0] to read, so it gets a label of its own.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    ExpectOneLineError(Cli(args));
  }
  // The flash command must find out that the notebook is missing before it creates its output
  // file.
  EXPECT_FALSE(fs::exists(Path("out.bin")));
}

TEST_F(SimCli, KeysQueueTheirCodesAndAnUnknownKeyQueuesNothing) {
  const std::string dir = Path("nb");
  ASSERT_EQ(Cli({"new", dir}).status, 0);
  // Names and raw codes may be mixed. A code has the scan code in the high byte and the character
  // in the low one: "y" becomes 0x1579, where 0x79 is 'y'. Raw codes are four hex digits in either
  // case, so "1c0d" queues the same as "enter".
  ASSERT_EQ(Cli({"keys", dir, "y", "Y", "n", "N", "enter", "esc", "space", "1c0d", "3B00"}).status,
            0);
  ASSERT_EQ(Cli({"keys", dir, "y"}).status, 0);  // appended behind the others
  const std::deque<uint16_t> expected = {0x1579, 0x1559, 0x316E, 0x314E, 0x1C0D,
                                         0x011B, 0x3920, 0x1C0D, 0x3B00, 0x1579};
  EXPECT_EQ(Open(dir)->Keys(), expected);

  // Each bad key follows a valid "n". The queue must stay exactly as it was, so all the keys have
  // to be checked before the first is stored. The list covers a wrong case, five digits, three
  // digits, a digit that is not hex and an empty string.
  for (const char* bad : {"yes", "Enter", "15790", "157", "15g9", ""}) {
    SCOPED_TRACE(bad);
    ExpectOneLineError(Cli({"keys", dir, "n", bad}));
    EXPECT_EQ(Open(dir)->Keys(), expected);
  }
}

TEST_F(SimCli, ANotebookThatARunHoldsIsBusyForEveryCommand) {
  const std::string dir = Path("nb");
  ASSERT_EQ(Cli({"new", dir, "--trace"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    bool reads_only;  // may go on beside other readers
  };
  // Commands that change the notebook need it to themselves, so a mere reader already blocks them.
  // "trace" falls on either side, depending on --clear.
  const Case cases[] = {
      {{"screen", dir}, true},
      {{"state", dir}, true},
      {{"flash", dir, Path("out.bin")}, true},
      {{"trace", dir}, true},
      {{"keys", dir, "y"}, false},
      {{"trace", dir, "--clear"}, false},
      {{"new", dir, "--project", "B7730", "--force"}, false},
  };
  for (Mode held : {Mode::kExclusive, Mode::kShared}) {
    // Declared inside the loop so that its destruction ends the hold. The second pass takes the
    // lock with no wait, and the checks after the loop need the notebook free again.
    sim::NotebookLock run;
    ASSERT_EQ(run.Take(dir, held, 0, nullptr), sim::NotebookLock::Result::kHeld);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : "") +
                   (held == Mode::kShared ? " beside a reader" : " beside a run"));
      const CliResult result = CliNoWait(c.args);
      // Beside a shared holder the four reading commands succeed and the three writing ones are
      // refused; beside an exclusive holder all seven are refused.
      if (held == Mode::kShared && c.reads_only) {
        EXPECT_EQ(result.status, 0) << result.err;
        continue;
      }
      ExpectOneLineError(result);
      EXPECT_EQ(result.status, sim::kSimCliFailed);
      EXPECT_NE(result.err.find(dir + ": the notebook is busy"), std::string::npos) << result.err;
    }
    // The flash command succeeds in the shared pass and leaves this file; where it was refused
    // there is nothing to remove, which fs::remove accepts.
    fs::remove(Path("out.bin"));
  }
  EXPECT_EQ(Open(dir)->Keys(), std::deque<uint16_t>{}) << "nothing queued while it was busy";
  EXPECT_EQ(Open(dir)->GetProfile().project, "KV630") << "nothing replaced";
  EXPECT_EQ(CliNoWait({"keys", dir, "y"}).status, 0) << "free again";
  EXPECT_EQ(CliNoWait({"image", Path("img.bin")}).status, 0) << "an image needs no notebook";
}

TEST_F(SimCli, ScreenPrintsThePageInUtf8ThenAttributesThenCursor) {
  const std::string dir = Path("nb");
  ASSERT_EQ(Cli({"new", dir}).status, 0);
  {
    // At takes the column first, then the row, and a cell is a character and its attribute. The
    // block destroys the notebook after the save, before the command below opens the same
    // directory.
    auto notebook = Open(dir);
    TextPage& page = notebook->Page();
    page.At(0, 0) = {0xC9, 0x1F};  // the corner of a double frame, white on blue
    page.At(1, 0) = {0xCD, 0x1F};
    page.At(79, 0) = {0xBB, 0x1F};
    page.At(3, 12) = {'O', 0x1E};
    page.At(4, 12) = {'K', 0x1E};
    page.At(5, 12) = {0x00, 0x1E};  // a NUL cell shows as a blank
    page.At(0, 24) = {0x01, 0xCE};  // smiley, blinking yellow on red
    page.cursor_column = 0;
    page.cursor_row = 11;
    page.cursor_start = 0x0B;
    page.cursor_end = 0x0C;
    std::string error;
    ASSERT_TRUE(notebook->Save(&error)) << error;
  }

  const CliResult plain = Cli({"screen", dir});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> text = Lines(plain.out);
  ASSERT_EQ(text.size(), 25u);
  // Width is counted in decoded characters, not bytes: a frame glyph takes three bytes in UTF-8,
  // so line.size() would differ from row to row.
  for (const std::string& line : text) EXPECT_EQ(DecodeUtf8(line).size(), 80u) << line;
  EXPECT_EQ(DecodeUtf8(text[0]), U"╔═" + std::u32string(77, U' ') + U"╗");
  EXPECT_EQ(text[12], "   OK" + std::string(75, ' '));
  EXPECT_EQ(text[24], "☺" + std::string(79, ' '));
  EXPECT_EQ(text[1], std::string(80, ' '));

  const CliResult full = Cli({"screen", dir, "--attributes", "--cursor"});
  ASSERT_EQ(full.status, 0) << full.err;
  const std::vector<std::string> lines = Lines(full.out);
  // 25 lines of text, 25 of attributes and one for the cursor.
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 25), text);
  // Each of the 80 cells is two hex digits, with a space between neighbours but none at the end:
  // 160 + 79 = 239.
  for (int row = 0; row < 25; ++row) EXPECT_EQ(lines[25 + row].size(), 80u * 3 - 1);
  // Puts the space before each cell, so a run can be added behind whatever starts the line. The
  // counts must add up to 80, as in 2 + 77 + 1 for the first row.
  auto repeat = [](const std::string& cell, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " " + cell;
    return out;
  };
  EXPECT_EQ(lines[25], "1f 1f" + repeat("07", 77) + " 1f");
  EXPECT_EQ(lines[25 + 12], "07 07 07 1e 1e 1e" + repeat("07", 74));
  EXPECT_EQ(lines[25 + 24], "ce" + repeat("07", 79));
  // Column and row are printed counting from 1, so the stored 0 and 11 become 1 and 12; the two
  // shape bytes stay as stored, in hex.
  EXPECT_EQ(lines[50], "cursor 1 12 0b 0c");

  {
    auto notebook = Open(dir);
    // 0x2B is the earlier 0x0B with 0x20 added. The raw byte is still printed, and the word
    // "hidden" is put after it.
    notebook->Page().cursor_start = 0x2B;  // bit 5: the cursor is switched off
    std::string error;
    ASSERT_TRUE(notebook->Save(&error)) << error;
  }
  const std::vector<std::string> hidden = Lines(Cli({"screen", dir, "--cursor"}).out);
  ASSERT_EQ(hidden.size(), 26u);
  EXPECT_EQ(hidden[25], "cursor 1 12 2b 0c hidden");
}

TEST_F(SimCli, TraceIsPrintedAndCleared) {
  const std::string dir = Path("nb");
  ASSERT_EQ(Cli({"new", dir, "--trace"}).status, 0);
  {
    auto notebook = Open(dir);
    // The clock moves once, before both entries, so both trace lines carry the time 1234.
    notebook->Clock().Advance(1234);
    notebook->GetTrace().Begin("KESTRAVO");
    notebook->GetTrace().Exit(0);
    std::string error;
    ASSERT_TRUE(notebook->Save(&error)) << error;
  }
  const CliResult printed = Cli({"trace", dir});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(Lines(printed.out), (std::vector<std::string>{"1234 begin KESTRAVO", "1234 exit 0"}));

  ASSERT_EQ(Cli({"trace", dir, "--clear"}).status, 0);
  const CliResult cleared = Cli({"trace", dir});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "");
  // Clearing empties the log but keeps the file. That is why "trace" on a cleared notebook
  // succeeds with no output, while on one made without --trace it is an error.
  EXPECT_TRUE(fs::exists(fs::path(dir) / "trace.log"));

  // A notebook made without --trace has none to print, and nothing to clear.
  const std::string untraced = Path("plain");
  ASSERT_EQ(Cli({"new", untraced}).status, 0);
  ExpectOneLineError(Cli({"trace", untraced}));
  EXPECT_EQ(Cli({"trace", untraced, "--clear"}).status, 0);
}

TEST_F(SimCli, FlashWritesTheWholePart) {
  const std::string dir = Path("nb");
  ASSERT_EQ(Cli({"new", dir}).status, 0);
  {
    auto notebook = Open(dir);
    // The pattern depends on both bytes of the address, so a shifted or repeated 256-byte page
    // would show: 0x0000 holds 0x5A, 0x0100 holds 0x5B and 0x0102 holds 0x59. There is no Save
    // here, so flash writes must reach the disk without one.
    for (uint32_t a = 0; a < sim::FlashStorage::kSize; ++a)
      notebook->Flash().Write(a, static_cast<uint8_t>(0x5A ^ (a >> 8) ^ a));
  }
  const std::string out = Path("flash.out");
  ASSERT_EQ(Cli({"flash", dir, out}).status, 0);
  const std::vector<uint8_t> bytes = ReadFile(out);
  ASSERT_EQ(bytes.size(), 65536u);
  for (uint32_t a = 0; a < bytes.size(); ++a)
    ASSERT_EQ(bytes[a], static_cast<uint8_t>(0x5A ^ (a >> 8) ^ a)) << "at " << a;
}

TEST_F(SimCli, ImageWithoutMarkerOptionsMatchesTheDefaultNotebook) {
  const std::string dir = Path("nb");
  const std::string image_path = Path("img.bin");
  ASSERT_EQ(Cli({"new", dir}).status, 0);
  ASSERT_EQ(Cli({"image", image_path}).status, 0);
  const std::vector<uint8_t> image = ReadFile(image_path);
  ASSERT_EQ(image.size(), 65536u);
  const sim::Profile profile = Open(dir)->GetProfile();

  const auto version = kvtest::FindMarker(image, "VER:");
  const auto project = kvtest::FindMarker(image, "PRJ:");
  const auto chip = kvtest::FindMarker(image, "QV63");
  // Exactly one of each marker must be there before its position is used below.
  ASSERT_EQ(version.size(), 1u);
  ASSERT_EQ(project.size(), 1u);
  ASSERT_EQ(chip.size(), 1u);
  EXPECT_EQ(kvtest::MarkerText(image, version[0]), sim::kImageDefaultVersion);
  EXPECT_EQ(kvtest::MarkerText(image, project[0]), profile.project);
  // The EC makes its two chip characters from the chip byte's nibbles, each + '0'.
  EXPECT_EQ(image[chip[0] + 4], '0' + (profile.chip_byte >> 4));
  // Adding '0' is not the same as printing a hex digit: a nibble of 0xB would give ';' and not
  // 'B'.
  EXPECT_EQ(image[chip[0] + 5], '0' + (profile.chip_byte & 0x0F));
}

TEST_F(SimCli, ImageWritesOnlyTheMarkersAskedFor) {
  struct Case {
    std::vector<std::string> options;
    // An empty string differs from nullptr: the marker must then be present with no text behind
    // it, as in the last case.
    const char* version;  // nullptr: no such marker
    const char* project;
    const char* chip;
  };
  const Case cases[] = {
      {{"--version", "1.05"}, "1.05", nullptr, nullptr},
      {{"--project", "K204V", "--chip", "AB"}, nullptr, "K204V", "AB"},
      {{"--chip", "42", "--size", "300", "--fill", "0x5a"}, nullptr, nullptr, "42"},
      {{"--version", "", "--fill", "ff", "--seed", "3"}, "", nullptr, nullptr},
  };
  // All the cases write to this one path, so the image command has to replace an existing file,
  // unlike "new", without being forced.
  const std::string path = Path("img.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front() + " " + c.options[1]);
    std::vector<std::string> args = {"image", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliResult result = Cli(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<uint8_t> image = ReadFile(path);
    for (const auto& [marker, text] :
         {std::pair{"VER:", c.version}, std::pair{"PRJ:", c.project}, std::pair{"QV63", c.chip}}) {
      const auto found = kvtest::FindMarker(image, marker);
      if (text == nullptr) {
        EXPECT_TRUE(found.empty()) << marker;
        continue;
      }
      ASSERT_EQ(found.size(), 1u) << marker;
      // The chip marker is four characters followed by exactly two of text, so its text is cut out
      // by position; the other two are read through MarkerText.
      const std::string got =
          std::string(marker) == "QV63"
              ? std::string(image.begin() + long(found[0]) + 4, image.begin() + long(found[0]) + 6)
              : kvtest::MarkerText(image, found[0]);
      EXPECT_EQ(got, text) << marker;
    }
  }
  // The chip-only image of 300 bytes: everything but the marker is the fill.
  ASSERT_EQ(Cli({"image", path, "--chip", "42", "--size", "300", "--fill", "0x5a"}).status, 0);
  const std::vector<uint8_t> image = ReadFile(path);
  ASSERT_EQ(image.size(), 300u);
  // The marker takes six bytes, QV63 and 42, and none of them equals the fill, so 294 fill bytes
  // remain.
  EXPECT_EQ(std::count(image.begin(), image.end(), 0x5A), 300 - 6);

  // The sizes cover zero, one more than 16777216, and 10 bytes, which cannot hold the markers
  // written when no marker option is given.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--size", "0"},
                                                               {"--size", "16777217"},
                                                               {"--fill", "zz"},
                                                               {"--chip", "ABC"},
                                                               {"--version", "1$"},
                                                               {"--project", "ABCDEFGHIJKLMNOPQ"},
                                                               {"--size", "10"}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    const std::string bad_path = Path("bad.bin");
    std::vector<std::string> args = {"image", bad_path};
    args.insert(args.end(), bad.begin(), bad.end());
    ExpectOneLineError(Cli(args));
    // A refused command must not leave even an empty file. The path is shared, so a file left by
    // one case would fail the later ones as well.
    EXPECT_FALSE(fs::exists(bad_path));
  }
}

}  // namespace

namespace {

// A fault the preset's flash path never reaches is said when the notebook is made; one the
// path reaches is not.
TEST_F(SimCli, NewSaysWhichFaultsItsFlashPathNeverReaches) {
  struct Case {
    const char* preset;
    const char* fault;
    const char* note;  // "" for none
  };
  // The direct preset reaches both never-blank and bridge-glitch, sst reaches neither, and
  // verify-fail and stuck-bit show that a fault can act on the other presets without a note.
  const Case cases[] = {
      {"sst", "never-blank", "never-blank has no effect with --flash sst"},
      {"generic", "never-blank", "never-blank has no effect with --flash generic"},
      {"direct", "never-blank", ""},
      {"sst", "bridge-glitch=3:10", "bridge-glitch has no effect with --flash sst"},
      {"direct", "bridge-glitch=3:10", ""},
      {"sst", "verify-fail=1", ""},
      {"generic", "stuck-bit=0x10", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + c.fault);
    // Each case gets a directory of its own, since "new" refuses one that already holds a
    // notebook.
    const CliResult made = Cli({"new", Path("nb" + std::to_string(n++)), "--flash", c.preset,
                                "--fault", c.fault});
    // A fault without effect is only a note: the notebook is still made and the status stays 0,
    // though the text goes to standard error.
    EXPECT_EQ(made.status, 0) << made.err;
    if (*c.note == '\0') {
      EXPECT_EQ(made.err, "");
    } else {
      EXPECT_NE(made.err.find(c.note), std::string::npos) << made.err;
      EXPECT_EQ(std::count(made.err.begin(), made.err.end(), '\n'), 1) << made.err;
    }
  }
}

}  // namespace

namespace {

// A command line that is not understood names what was wrong and the help to read, the
// program's own by name: the unknown command itself, or the command whose options failed.
TEST(SimCliUsage, NamesTheUnknownCommandAndTheHelpToRead) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // the whole line on standard error
  };
  const std::string commands = "new, trace, screen, keys, image, state, flash";
  // An option in front of any command counts as no command given, so "--frobnicate" alone gets the
  // same line as an empty command line. A word behind an unknown command changes nothing.
  const Case cases[] = {
      {{"bogus"},
       "kestravo-sim: unknown command \"bogus\"; the commands: " + commands +
           " (see kestravo-sim --help)\n"},
      {{"bogus", "nb"},
       "kestravo-sim: unknown command \"bogus\"; the commands: " + commands +
           " (see kestravo-sim --help)\n"},
      {{}, "kestravo-sim: no command given; the commands: " + commands + " (see kestravo-sim --help)\n"},
      {{"--frobnicate"},
       "kestravo-sim: no command given; the commands: " + commands + " (see kestravo-sim --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CliResult result = Cli(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Sub-commands added later join the list: only its start is fixed here.
    const std::string start = c.expected.substr(0, c.expected.find(commands) + commands.size());
    // Compares only up to the end of the known names, so a command appended to the list does not
    // break the test; the pointer to the help is then looked for separately, wherever it stands.
    EXPECT_EQ(result.err.substr(0, start.size()), start);
    EXPECT_NE(result.err.find("(see kestravo-sim --help)\n"), std::string::npos) << result.err;
  }
  // Once the command itself is known, the message points to that command's help and not to the
  // general one.
  const CliResult bad_option = Cli({"image", "--frobnicate", "out.bin"});
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_NE(bad_option.err.find("(see kestravo-sim image --help)\n"), std::string::npos)
      << bad_option.err;
  // The command was given, so the bad option must not be reported as a missing subcommand.
  EXPECT_EQ(bad_option.err.find("A subcommand is required"), std::string::npos);
  // The test makes no notebook called nb: the filter value has to be refused as bad usage, whether
  // or not there is anything to read.
  const CliResult bad_filter = Cli({"trace", "nb", "--ops", "nonsense"});
  EXPECT_EQ(bad_filter.status, 2);
  EXPECT_NE(bad_filter.err.find("(see kestravo-sim trace --help)\n"), std::string::npos)
      << bad_filter.err;
}

// Every --fault value that is refused names the rule it breaks, and a kind given twice is a
// usage error rather than a fault silently dropped.
TEST(SimCliFaults, ARefusedFaultNamesItsRuleAndARepeatIsAUsageError) {
  test_support::TempDirectory temp;
  struct Case {
    std::vector<std::string> faults;
    std::string said;
  };
  // The values test the edges of each rule: 0 where 1 is the least, address 0x10000 just past
  // 0xFFFF, bit 8 just past 7. In the repeats, the two uses need be neither adjacent nor different
  // in value.
  const Case cases[] = {
      {{"bridge-glitch=0:5"}, "N must be at least 1"},
      {{"bridge-glitch=5:0"}, "MS must be at least 1"},
      {{"bridge-glitch=5"}, "it needs N:MS"},
      {{"bridge-glitch=x:5"}, "N must be a number of bridge writes"},
      {{"stuck-bit=0x10000"}, "ADDR must be a flash address from 0 to 0xFFFF"},
      {{"stuck-bit=0x10:8"}, "BIT must be a bit number from 0 to 7"},
      {{"verify-fail=1000001"}, "N must be a number of read-backs"},
      {{"no-such"}, "is not one of"},
      {{"stuck-bit=0x10", "stuck-bit=0x20"}, "--fault stuck-bit is given twice"},
      {{"verify-fail=1", "ec-silent", "verify-fail=2"}, "--fault verify-fail is given twice"},
      {{"ec-silent", "ec-silent"}, "--fault ec-silent is given twice"},
  };
  int made = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"new", temp.Path() + "/nb" + std::to_string(++made)};
    // Each fault becomes its own pair of arguments, so two faults give --fault A --fault B, as a
    // user would type them.
    for (const std::string& fault : c.faults) args.insert(args.end(), {"--fault", fault});
    SCOPED_TRACE(testing::PrintToString(args));
    std::ostringstream out, err;
    EXPECT_EQ(sim::RunSimCli(args, out, err), sim::kSimCliBadUsage);
    const std::string said = err.str();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  // Kinds that differ all act.
  std::ostringstream out, err;
  const std::string nb = temp.Path() + "/both";
  ASSERT_EQ(sim::RunSimCli({"new", nb, "--fault", "stuck-bit=0x10:3", "--fault", "verify-fail=2"},
                           out, err),
            0)
      << err.str();
  // Reads the stored file as text and not through sim::Notebook, so it also fixes the form on
  // disk: the address given as 0x10 is written in decimal, as 16.
  const std::string profile = test_support::ReadText(nb + "/profile.json");
  EXPECT_NE(profile.find("\"verify_fail\": 2"), std::string::npos) << profile;
  EXPECT_NE(profile.find("\"stuck_bit_address\": 16"), std::string::npos) << profile;
}

}  // namespace
