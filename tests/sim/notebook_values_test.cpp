// The values of a notebook as it lies in its directory: every one that is of the wrong
// type or out of the range its device can hold is refused with one line naming the file,
// the field and what was expected, and nothing is written; every state a notebook can
// reach comes back whole from its files.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hardware.h"
#include "flash/ec_host.h"
#include "flash/kbc_control.h"
#include "flash/spi_bridge.h"
#include "platform/sim_services.h"
#include "sim/notebook.h"
#include "sim/profile.h"
#include "tests/support/image_files.h"
#include "tests/support/quiet_shell.h"
#include "tests/support/text_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadText;

// Replaces the whole file. Binary mode keeps the bytes as given, which the flash pattern needs,
// and the stream is closed on return, so a notebook opened next reads the finished file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  // The map is ordered by name, so two snapshots compare equal whatever order the directory is
  // walked in. A file added, removed or changed by one byte makes them differ.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = ReadText(entry.path().string());
  return files;
}

// A notebook made in a fresh directory, its flash holding a pattern that is neither
// erased nor blank, and nothing open on it.
class NotebookDir {
 public:
  // The notebook that Create returns is a temporary, gone at the end of the statement that checks
  // it. The flash file is therefore replaced with nothing open on it, and a later Open finds the
  // pattern.
  explicit NotebookDir(const sim::Profile& profile) : dir_(temp_.Path() + "/nb") {
    std::string error;
    EXPECT_NE(sim::Notebook::Create(dir_, profile, /*force=*/false, &error), nullptr) << error;
    std::string flash(sim::FlashStorage::kSize, '\0');
    // The pattern repeats every 64 bytes: only the low six bits of the fill are flipped. Offset 0
    // holds the fill itself, and offset 0x41 holds the fill with bit 0 flipped, since 0x41 & 0x3F
    // is 1.
    for (size_t i = 0; i < flash.size(); ++i)
      flash[i] = static_cast<char>(test_support::kImageFill ^ (i & 0x3F));
    WriteText(dir_ + "/flash.bin", flash);
  }
  // A copy of one notebook of the default profile, made once.
  NotebookDir() : dir_(temp_.Path() + "/nb") {
    // The first default construction builds this one through the other constructor, and it keeps
    // its temporary directory until the program ends. Later ones only copy its files, which
    // matters because the table test needs a fresh notebook for every row. Nothing may write into
    // this one, or all later copies would carry the change.
    static const NotebookDir made(sim::Profile{});
    fs::copy(made.Dir(), dir_);
  }
  const std::string& Dir() const { return dir_; }
  std::string File(const char* name) const { return dir_ + "/" + name; }

  // Applies patch (RFC 7396: objects merge, null removes a key, anything else replaces)
  // to the JSON file name.
  void Patch(const char* name, const nlohmann::json& patch) const {
    nlohmann::json json = nlohmann::json::parse(ReadText(File(name)));
    // Merging lets a row change one field and keep its neighbours, and some rows depend on that.
    // Setting only flash.preset to "direct" leaves the default maker 191 in place, so the refusal
    // falls on flash.maker, where 194 is expected. Arrays are replaced whole, and a patch that is
    // not an object, such as [] or 5, replaces the entire file.
    json.merge_patch(patch);
    WriteText(File(name), json.dump(1));
  }

 private:
  // Must stay declared before dir_: members are initialised in this order, and both constructors
  // build dir_ from temp_.Path().
  test_support::TempDirectory temp_;
  std::string dir_;
};

// One way to spoil a notebook and the refusal it must get. The message has to start with the
// file's path and then field, while expected may stand anywhere in it. When the top level of the
// file is not an object there is no field to name, so field holds the phrase that stands in its
// place, such as "not a notebook state".
struct BadValue {
  const char* file;
  const char* patch;     // merged into the file
  const char* field;     // the field the message names
  const char* expected;  // part of what the message says was expected
};

// Each of these made the programs abort (a JSON type they did not expect), reach undefined
// behaviour (a huge number converted to an integer) or go on with a value no device holds
// (a clock that wraps, a preset no part is).
const BadValue kBadValues[] = {
    // The notebook's own values.
    {"state.json", R"([])", "not a notebook state", "expected an object, found []"},
    {"state.json", R"({"virtual_us": "abc"})", "virtual_us",
     "expected a whole number 0 to 4611686018427387904, found \"abc\""},
    {"state.json", R"({"virtual_us": 9.67e98})", "virtual_us", "found 9.67e+98"},
    {"state.json", R"({"virtual_us": 18446744073709551615})", "virtual_us", "0 to 4611686018427387904"},
    {"state.json", R"({"virtual_us": 4611686018427387905})", "virtual_us", "0 to 4611686018427387904"},
    {"state.json", R"({"virtual_us": -1})", "virtual_us", "found -1"},
    {"state.json", R"({"powered_off": "yes"})", "powered_off", "expected true or false, found \"yes\""},
    {"state.json", R"({"powered_off": 1})", "powered_off", "expected true or false"},
    {"state.json", R"({"keys": [7181, 65536]})", "keys", "an array of key codes 0 to 65535"},
    {"state.json", R"({"keys": "y"})", "keys", "an array of key codes"},
    {"state.json", R"({"page": 5})", "page", "expected an object, found 5"},
    {"state.json", R"({"page": {"cells": 5}})", "page.cells", "8000 hex digits"},
    {"state.json", R"({"page": {"cells": "4107"}})", "page.cells", "8000 hex digits"},
    {"state.json", R"({"page": {"cursor_row": 256}})", "page.cursor_row", "0 to 255"},
    {"state.json", R"({"page": {"cursor_start": -6}})", "page.cursor_start", "0 to 255"},
    {"state.json", R"({"pci_config_address": 4294967296})", "pci_config_address", "0 to 4294967295"},
    {"state.json", R"({"devices": []})", "devices", "expected an object"},
    {"state.json", R"({"devices": {"ec": "on"}})", "devices.ec", "expected an object"},
    // The EC.
    {"state.json", R"({"devices": {"ec": {"host": {"ibf": "yes"}}}})", "devices.ec.host.ibf",
     "expected true or false"},
    {"state.json", R"({"devices": {"ec": {"host": {"input": 300}}}})", "devices.ec.host.input",
     "0 to 255, found 300"},
    {"state.json", R"({"devices": {"ec": {"host": {"output": -1}}}})", "devices.ec.host.output", "0 to 255"},
    {"state.json", R"({"devices": {"ec": {"host": {"take_at_us": 1.5}}}})", "devices.ec.host.take_at_us",
     "a whole number"},
    {"state.json", R"({"devices": {"ec": {"answer": {"at_us": 18446744073709551615}}}})",
     "devices.ec.answer.at_us", "0 to 4611686018427387904"},
    {"state.json", R"({"devices": {"ec": {"mode": "turbo"}}})", "devices.ec.mode",
     "\"normal\" or \"flash-update\""},
    {"state.json", R"({"devices": {"ec": {"parser": {"state": "bogus"}}}})", "devices.ec.parser.state",
     "\"idle\", \"ram-address\""},
    {"state.json", R"({"devices": {"ec": {"parser": {"params": [1, 2, 3, 4, 5]}}}})",
     "devices.ec.parser.params", "at most 4 bytes"},
    {"state.json", R"({"devices": {"ec": {"parser": {"params": [256]}}}})", "devices.ec.parser.params",
     "bytes 0 to 255"},
    {"state.json", R"({"devices": {"ec": {"parser": {"state": "erase-params", "params": [1, 2, 3, 4]}}}})",
     "devices.ec.parser.params", "at most 3 bytes while the parser is at \"erase-params\""},
    {"state.json", R"({"devices": {"ec": {"parser": {"state": "read-params", "params": [1]}}}})",
     "devices.ec.parser.params", "none while the parser is at \"read-params\""},
    {"state.json", R"({"devices": {"ec": {"job": {"erase_count": 0}}}})", "devices.ec.job.erase_count",
     "1 to 16"},
    {"state.json", R"({"devices": {"ec": {"job": {"erase_count": 255}}}})", "devices.ec.job.erase_count",
     "1 to 16"},
    {"state.json", R"({"devices": {"ec": {"transfer": {"remaining": 65537}}}})",
     "devices.ec.transfer.remaining", "0 to 65536"},
    {"state.json",
     R"({"devices": {"ec": {"parser": {"state": "program-data"}, "transfer": {"remaining": 0}}}})",
     "devices.ec.transfer.remaining", "1 to 65536 while a block is programmed or read"},
    // The keyboard controller, the interrupt controllers, the PM block, USB, bus 6.
    {"state.json", R"({"devices": {"kbc": {"command_byte": "0x100"}}})", "devices.kbc.command_byte",
     "a register 0x00 to 0xff"},
    {"state.json", R"({"devices": {"kbc": {"command_byte": "-1"}}})", "devices.kbc.command_byte",
     "a register 0x00 to 0xff"},
    {"state.json", R"({"devices": {"kbc": {"keyboard_scanning": "no"}}})", "devices.kbc.keyboard_scanning",
     "true or false"},
    {"state.json", R"({"devices": {"kbc": {"keyboard_interface": "on"}}})",
     "devices.kbc.keyboard_interface", "\"enabled\" or \"disabled\""},
    {"state.json", R"({"devices": {"pic": {"master_mask": 256}}})", "devices.pic.master_mask",
     "0x00 to 0xff"},
    {"state.json", R"({"devices": {"pm": {"pmbase": "0x10000"}}})", "devices.pm.pmbase",
     "a register 0x0000 to 0xffff"},
    {"state.json", R"({"devices": {"pm": {"smi_en": "0xZZ"}}})", "devices.pm.smi_en",
     "0x00000000 to 0xffffffff"},
    {"state.json", R"({"devices": {"ehci1": {"portsc": ["0x0", "0x0", "0x0"]}}})",
     "devices.ehci1.portsc", "an array of at most 2 registers"},
    {"state.json", R"({"devices": {"ehci2": {"usbcmd": 4294967296}}})", "devices.ehci2.usbcmd",
     "0x00000000 to 0xffffffff"},
    {"state.json", R"({"devices": {"bus6": {"reg_e0": "0x100000000"}}})", "devices.bus6.reg_e0",
     "0x00000000 to 0xffffffff"},
    {"state.json", R"({"devices": {"legacy_usb": {"next_smi_us": 9223372036854775808}}})",
     "devices.legacy_usb.next_smi_us", "0 to 4611686018427387904"},
    {"state.json", R"({"devices": {"legacy_usb": {"smis": "many"}}})", "devices.legacy_usb.smis",
     "a whole number"},
    // The LPC bridge and the super-I/O chip.
    {"state.json", R"({"devices": {"lpc_bridge": {"lpc_en": "0x10000"}}})", "devices.lpc_bridge.lpc_en",
     "a register 0x0000 to 0xffff"},
    {"state.json", R"({"devices": {"lpc_bridge": {"gen1_dec": true}}})", "devices.lpc_bridge.gen1_dec", "a register"},
    {"state.json", R"({"devices": {"super_io": {"ldn": 300}}})", "devices.super_io.ldn",
     "a register 0x00 to 0xff"},
    {"state.json", R"({"devices": {"super_io": {"logical_devices": {"0x0f": {"activate": 2}}}}})",
     "devices.super_io.logical_devices", "\"activate\" 0 or 1"},
    {"state.json", R"({"devices": {"super_io": {"logical_devices": {"0x100": {}}}}})",
     "devices.super_io.logical_devices", "logical devices \"0x00\" to \"0xff\""},
    {"state.json", R"({"devices": {"super_io": {"bridge": {"regs": ["0x0", "0x0", "0x0", "0x0", "0x0"]}}}})",
     "devices.super_io.bridge.regs", "at most 4 registers"},
    {"state.json", R"({"devices": {"super_io": {"glitch": {"until_us": "soon"}}}})",
     "devices.super_io.glitch.until_us", "a whole number"},
    // The flash part.
    {"state.json", R"({"devices": {"flash_part": {"status_bits": "0x100"}}})",
     "devices.flash_part.status_bits", "a register 0x00 to 0xff"},
    {"state.json", R"({"devices": {"flash_part": {"wel": "yes"}}})", "devices.flash_part.wel",
     "true or false"},
    {"state.json", R"({"devices": {"flash_part": {"busy_until_us": 18446744073709551615}}})",
     "devices.flash_part.busy_until_us", "0 to 4611686018427387904"},
    {"state.json", R"({"devices": {"flash_part": {"aai": {"address": "0x10001"}}}})",
     "devices.flash_part.aai.address", "a register 0x0000 to 0x10000"},
    {"state.json", R"({"devices": {"flash_part": {"aai": {"active": true, "address": "0x10000"}}}})",
     "devices.flash_part.aai.address", "0x0000 to 0xffff while the mode is active"},
    {"state.json",
     R"({"devices": {"flash_part": {"transaction": {"selected": true, "opcode": "0x02", "count": 9, "operand": "abc"}}}})",
     "devices.flash_part.transaction.operand", "an even number of hex digits"},
    {"state.json",
     R"({"devices": {"flash_part": {"transaction": {"selected": true, "opcode": "0x02", "count": 1, "operand": "000000"}}}})",
     "devices.flash_part.transaction.count", "at least the 3 bytes of the operand"},
    {"state.json",
     R"({"devices": {"flash_part": {"transaction": {"selected": true, "opcode": "0x2020", "count": 0, "operand": ""}}}})",
     "devices.flash_part.transaction.opcode", "a register 0x00 to 0xff"},
    // The profile.
    {"profile.json", R"(5)", "not a notebook profile", "expected an object, found 5"},
    {"profile.json", R"({"project": 5})", "project", "a text of at most 16 printable ASCII characters"},
    {"profile.json", R"({"project": "KV630-KV630-KV630"})", "project", "at most 16"},
    {"profile.json", R"({"version": "02$15"})", "version", "without '$'"},
    {"profile.json", R"({"project": "KV\u0007"})", "project", "printable ASCII"},
    {"profile.json", R"({"project": null})", "project", "missing"},
    {"profile.json", R"({"chip_byte": -1})", "chip_byte", "0 to 255, found -1"},
    {"profile.json", R"({"chip_byte": 300})", "chip_byte", "0 to 255, found 300"},
    {"profile.json", R"({"chip_byte": "0x42"})", "chip_byte", "a whole number 0 to 255"},
    {"profile.json", R"({"trace": "yes"})", "trace", "true or false"},
    {"profile.json", R"({"superio_alt": 1})", "superio_alt", "true or false"},
    {"profile.json", R"({"flash": null})", "flash", "missing"},
    {"profile.json", R"({"flash": {"preset": "bogus"}})", "flash.preset",
     "one of \"sst\", \"generic\", \"direct\" or \"custom\", found \"bogus\""},
    {"profile.json", R"({"flash": {"maker": 256}})", "flash.maker", "0 to 255"},
    {"profile.json", R"({"flash": {"maker": 239}})", "flash.maker",
     "191, the maker ID of preset \"sst\""},
    {"profile.json", R"({"flash": {"preset": "direct"}})", "flash.maker",
     "194, the maker ID of preset \"direct\""},
    {"profile.json", R"({"flash": {"jedec": [191, 37]}})", "flash.jedec", "an array of 3 bytes"},
    {"profile.json", R"({"faults": "none"})", "faults", "expected an object"},
    {"profile.json", R"({"faults": {"ec_silent": "yes"}})", "faults.ec_silent", "true or false"},
    {"profile.json", R"({"faults": {"verify_fail": -1}})", "faults.verify_fail", "0 to 1000000"},
    {"profile.json", R"({"faults": {"verify_fail": 1000001}})", "faults.verify_fail", "0 to 1000000"},
    {"profile.json", R"({"faults": {"stuck_bit_address": 65536}})", "faults.stuck_bit_address",
     "0 to 65535"},
    {"profile.json", R"({"faults": {"stuck_bit_address": 16, "stuck_bit": 8}})", "faults.stuck_bit",
     "0 to 7"},
    {"profile.json", R"({"faults": {"stuck_bit": 3}})", "faults.stuck_bit",
     "none without faults.stuck_bit_address"},
    {"profile.json", R"({"faults": {"bridge_glitch_after": 1, "bridge_glitch_ms": 3600001}})",
     "faults.bridge_glitch_ms", "0 to 3600000"},
    {"profile.json", R"({"faults": {"bridge_glitch_after": 1}})", "faults.bridge_glitch_ms",
     "1 to 3600000 with faults.bridge_glitch_after"},
    {"profile.json", R"({"faults": {"bridge_glitch_after": 4294967296, "bridge_glitch_ms": 5}})",
     "faults.bridge_glitch_after", "0 to 4294967295"},
    {"profile.json", R"({"absent": ["usb3"]})", "absent", "an array of \"ehci1\", \"ehci2\", \"bus6\" or \"lpc\""},
    {"profile.json", R"({"absent": "lpc"})", "absent", "an array of"},
    {"profile.json", R"({"bases": "0x0500"})", "bases", "an object"},
    {"profile.json", R"({"bases": {"ehci1": "0xf7d06100"}})", "bases.ehci1", "a multiple of 0x400"},
    {"profile.json", R"({"bases": {"ehci2": 0}})", "bases.ehci2", "from 0x00000400 to 0xfffffc00"},
    {"profile.json", R"({"bases": {"ehci2": "0x1f7d07000"}})", "bases.ehci2", "a memory base"},
    {"profile.json", R"({"bases": {"ehci1": "0xf7d07000"}})", "bases.ehci2", "other than ehci1's"},
    {"profile.json", R"({"bases": {"pm": "0x0c80"}})", "bases.pm", "clear of 0xcf8-0xcff"},
    {"profile.json", R"({"bases": {"pm": "0x3300"}})", "bases.pm", "0x3322-0x3323"},
    {"profile.json", R"({"bases": {"pm": "0x0380"}})", "bases.pm", "from 0x0400 to 0xff80"},
    {"profile.json", R"({"bases": {"pm": "0x0510"}})", "bases.pm", "a multiple of 0x80"},
    {"profile.json", R"({"bases": {"pm": 65536}})", "bases.pm", "an I/O base"},
};

// Many rows sit just past a limit: 4611686018427387904 is 2^62, and one more is refused. Others
// are fine alone but clash with a neighbour. A PM base of 0x0c80 is a multiple of 0x80, yet 0x80
// ports from there end at 0x0cff and cover 0xcf8-0xcff. Moving ehci1 to 0xf7d07000 is reported at
// bases.ehci2, because that is where ehci2 already lies. The base 0x1f7d07000 would look like a
// proper one if it were cut to 32 bits.
TEST(NotebookValues, AValueOfTheWrongTypeOrRangeIsRefusedInOneLineWithNothingWritten) {
  for (const BadValue& bad : kBadValues) {
    SCOPED_TRACE(std::string(bad.file) + " " + bad.patch);
    // A fresh notebook for each row, so that one row's bad value cannot hide or cause the refusal
    // of the next.
    NotebookDir nb;
    nb.Patch(bad.file, nlohmann::json::parse(bad.patch));
    // Taken after the patch, because the bad value itself has to survive: a refused Open may
    // neither repair the file nor add another one.
    const auto before = Files(nb.Dir());
    // Opening with and without switching on must both refuse. The files are compared after the two
    // attempts, so a write by either one shows.
    for (const bool power_on : {false, true}) {
      std::string error;
      EXPECT_EQ(sim::Notebook::Open(nb.Dir(), power_on, &error), nullptr);
      const std::string named = nb.File(bad.file) + ": " + bad.field + ": ";
      // rfind with position 0 can match only at the very start, so this asks whether the message
      // begins with the file's full path and the field. A result of 0 means it does; anything
      // else, including npos, fails.
      EXPECT_EQ(error.rfind(named, 0), 0u) << error;
      EXPECT_NE(error.find(bad.expected), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    EXPECT_EQ(Files(nb.Dir()), before) << "a refused notebook was written to";
  }
}

// A notebook whose state is changed on the disk to one that is refused, as a child run's
// state read back may be, keeps what it held: the devices loaded before the one refused,
// and the notebook's own values, are put back.
TEST(NotebookValues, AStateRefusedOnReloadLeavesTheNotebookAsItWas) {
  // The notebook is first moved away from its defaults in its mode and its keys, so that a value
  // wrongly taken from the edited file cannot pass for one that was put back.
  NotebookDir dir;
  std::string error;
  auto nb = sim::Notebook::Open(dir.Dir(), /*power_on=*/true, &error);
  ASSERT_NE(nb, nullptr) << error;
  platform::SimDelay delay(*nb);
  Hardware hw{nb->Io(), delay};
  ASSERT_TRUE(kestravo::EcWriteCommand(hw, kestravo::EC_CMD_FLASH_ENTER));
  delay.Wait(5);
  nb->Keys().push_back(0x1579);
  ASSERT_TRUE(nb->Save(&error)) << error;
  const std::string saved = dir.File("state.json");
  // The text of the saved state is the reference for the end of the test, so nothing may drive the
  // notebook between this save and the last one.
  const std::string held = ReadText(saved);

  // Everything changed, up to the last device, which is refused.
  nlohmann::json other = nlohmann::json::parse(held);
  // These edits are all acceptable values, and so would be loaded if nothing later went wrong.
  // Only next_smi_us is of the wrong type. Were it accepted, or were it the only edit, the test
  // would say nothing about undoing the others.
  other["virtual_us"] = 7;
  other["keys"] = nlohmann::json::array();
  other["devices"]["ec"]["mode"] = "normal";
  other["devices"]["kbc"]["keyboard_interface"] = "disabled";
  other["devices"]["legacy_usb"]["next_smi_us"] = "soon";
  WriteText(saved, other.dump());
  EXPECT_FALSE(nb->Reload(&error));
  EXPECT_NE(error.find("devices.legacy_usb.next_smi_us"), std::string::npos) << error;

  // Saving writes what the notebook holds in memory over the edited file. Equal text then proves
  // the rollback: an EC mode left at "normal", an emptied key list or a clock of 7 would each show
  // up here.
  ASSERT_TRUE(nb->Save(&error)) << error;
  EXPECT_EQ(ReadText(saved), held);
}

// The notebook saved, opened again and saved once more gives the same file, and the
// reopened notebook shows the same devices.
void ExpectSameStateAfterReopening(sim::Notebook& nb, const std::string& dir) {
  std::string error;
  ASSERT_TRUE(nb.Save(&error)) << error;
  const std::string saved = ReadText(dir + "/state.json");
  // Opened without switching on, since the state has to come back as it was saved, including that
  // of a notebook that is switched off.
  auto again = sim::Notebook::Open(dir, /*power_on=*/false, &error);
  ASSERT_NE(again, nullptr) << error;
  ASSERT_TRUE(again->Save(&error)) << error;
  const std::string resaved = ReadText(dir + "/state.json");
  // Compared inside EXPECT_TRUE so that a failure prints only the differing fields; EXPECT_EQ
  // would print both files, and the page's cells alone take 8000 hex digits. An empty difference
  // in the output means that only the formatting changed.
  EXPECT_TRUE(resaved == saved) << "changed: "
                                << nlohmann::json::diff(nlohmann::json::parse(saved),
                                                        nlohmann::json::parse(resaved));
  // The files could agree with each other and still both lack something, so the two notebooks are
  // also compared in memory. The profile is compared separately below, as it is kept in a file of
  // its own.
  EXPECT_TRUE(again->StateJson() == nb.StateJson())
      << "changed: " << nlohmann::json::diff(nb.StateJson(), again->StateJson());
  EXPECT_EQ(sim::ProfileToJson(again->GetProfile()), sim::ProfileToJson(nb.GetProfile()));
}

// A flash sequence driven through the ports as far as each step, stopped at moments where
// every device holds something: a command's parameters half given, an erase running, a
// block half programmed with chip select held, programming that ran to the top of the
// array, a read under way, the bridge's transaction
// open and the bridge glitching, the notebook switched off.
TEST(NotebookValues, EveryStateOfARunComesBackWholeFromItsFiles) {
  // The three profiles differ in what there is to save: faults and a bridge glitch in this one,
  // absent devices in the next, IDs given byte by byte in the last. The fault fields go in pairs,
  // since a stuck bit is refused without its address, and a glitch count is refused without a
  // duration of at least 1 ms.
  sim::Profile sst;
  sst.faults.verify_fail = 3;
  sst.faults.stuck_bit_address = 0x1234;
  sst.faults.stuck_bit = 5;
  sst.faults.bridge_glitch_after = 1;
  sst.faults.bridge_glitch_ms = 5;
  sim::Profile direct;
  // The preset goes through the function because the preset's name and its maker ID have to change
  // together; a name set alone would be refused when the notebook is opened.
  ASSERT_TRUE(sim::ApplyFlashPreset(direct.flash, "direct"));
  direct.absent = {"ehci2", "bus6"};
  sim::Profile custom;
  ASSERT_TRUE(sim::ParseFlashIds(custom.flash, "BF:48:EF:30:10"));
  custom.superio_alt = true;
  custom.trace = true;

  for (const sim::Profile& profile : {sst, direct, custom}) {
    SCOPED_TRACE(profile.flash.preset);
    NotebookDir dir(profile);
    std::string error;
    auto nb = sim::Notebook::Open(dir.Dir(), /*power_on=*/true, &error);
    ASSERT_NE(nb, nullptr) << error;
    // The delay and the ports belong to this one notebook, so they are made anew for each profile
    // and declared after nb, which makes them go away before it does.
    platform::SimDelay delay(*nb);
    Hardware hw{nb->Io(), delay};
    using namespace kestravo;
    // The order matters: each step starts from the state the one before left, on the same
    // notebook, and several steps only finish what an earlier one began. The lambdas capture by
    // reference and return nothing, so an ASSERT inside one ends that step alone; the state it
    // reached is still checked and the next step still runs.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"power-on", [] {}},
        {"keys and a page",
         [&] {
           // 0x0000 and 0xFFFF are the two ends of the range the state file accepts for a key
           // code, so neither may be dropped or taken for an empty entry.
           nb->Keys().assign({0x1579, 0x1C0D, 0x0000, 0xFFFF});
           nb->Page().At(3, 12) = {'F', 0x4E};
           nb->Page().cursor_column = 200;  // the BIOS lets a cursor leave the page
           nb->Page().cursor_start = 0x20;
         }},
        {"keyboard off", [&] { DisableKeyboard(hw); }},
        {"version half answered",
         [&] {
           // Only two bytes of the answer are read. What they contain does not matter here, only
           // that the state is saved with an answer already begun.
           ASSERT_TRUE(EcWriteCommand(hw, EC_CMD_FW_VERSION));
           (void)EcReadData(hw);
           (void)EcReadData(hw);
         }},
        {"flash-update mode", [&] { ASSERT_TRUE(EcWriteCommand(hw, EC_CMD_FLASH_ENTER)); }},
        {"bridge transaction open",
         [&] {
           LpcDecodeOpen(hw.io);
           SpiBridgeConfigure(hw, SIO_LDN_SPI_BRIDGE);
           // Begins a transaction and reads one byte without ending it. It stays open across the
           // save here, and the SpiEnd that closes it comes two steps later.
           SpiBegin(hw, 0x05);
           (void)BridgeRead(hw, BRIDGE_REG_DATA);
         }},
        {"byte programmed through the bridge", [&] { (void)SpiProgramByte(hw, 0x00, 0x0010, 0x5A); }},
        {"bridge closed", [&] { SpiEnd(hw); }},
        {"erase parameters half given",
         [&] {
           // The erase command 0x01 takes four parameter bytes, and two are given here. The parser
           // therefore holds 0xD8 and 0x00 when the state is saved, within the three that the
           // state file allows while it waits for the rest.
           ASSERT_TRUE(EcWriteCommand(hw, 0x01));
           ASSERT_TRUE(EcWriteCommand(hw, 0xD8));
           ASSERT_TRUE(EcWriteCommand(hw, 0x00));
         }},
        {"erase running",
         [&] {
           // These two bytes complete the four parameters and start the erase. The short wait
           // leaves it unfinished for the check, and the next step's wait of 3000 sees it through.
           ASSERT_TRUE(EcWriteCommand(hw, 0x00));
           ASSERT_TRUE(EcWriteCommand(hw, 0x00));
           delay.Wait(1);
         }},
        {"erase done", [&] { delay.Wait(3000); }},
        {"block half programmed",
         [&] {
           const uint8_t program_block_0[] = {0x02, 0xAD, 0x00, 0x00, 0x00};
           for (uint8_t byte : program_block_0) ASSERT_TRUE(EcWriteCommand(hw, byte));
           // Stops after 300 bytes, so the block stays unfinished when the state is saved. The
           // cast wraps the values: i = 36 gives 252 and i = 37 gives 3.
           for (int i = 0; i < 300; ++i) ASSERT_TRUE(EcWriteData(hw, static_cast<uint8_t>(i * 7)));
         }},
        {"programmed to the top of the array",
         [&] {
           // Sent while the block of the step before still lacks data, so it also covers a command
           // that arrives in the middle of a transfer. The last three bytes give address 0x00FF00,
           // which leaves 256 bytes up to the end at 0x10000. The 260 bytes that follow are thus
           // four more than fit, and the programming address stops at 0x10000, a value the state
           // file accepts only while the mode is not active.
           const uint8_t program_top_page[] = {0x02, 0xAD, 0x00, 0xFF, 0x00};
           for (uint8_t byte : program_top_page) ASSERT_TRUE(EcWriteCommand(hw, byte));
           for (int i = 0; i < 260; ++i) ASSERT_TRUE(EcWriteData(hw, 0x3C));
           delay.Wait(1);
         }},
        {"read under way",
         [&] {
           // The read command takes a single parameter, after which data can be fetched. Ten bytes
           // are taken and the rest left, so the transfer is saved part way through.
           ASSERT_TRUE(EcWriteCommand(hw, 0x03));
           ASSERT_TRUE(EcWriteCommand(hw, 0x00));
           for (int i = 0; i < 10; ++i) (void)EcReadData(hw);
         }},
        {"flash-update mode left", [&] { ASSERT_TRUE(EcWriteCommand(hw, 0xFE)); }},
        {"switched off", [&] { ASSERT_TRUE(EcWriteCommand(hw, 0x95)); delay.Wait(10); }},
    };
    for (const auto& [when, step] : steps) {
      SCOPED_TRACE(when);
      step();
      // Checked after every step, because a state that does not come back whole may exist only
      // between two steps and be gone by the end of the run.
      ExpectSameStateAfterReopening(*nb, dir.Dir());
    }
  }
}

// How the programs take a notebook refused: kestravo and portmute, which cannot reach
// their machine, end with 3; kestravo-sim's commands with 1, a notebook they cannot use;
// each says so in one line and writes nothing.
TEST(NotebookValues, TheProgramsRefuseABadNotebookInOneLine) {
  const std::string bin = KESTRAVO_BIN_DIR;
  // Asks only for kestravo and takes it to stand for all three programs. A build without them
  // skips the test instead of failing it.
  if (::access((bin + "/kestravo").c_str(), X_OK) != 0) GTEST_SKIP() << "programs not built";
  const BadValue bad_values[] = {
      {"state.json", R"({"page": {"cells": 5}})", "page.cells", "hex digits"},
      {"profile.json", R"({"flash": {"preset": "bogus"}})", "flash.preset", "\"custom\""},
  };
  for (const BadValue& bad : bad_values) {
    SCOPED_TRACE(bad.patch);
    NotebookDir nb;
    nb.Patch(bad.file, nlohmann::json::parse(bad.patch));
    // The output, the error text and the image lie beside the notebook's directory, not in it;
    // otherwise the runs themselves would change the set of files compared below.
    const std::string out = nb.Dir() + "/../out";
    const std::string err = nb.Dir() + "/../err";
    WriteText(nb.Dir() + "/../image.bin", std::string(0x10000, '\xA5'));
    const auto before = Files(nb.Dir());
    // The notebook reaches kestravo through an option, portmute through an environment variable
    // set for that one command, and kestravo-sim as an argument, so each way of naming it is
    // tried.
    const std::pair<std::string, int> runs[] = {
        {bin + "/kestravo --fast --machine " + nb.Dir() + " " + nb.Dir() + "/../image.bin", 3},
        {"KESTRAVO_MACHINE=" + nb.Dir() + " " + bin + "/portmute", 3},
        {bin + "/kestravo-sim state " + nb.Dir(), 1},
        {bin + "/kestravo-sim screen " + nb.Dir(), 1},
        {bin + "/kestravo-sim keys " + nb.Dir() + " y", 1},
        {bin + "/kestravo-sim flash " + nb.Dir() + " " + out, 1},
    };
    for (const auto& [command, status] : runs) {
      SCOPED_TRACE(command);
      const std::string scratch = nb.Dir() + "/..";
      const int result =
          std::system((command + " <" + test_support::EmptyInput(scratch) + " >" +
                       test_support::DiscardedOutput(scratch) + " 2>" + err).c_str());
      ASSERT_TRUE(WIFEXITED(result)) << "ended by signal " << WTERMSIG(result);
      EXPECT_EQ(WEXITSTATUS(result), status);
      const std::string message = ReadText(err);
      // Exactly one newline means one line, properly ended: silence gives 0, and a second line
      // gives 2.
      EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
      // Looked for anywhere in the message, not only at its start, because the full path stands
      // before the file's name.
      EXPECT_NE(message.find(std::string(bad.file) + ": " + bad.field + ": expected "),
                std::string::npos)
          << message;
      EXPECT_EQ(Files(nb.Dir()), before);
    }
    // The flash command is given this name to write to. After all six runs it must not exist, not
    // even as an empty file.
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
