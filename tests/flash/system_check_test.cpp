/*
 * Drives the system check against a simulated notebook and compares its decisions, screen cells,
 * port writes and key reads with tables of expected results. Validation tests start the machine,
 * read the system's identity, put an image's markers into the run state and then let the check ask
 * its questions; what it decided is read back from that same run state. Other tests run the whole
 * program and use the recorded event log to show what a refused run does and leaves undone. The
 * last group covers an EC that gives no identity, first through the predicate that judges the
 * three texts and then through the flash, read and verify runs. Order matters throughout: the log
 * is cleared after the set-up, so that its first entry belongs to the step under test.
 */
#include "flash/system_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "flash/driver.h"
#include "flash/ec_host.h"
#include "flash/image_identification.h"
#include "flash/screens.h"
#include "sim/ec_device.h"
#include "tests/support/run_recorder.h"

namespace {

using kestravo::kMsgChipPrompt;
using kestravo::kMsgNotCorrect;
using kestravo::kMsgProjectPrompt;
using kestravo::kMsgPromptCleared;
using kestravo::RunState;
using test_support::CellsText;
using test_support::Markers;
using test_support::MarkedImage;
using test_support::RowAttributes;
using test_support::RowText;
using test_support::RunEvent;
using test_support::RunRecorder;

// Each key is one word with the scan code in the high byte and the character in the low byte.
// 0x1579 is scan code 0x15 with 'y' (0x79), while 0x2C79 is the same character from scan code
// 0x2C, so the pair tells a test of the scan code from a test of the character.
constexpr uint16_t kKeyY = 0x1579;
constexpr uint16_t kKeyShiftY = 0x1559;
constexpr uint16_t kKeyAltY = 0x1500;      // scan code 0x15, no character
constexpr uint16_t kKeyN = 0x316E;
constexpr uint16_t kKeyEnter = 0x1C0D;
constexpr uint16_t kKeyEscape = 0x011B;
constexpr uint16_t kKeyUp = 0x4800;        // extended key
constexpr uint16_t kKeyOtherY = 0x2C79;    // 'y' from the Z key position (German layout)
constexpr uint16_t kKeyLeftOver = 0x3920;  // space: must still be queued after the check

// The junk differs in character and attribute from the texts and colours expected on the row, so a
// cell that was not written can be told from one that was.
constexpr uint8_t kJunk = 'Q';
constexpr uint8_t kJunkAttribute = 0x4E;
constexpr uint8_t kPromptAttribute = 0x1E;  // yellow on blue
constexpr uint8_t kErrorAttribute = 0x1C;   // light red on blue

// A notebook whose system identity has been read, as phase 6 leaves it, with an image
// scanned and shown on the identity screen; the message row holds junk, so that what the
// validation writes there shows.
class Validation {
 public:
  // The members are all constructed before this body runs, so context_ can be used here. The
  // identity read fills run_.SystemIdentity, which Validate later has the image compared with.
  explicit Validation(const sim::Profile& profile = sim::Profile{}) : r_(profile) {
    kestravo::SystemCheckStartUp(r_.machine());
    kestravo::MainScreen(r_.sim().screen, kestravo::kLogoMode);
    kestravo::SystemCheckReadIdentity(context_);
  }

  // Prepares the run state and the screen, queues the keys and returns the check's go or no-go.
  // SystemCheckValidate receives no image, only context_, so what it knows of the image is what is
  // stored in run_ here.
  bool Validate(const std::vector<uint8_t>& image, const std::vector<uint16_t>& keys) {
    const kestravo::ScannedImage scanned =
        kestravo::ScanImage(image.data(), static_cast<uint32_t>(image.size()));
    run_.ImageIdentity = scanned.identity;
    run_.ImageChecksum = scanned.checksum;
    run_.VersionFound = run_.ImageIdentity.HasVersion();
    run_.ImageLength = static_cast<uint32_t>(image.size());
    kestravo::MainScreen(r_.sim().screen, kestravo::kIdentityMode);
    kestravo::ShowIdentity(r_.sim().screen, run_);
    // Columns count from 1 and the page's cells from 0, so this fills cells 1 to 78 and leaves
    // columns 1 and 80 as the screen drew them. It has to follow MainScreen and ShowIdentity, or
    // their drawing could replace the junk.
    for (int column = 2; column <= 79; ++column)
      r_.nb().Page().At(column - 1, kestravo::MessageRow - 1) = {kJunk, kJunkAttribute};
    for (uint16_t key : keys) r_.nb().Keys().push_back(key);
    // Queued behind the prompts' keys. If a prompt read one key too many, this one would be gone
    // and the queue would no longer hold exactly one entry.
    r_.nb().Keys().push_back(kKeyLeftOver);
    // Last step before the check, so that Outline shows the check's own events and none of the
    // set-up's.
    r_.ClearLog();
    return kestravo::SystemCheckValidate(context_);
  }

  // The validation's port writes and key reads: U/M an IRQ1 unmask/mask at the master
  // 8259, K a key read, '.' anything else.
  std::string Outline() const {
    // Bit 1 of the master mask belongs to IRQ1, and a set bit means masked: a write with 0x02 set
    // gives 'M', one with it clear gives 'U'. One prompt therefore reads "UKM" and two read
    // "UKMUKM".
    std::string outline;
    for (const RunEvent& e : r_.Log()) {
      if (e.kind == RunEvent::kKey)
        outline += 'K';
      else if (e.kind == RunEvent::kOut && e.port == 0x21)
        outline += (e.value & 0x02) ? 'M' : 'U';
      else
        outline += '.';
    }
    return outline;
  }

  RunRecorder& recorder() { return r_; }
  RunState& run() { return run_; }

 private:
  // The order of these members matters: context_ is built from the other three, so it must be
  // declared after them.
  RunRecorder r_;
  RunState run_;
  kestravo::RunGuards guards_;
  kestravo::RunContext context_{r_.machine(), run_, guards_};
};

// The message row as the texts written at column 4 leave it over the junk.
std::pair<std::string, std::string> ExpectedMessageRow(
    const std::vector<std::pair<const char*, uint8_t>>& writes) {
  // Columns 1 and 80 come from the screen's own row text with attribute 0x1F; the loop lays the
  // same junk over the rest as Validate does.
  std::string text = std::string(kestravo::MainScreenRowText(kestravo::MessageRow,
                                                             kestravo::kIdentityMode));
  std::string attributes(80, '\x1F');
  for (int column = 2; column <= 79; ++column) {
    text[column - 1] = static_cast<char>(kJunk);
    attributes[column - 1] = static_cast<char>(kJunkAttribute);
  }
  // The writes are applied in order, so a shorter text leaves the tail of an earlier one standing,
  // as on the real page. Index 3 is column 4, and each replacement is as long as what it replaces,
  // which keeps the row at its width.
  for (const auto& [message, attribute] : writes) {
    const std::string s = message;
    text.replace(3, s.size(), s);
    attributes.replace(3, s.size(), s.size(), static_cast<char>(attribute));
  }
  return {text, attributes};
}

// Each case starts from a new Validation, so no key, message or accepted flag carries over. The
// chip question comes before the project question, and a declined chip does not keep the project
// from being asked; the go result needs both accepted and a version marker in the image.
TEST(SystemCheck, PromptsReadOneKeyEachWithIrq1OpenOnlyForTheReadAndOnlyScanCode15IsYes) {
  const std::pair<const char*, uint8_t> chip{kMsgChipPrompt, kPromptAttribute};
  const std::pair<const char*, uint8_t> project{kMsgProjectPrompt, kPromptAttribute};
  const std::pair<const char*, uint8_t> cleared{kMsgPromptCleared, kPromptAttribute};
  const std::pair<const char*, uint8_t> not_correct{kMsgNotCorrect, kErrorAttribute};
  // The fields are version, project and chip id. The default system matches "KV630" and "QV6342",
  // so each of these sets differs from it just where its name says.
  const Markers chip_differs{"1.23", "KV630", "QV6343"};
  const Markers project_differs{"1.23", "kv630", "QV6342"};  // the comparison keeps case
  const Markers both_differ{"1.23", "kv630", "QV6343"};
  struct Case {
    const char* name;
    Markers markers;
    std::vector<uint16_t> keys;  // exactly the keys the prompts read
    std::vector<std::pair<const char*, uint8_t>> row;
    bool go;
    bool project_accepted;
    bool chip_accepted;
  };
  // Missing markers are treated differently. Without a project marker the question is asked, and a
  // yes accepts it; without a chip marker nothing is asked and the chip counts as accepted.
  // Without a version marker the run is refused whatever the answers: the chip may still be asked
  // about, but a differing project is set to not accepted without a question, and the error text
  // is the last thing written.
  const std::vector<Case> cases = {
      {"everything matches", Markers{}, {}, {}, true, true, true},
      {"chip differs, y", chip_differs, {kKeyY}, {chip, cleared}, true, true, true},
      {"chip differs, Shift-Y", chip_differs, {kKeyShiftY}, {chip, cleared}, true, true, true},
      {"chip differs, Alt-Y", chip_differs, {kKeyAltY}, {chip, cleared}, true, true, true},
      {"chip differs, n", chip_differs, {kKeyN}, {chip}, false, true, false},
      {"chip differs, Enter", chip_differs, {kKeyEnter}, {chip}, false, true, false},
      {"chip differs, Escape", chip_differs, {kKeyEscape}, {chip}, false, true, false},
      {"chip differs, cursor up", chip_differs, {kKeyUp}, {chip}, false, true, false},
      {"chip differs, y from another key", chip_differs, {kKeyOtherY}, {chip}, false, true, false},
      {"project differs, y", project_differs, {kKeyY}, {project, cleared}, true, true, true},
      {"project differs, n", project_differs, {kKeyN}, {project}, false, false, true},
      {"both differ, n then y", both_differ, {kKeyN, kKeyY}, {chip, project, cleared},
       false, true, false},
      {"both differ, y then n", both_differ, {kKeyY, kKeyN}, {chip, cleared, project},
       false, false, true},
      {"both differ, y then y", both_differ, {kKeyY, kKeyY}, {chip, cleared, project, cleared},
       true, true, true},
      {"no project marker, y", {"1.23", "", "QV6342"}, {kKeyY}, {project, cleared},
       true, true, true},
      {"no project marker, Escape", {"1.23", "", "QV6342"}, {kKeyEscape}, {project},
       false, false, true},
      {"no chip marker: never asked", {"1.23", "KV630", ""}, {}, {}, true, true, true},
      {"no version marker", {"", "KV630", "QV6342"}, {}, {not_correct}, false, true, true},
      {"no version marker, project differs: not asked", {"", "kv630", "QV6342"}, {},
       {not_correct}, false, false, true},
      {"no version marker, chip differs, y", {"", "KV630", "QV6343"}, {kKeyY},
       {chip, cleared, not_correct}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Validation v;
    const bool go = v.Validate(MarkedImage(65536, c.markers), c.keys);
    EXPECT_EQ(go, c.go);
    EXPECT_EQ(v.run().ProjectAccepted, c.project_accepted);
    EXPECT_EQ(v.run().ChipAccepted, c.chip_accepted);
    EXPECT_EQ(v.run().RunOutcome,
              c.go ? kestravo::RunOutcome::Completed : kestravo::RunOutcome::Refused);
    EXPECT_FALSE(v.run().ExemptProject);

    std::string outline;
    // With no keys the expected outline stays empty, so a case without prompts also proves that
    // the check wrote to no port at all.
    for (size_t i = 0; i < c.keys.size(); ++i) outline += "UKM";
    EXPECT_EQ(v.Outline(), outline) << "IRQ1 unmasked just around each key read, no other port";
    ASSERT_EQ(v.recorder().nb().Keys().size(), 1u) << "one key read per prompt";
    EXPECT_EQ(v.recorder().nb().Keys().front(), kKeyLeftOver);

    // A declined prompt is not cleared, so its text must still be on the row here, while an
    // accepted one must have been blanked before the next text.
    const auto [text, attributes] = ExpectedMessageRow(c.row);
    EXPECT_EQ(RowText(v.recorder().page(), kestravo::MessageRow), text);
    EXPECT_EQ(RowAttributes(v.recorder().page(), kestravo::MessageRow), attributes);
  }
}

// The prompt's 66 characters cover columns 4 to 69, and the 71 blanks cover columns 4 to 74.
// Columns 70 to 74 therefore go straight from junk to blank, and the junk on either side must
// survive.
TEST(SystemCheck, AYesBlanksExactlyColumns4To74OfTheMessageRow) {
  Validation v;
  ASSERT_TRUE(v.Validate(MarkedImage(65536, {"1.23", "KV630", "QV6343"}), {kKeyY}));
  const TextPage& page = v.recorder().page();
  EXPECT_EQ(CellsText(page, kestravo::MessageRow, 2, 3), "QQ");
  EXPECT_EQ(CellsText(page, kestravo::MessageRow, 4, 74), std::string(71, ' '));
  EXPECT_EQ(CellsText(page, kestravo::MessageRow, 75, 79), "QQQQQ")
      << "the chip prompt is 66 characters: the blanks reach past it, to column 74 only";
}

// The system's name has to match in full and in case: "K204" is too short, "K204VX" too long and
// "b7730" in the wrong case. The image's marker need not be equal to it, only present, which is
// why K204V with a KV630 image is exempt although the question is asked, and K204V without a
// marker is not, even after a yes.
TEST(SystemCheck, ExemptProjectComesFromTheSystemNameAndOnlyWithAnImageProjectMarker) {
  struct Case {
    const char* system;
    const char* image_project;  // "" : no project marker
    std::vector<uint16_t> keys;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {"K204V", "K204V", {}, true},
      {"B7730", "B7730", {}, true},
      {"K204V", "KV630", {kKeyY}, true},  // the project prompt is still asked
      {"K204V", "", {kKeyY}, false},
      {"B7730", "", {kKeyY}, false},
      {"K204", "K204", {}, false},
      {"K204VX", "K204VX", {}, false},
      {"b7730", "b7730", {}, false},
      {"KV630", "KV630", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " / " + c.image_project);
    sim::Profile profile;
    profile.project = c.system;
    Validation v(profile);
    EXPECT_STREQ(v.run().SystemIdentity.Project(), c.system);
    EXPECT_TRUE(v.Validate(MarkedImage(65536, {"1.23", c.image_project, "QV6342"}), c.keys));
    EXPECT_EQ(v.run().ExemptProject, c.exempt);
    // Only the left-over key remains, so exemption neither added nor saved a key read.
    EXPECT_EQ(v.recorder().nb().Keys().size(), 1u);
  }
}

TEST(SystemCheck, IdentityIsReadAfterMaskingAndDrainingStaleAnswers) {
  struct Case {
    uint8_t chip_byte;
    const char* chip_id;
  };
  // Each half of the chip byte becomes one character by adding it to '0', with no step to letters
  // above 9. 0x42 gives "42", while 0xAB gives 0x3A and 0x3B, which are ':' and ';'.
  for (const Case& c : {Case{0x42, "QV6342"}, Case{0xAB, "QV63:;"}, Case{0x07, "QV6307"}}) {
    SCOPED_TRACE(c.chip_id);
    sim::Profile profile;
    profile.chip_byte = c.chip_byte;
    profile.version = "03.07A";
    profile.project = "B7730";
    RunRecorder r(profile);
    kestravo::SystemCheckStartUp(r.machine());
    // An earlier program left an answer of the EC unread in its data port.
    Hardware& hw = r.machine().hw;
    // Asks for the byte at address 0xDE and does not fetch the answer. The OBF check below makes
    // sure the answer really is waiting; otherwise the identity read would have nothing stale to
    // drain and the test would prove nothing.
    ASSERT_TRUE(kestravo::EcWriteCommand(hw, kestravo::RD_EC));
    ASSERT_TRUE(kestravo::EcWriteData(hw, 0xDE));
    r.sim().delay.Wait(1);
    ASSERT_TRUE(hw.io.In8(kestravo::EC_SC) & kestravo::OBF);
    // Drops the request made above, so that the log starts with the identity read's first mask
    // write and EcOutline counts its requests alone.
    r.ClearLog();

    RunState run;
    kestravo::RunGuards guards;
    kestravo::RunContext context{r.machine(), run, guards};
    kestravo::SystemCheckReadIdentity(context);
    EXPECT_STREQ(run.SystemIdentity.Version(), "03.07A");
    EXPECT_STREQ(run.SystemIdentity.Project(), "B7730");
    EXPECT_STREQ(run.SystemIdentity.ChipId(), c.chip_id);
    EXPECT_TRUE(run.SystemIdentity.AllGiven()) << "every read answered";
    // 0xba is 1011 1010 with bit 1 (IRQ1) set, and 0x9e is 1001 1110 with bit 4 set, which on the
    // slave 8259 is IRQ12.
    const nlohmann::json pic = r.nb().StateJson()["pic"];
    EXPECT_EQ(pic["master_mask"], "0xba") << "IRQ1 masked, the others as they were";
    EXPECT_EQ(pic["slave_mask"], "0x9e") << "IRQ12 masked, the others as they were";
    // The two mask writes must be the first events, master before slave, ahead of any EC traffic.
    // The size is asserted because the next lines index the log.
    ASSERT_GE(r.Log().size(), 2u);
    EXPECT_EQ(r.Log()[0].port, 0x21);
    EXPECT_EQ(r.Log()[1].port, 0xA1);
    EXPECT_EQ(r.EcOutline(), "VNC");
    const size_t first_command = r.EcRequestIndices().front();
    EXPECT_GE(r.Log()[first_command].at_us, 1'000'000u) << "ten rounds of 100 ms first";
  }
}

// The closing steps of runs that flash nothing: the refusals of the validation.
TEST(SystemCheck, ARefusedRunFlashesNothingAndStillEndsWithTheClosingSteps) {
  struct Case {
    const char* name;
    Markers markers;
    std::vector<uint16_t> keys;
    const char* message;
    uint8_t attribute;
  };
  const std::vector<Case> cases = {
      {"chip prompt declined", {"1.23", "KV630", "QV6343"}, {kKeyN}, kMsgChipPrompt,
       kPromptAttribute},
      {"project prompt declined", {"1.23", "KV631", "QV6342"}, {kKeyEscape},
       kMsgProjectPrompt, kPromptAttribute},
      {"no version marker", {"", "KV630", "QV6342"}, {}, kMsgNotCorrect, kErrorAttribute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecorder r;
    // 0x5A is neither the erased value 0xFF nor zero, so an erase of any cell would show in the
    // comparison below.
    std::fill_n(r.nb().Flash().Data(), sim::FlashStorage::kSize, uint8_t{0x5A});
    for (uint16_t key : c.keys) r.nb().Keys().push_back(key);
    EXPECT_EQ(r.Run(MarkedImage(65536, c.markers)), kestravo::kExitRefused);

    const std::string message = c.message;
    // The last column is 3 plus the length: the 66-character chip prompt ends in column 69. The
    // text is still there after the closing steps because a refusal does not blank it.
    EXPECT_EQ(CellsText(r.page(), 13, 4, 3 + static_cast<int>(message.size())), message);
    EXPECT_EQ(RowAttributes(r.page(), 13).substr(3, message.size()),
              std::string(message.size(), static_cast<char>(c.attribute)));
    EXPECT_EQ(r.Count(RunEvent::kKey), c.keys.size());

    EXPECT_EQ(r.EcOutline(), "VNCF") << "identity, then only EC_CMD_FINAL";
    // At the 8042, 0xAD and 0xAE disable and enable the keyboard interface, and 0xF5 tells the
    // keyboard to stop scanning. A refused run ends before it would send them, yet it still sends
    // 0xF4 (start scanning) at its close.
    EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAD), 0u);
    EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAE), 0u);
    EXPECT_EQ(r.Count(RunEvent::kOut, 0x60, 0xF5), 0u);
    EXPECT_EQ(r.Count(RunEvent::kExec), 0u);
    EXPECT_EQ(r.Count(RunEvent::kHold), 0u);
    EXPECT_EQ(r.FlashCells(), std::vector<uint8_t>(sim::FlashStorage::kSize, 0x5A));

    // 5 s pause, EC_CMD_FINAL, the keyboard told to scan, IRQ1 unmasked, cursor shown.
    const size_t final_at = r.First(RunEvent::kOut, 0x66, 0x95);
    // Both bounds are asserted before the log is indexed with final_at - 1, since at 0 the
    // unsigned subtraction would wrap to a huge index.
    ASSERT_LT(final_at, r.Log().size());
    ASSERT_GT(final_at, 0u);
    EXPECT_GE(r.Log()[final_at].at_us - r.Log()[final_at - 1].at_us, 5'000'000u);
    const size_t enable_at = r.First(RunEvent::kOut, 0x60, 0xF4);
    EXPECT_GT(enable_at, final_at);
    EXPECT_LT(enable_at, r.Log().size());
    const RunEvent& last = r.Log().back();
    EXPECT_EQ(last.port, 0x21);
    EXPECT_EQ(last.value & 0x02, 0u) << "IRQ1 unmasked last";
    const nlohmann::json state = r.nb().StateJson();
    // 0xb8 is the 0xba of the identity read with bit 1 cleared: IRQ1 is open again and the other
    // bits have not moved.
    EXPECT_EQ(state["pic"]["master_mask"], "0xb8");
    EXPECT_EQ(state["pic"]["slave_mask"], "0x9e") << "IRQ12 stays masked";
    EXPECT_EQ(state["kbc"]["keyboard_scanning"], true);
    EXPECT_EQ(state["kbc"]["keyboard_interface"], "enabled");
    EXPECT_EQ(state["ec"]["shutdown"], true);
    EXPECT_EQ(r.page().cursor_start, 0x0B) << "cursor shown";
    EXPECT_EQ(r.page().cursor_end, 0x0C);
    EXPECT_EQ(r.sim().dos.BlocksHeld(), 0);
  }
}

}  // namespace

// ---- an EC that must give its identity ----

namespace {

TEST(EcIdentity, APrintableTextOrADecimalChipByteIsAnIdentity) {
  struct Case {
    const char* what;
    const char* version;
    const char* project;
    const char* chip;  // the two characters of the chip byte
    bool identity;
  };
  const Case cases[] = {
      {"all of it", "1.23", "KV630", "42", true},
      {"a version only", "1.23", "", "00", true},
      {"a project only", "", "KV630", "??", true},
      {"a chip byte only", "", "", "42", true},
      {"nothing: all empty", "", "", "00", false},
      {"a missing EC: 0xFF everywhere", "\xFF\xFF\xFF\xFF", "\xFF\xFF", "??", false},
      {"control bytes", "\x01\x02", "\x7F", "00", false},
      {"a text with one unprintable byte", "1.2\xFF", "", "00", false},
      {"a chip byte with a nibble above 9", "", "", "4:", false},
      {"the echo of the RD_EC address 0xDE", "", "", "=>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kestravo::SystemCheckIsEcIdentity(c.version, c.project, c.chip), c.identity);
  }
}

// Where the EC must answer, a silent one refuses the run at once: one line naming what was
// read, status 3, no prompt (whatever key would answer it), no EC command or 8042 byte
// after the identity reads; only the interrupt masks go back as the run found them.
TEST(EcIdentity, ASilentEcRefusesTheRunWhereItMustAnswer) {
  for (bool required : {false, true}) {
    SCOPED_TRACE(required ? "required" : "not required (the notebook)");
    // A fresh recorder for each pass, so the masks and the log of one run cannot reach the other.
    RunRecorder r(test_support::MakeProfile("sst", {"ec-silent"}));
    r.sim().dos.SetEcIdentityRequired(required);
    // Any prompt would be answered with yes, so the refusal cannot come from a declined question.
    r.sim().keys.SetAnswer(true);  // --yes
    // Read before the run, to be compared with the masks it leaves behind.
    const uint8_t pic1 = r.nb().Io().In8(0x21);
    const uint8_t pic2 = r.nb().Io().In8(0xA1);
    testing::internal::CaptureStderr();
    const int status = r.Run(MarkedImage(65536));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::vector<size_t> requests = r.EcRequestIndices();
    auto writes_to = [&r](uint16_t port) {
      return std::count_if(r.Log().begin(), r.Log().end(), [port](const RunEvent& e) {
        return e.kind == RunEvent::kOut && e.port == port;
      });
    };
    // The same silent EC without the requirement: the run passes the identity step and ends later
    // with a flash error. Its writes to port 0x60 also show that the counter used below does see
    // such writes.
    if (!required) {
      EXPECT_EQ(status, kestravo::kExitFlashError) << said;
      EXPECT_EQ(said.find("no identity"), std::string::npos) << said;
      EXPECT_EQ(r.EcOutline(), "VNCDXDMXF") << "the run goes on as it always did";
      EXPECT_GT(writes_to(0x60), 0);
      continue;
    }
    EXPECT_EQ(status, kestravo::kExitNoMachine);
    EXPECT_EQ(said,
              "kestravo: the EC answered no identity (version, project and chip id empty): this "
              "is not the notebook the tool is for; nothing was flashed\n");
    EXPECT_EQ(r.EcOutline(), "VNC") << "the identity reads, nothing after";
    // Asserted because requests.back() needs an entry, and because the scan below must begin at
    // the third and last identity request.
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> after;
    // Collects what follows the last identity command. Two kinds of event are let through: writes
    // to the two mask registers, and the address byte, which is logged after its command and so
    // still belongs to the identity read.
    for (size_t i = requests.back() + 1; i < r.Log().size(); ++i) {
      const RunEvent& e = r.Log()[i];
      if (e.kind == RunEvent::kOut && (e.port == 0x21 || e.port == 0xA1)) continue;
      if (e.kind == RunEvent::kOut && e.port == 0x62) continue;  // RD_EC's address byte
      after.push_back(std::to_string(e.kind) + " " + std::to_string(e.port));
    }
    EXPECT_TRUE(after.empty()) << testing::PrintToString(after);
    EXPECT_EQ(writes_to(0x60), 0) << "the keyboard is not sent anything";
    EXPECT_EQ(writes_to(0x64), 0);
    EXPECT_EQ(std::count_if(r.Log().begin(), r.Log().end(),
                            [](const RunEvent& e) { return e.kind == RunEvent::kKey; }),
              0)
        << "no prompt";
    EXPECT_EQ(r.nb().Io().In8(0x21), pic1) << "the masks as the run found them";
    EXPECT_EQ(r.nb().Io().In8(0xA1), pic2);
    EXPECT_FALSE(r.nb().Ec().ShutDown());
    EXPECT_FALSE(r.page().CursorHidden()) << "the cursor shown again";
  }
}

// --read and --verify enter flash-update mode too: an EC without an identity refuses them
// before it.
TEST(EcIdentity, ReadAndVerifyAreRefusedToo) {
  // Both modes must stop at the same point as a flash run: the same status, and no EC request
  // beyond the three of the identity.
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "--verify" : "--read");
    RunRecorder r(test_support::MakeProfile("sst", {"ec-silent"}));
    r.sim().dos.SetEcIdentityRequired(true);
    test_support::TempDirectory dir;
    // The verify run gets an image that exists and the read run a file name in an existing
    // directory, so neither has a file problem that could end it first.
    const std::string image = dir.WriteFile("image.bin", MarkedImage(65536));
    testing::internal::CaptureStderr();
    const int status = verify ? kestravo::KestravoVerifyRun(r.machine(), image.c_str())
                              : kestravo::KestravoReadRun(r.machine(), (dir.Path() + "/copy.bin").c_str());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kestravo::kExitNoMachine);
    EXPECT_NE(said.find("the EC answered no identity"), std::string::npos) << said;
    EXPECT_EQ(r.EcOutline(), "VNC");
  }
}

}  // namespace
