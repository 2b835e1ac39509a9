#include "flash/flash_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "flash/ec_host.h"
#include "flash/machine.h"
#include "flash/screens.h"
#include "flash/system_check.h"
#include "sim/ec_device.h"
#include "sim/legacy_usb.h"
#include "tests/support/image_files.h"
#include "tests/support/run_recorder.h"

namespace {

using test_support::CellsText;
using test_support::Child;
using test_support::MakeProfile;
using test_support::MarkedImage;
using test_support::Markers;
using test_support::PaddedImage;
using test_support::RowAttributes;
using test_support::RowText;
using test_support::RunEvent;
using test_support::RunRecorder;

constexpr char kYellowOnBlue = 0x1E;
constexpr char kLightRedOnBlue = 0x1C;
constexpr char kYellowOnBlack = 0x0E;
constexpr uint8_t kOldFlash = 0x5A;  // what the flash held before the run

void FillFlash(RunRecorder& r, uint8_t value) {
  std::fill_n(r.nb().Flash().Data(), sim::FlashStorage::kSize, value);
}

std::vector<uint8_t> FlashOf(uint8_t value) {
  return std::vector<uint8_t>(sim::FlashStorage::kSize, value);
}

// The message at column 4 of row 13, with its colours.
void ExpectMessage(RunRecorder& r, const std::string& text, char attribute) {
  EXPECT_EQ(CellsText(r.page(), 13, 4, 3 + static_cast<int>(text.size())), text);
  EXPECT_EQ(RowAttributes(r.page(), 13).substr(3, text.size()),
            std::string(text.size(), attribute));
}

// A flash given up: "Flash Error !" alone on the message row, in light red, and its cause
// on standard error (err, what the run wrote there).
void ExpectFlashError(RunRecorder& r, const std::string& err, const std::string& cause) {
  ExpectMessage(r, "Flash Error !", kLightRedOnBlue);
  EXPECT_EQ(RowText(r.page(), 13).find("does not"), std::string::npos) << RowText(r.page(), 13);
  EXPECT_NE(err.find("Flash Error ! " + cause + " The EC flash may not hold the image"),
            std::string::npos)
      << err;
}

void ExpectCompleted(RunRecorder& r) {
  ExpectMessage(r, "Flash Completely !", kYellowOnBlue);
  EXPECT_EQ(CellsText(r.page(), 15, 1, 26), "System auto shutdown......");
  EXPECT_EQ(RowAttributes(r.page(), 15).substr(0, 26), std::string(26, kYellowOnBlack));
}

// The notebook as every run that flashed leaves it.
void ExpectFlashRunEnded(RunRecorder& r) {
  const nlohmann::json state = r.nb().StateJson();
  EXPECT_EQ(state["ec"]["mode"], "normal");
  EXPECT_EQ(state["ec"]["shutdown"], true) << "EC_CMD_FINAL taken";
  EXPECT_EQ(state["kbc"]["keyboard_interface"], "enabled");
  EXPECT_EQ(state["kbc"]["keyboard_scanning"], true);
  EXPECT_EQ(state["pic"]["master_mask"], "0xb8") << "IRQ1 unmasked";
  EXPECT_EQ(state["pic"]["slave_mask"], "0x9e") << "IRQ12 left masked";
  EXPECT_EQ(r.page().cursor_start, 0x0B) << "cursor shown";
  EXPECT_EQ(r.sim().dos.BlocksHeld(), 0);
  EXPECT_EQ(r.signals().Holds(), 1);
  EXPECT_EQ(r.signals().Releases(), 1);
}

TEST(FlashRun, EveryPresetFlashesAMatchingImagePaddedTo64K) {
  struct Case {
    const char* preset;
    size_t size;
    const char* outline;  // the EC requests of the run
    std::vector<uint8_t> program;
  };
  const std::vector<Case> cases = {
      {"sst", 65536, "VNCDXDMEPRXF", {0x02, 0xAD, 0x00, 0x00, 0x00}},
      {"sst", 40000, "VNCDXDMEPRXF", {0x02, 0xAD, 0x00, 0x00, 0x00}},
      {"generic", 65536, "VNCDXDMEPRXF", {0x02, 0x02, 0x00, 0x00, 0x00}},
      {"generic", 1000, "VNCDXDMEPRXF", {0x02, 0x02, 0x00, 0x00, 0x00}},
      // The direct path reads no maker code and sends the EC nothing for the block.
      {"direct", 65536, "VNCDXDXF", {}},
      {"direct", 32769, "VNCDXDXF", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + std::to_string(c.size));
    RunRecorder r(MakeProfile(c.preset));
    FillFlash(r, kOldFlash);
    const std::vector<uint8_t> image = MarkedImage(c.size);
    EXPECT_EQ(r.Run(image), kestravo::kExitCompleted);
    EXPECT_EQ(r.FlashCells(), PaddedImage(image));
    ExpectCompleted(r);
    ExpectFlashRunEnded(r);

    EXPECT_EQ(r.EcOutline(), c.outline);
    const std::vector<test_support::EcRequest> requests = r.EcRequests();
    for (const auto& request : requests) {
      if (request.letter == 'P') {
        EXPECT_EQ(request.bytes, c.program);
      } else if (request.letter == 'E') {
        EXPECT_EQ(request.bytes, (std::vector<uint8_t>{1, 0xD8, 0, 0, 0}));
      } else if (request.letter == 'R') {
        EXPECT_EQ(request.bytes, (std::vector<uint8_t>{3, 0}));
      }
    }
    const size_t data_bytes = c.program.empty() ? 0 : 65536;
    size_t ec_data_writes = 0;
    for (const RunEvent& e : r.Log()) ec_data_writes += e.kind == RunEvent::kOut && e.port == 0x62;
    EXPECT_EQ(ec_data_writes, 1 + data_bytes) << "the RD_EC address, then the block's bytes";

    // The block's markers and the counter.
    for (int row : {7, 8, 9}) {
      EXPECT_EQ(CellsText(r.page(), row, 17, 17), "*") << "row " << row;
      EXPECT_EQ(RowAttributes(r.page(), row)[16], kYellowOnBlue) << "row " << row;
    }
    char counter[16];
    std::snprintf(counter, sizeof counter, "%-8zu", c.size);
    EXPECT_EQ(CellsText(r.page(), 9, 57, 64), counter);
    EXPECT_EQ(r.Count(RunEvent::kExec), 1u) << "PORTMUTE.EXE once per image";
    EXPECT_EQ(r.Count(RunEvent::kKey), 0u);
  }
}

// PORTMUTE.EXE runs once, inside flash-update mode after the maker read and before the
// erase, and on the same notebook stops the legacy emulation's SMIs for the rest of the
// flash. Without it they go on through the flash-update window, where an SMI can take an
// answer byte of the EC (whether it meets one is not asserted here).
TEST(FlashRun, PortmuteRunsOnceBeforeTheEraseAndStopsTheLegacyEmulation) {
  struct Case {
    const char* preset;
    Child child;
    const char* between;  // the EC requests just before and just after the child
  };
  const std::vector<Case> cases = {
      {"sst", Child::kPortmute, "ME"},     // maker read, erase
      {"direct", Child::kPortmute, "DX"},  // flash enter, the outcome's exit
      {"generic", Child::kCannotStart, "ME"},
  };
  for (const Case& c : cases) {
    const bool portmute = c.child == Child::kPortmute;
    SCOPED_TRACE(std::string(c.preset) + (portmute ? " with PORTMUTE" : " without"));
    RunRecorder r(MakeProfile(c.preset), c.child);
    FillFlash(r, kOldFlash);
    bool in_flash_mode = false;
    bool flash_untouched = false;
    uint64_t smis_at_exec = 0;
    r.on_exec = [&] {
      in_flash_mode = r.nb().Ec().InFlashUpdateMode();
      flash_untouched = r.FlashCells() == FlashOf(kOldFlash);
      smis_at_exec = r.nb().LegacyUsb().SmiCount();
    };
    const int status = r.Run(MarkedImage());
    ASSERT_EQ(r.Count(RunEvent::kExec), 1u);
    EXPECT_TRUE(in_flash_mode);
    EXPECT_TRUE(flash_untouched) << "not yet erased";
    const size_t exec = r.First(RunEvent::kExec);
    const std::vector<size_t> starts = r.EcRequestIndices();
    const size_t after = static_cast<size_t>(
        std::upper_bound(starts.begin(), starts.end(), exec) - starts.begin());
    ASSERT_GT(after, 0u);
    ASSERT_LT(after, starts.size());
    EXPECT_EQ(r.EcOutline().substr(after - 1, 2), c.between);

    EXPECT_EQ(r.nb().LegacyUsb().Active(), !portmute);
    if (portmute) {
      EXPECT_EQ(status, kestravo::kExitCompleted);
      EXPECT_EQ(r.nb().LegacyUsb().SmiCount(), smis_at_exec) << "no SMI after PORTMUTE";
    } else {
      EXPECT_GT(r.nb().LegacyUsb().SmiCount(), smis_at_exec + 100) << "SMIs through the flash";
    }
  }
}

// The run goes on whatever became of the child; on a notebook without USB controllers
// nothing else depends on it.
TEST(FlashRun, AChildThatCannotBeStartedDoesNotStopTheRun) {
  for (Child child : {Child::kCannotStart, Child::kUnset}) {
    SCOPED_TRACE(child == Child::kUnset ? "no runner" : "runner fails");
    sim::Profile profile = MakeProfile("sst");
    profile.absent = {"ehci1", "ehci2"};
    RunRecorder r(profile, child);
    const std::vector<uint8_t> image = MarkedImage();
    EXPECT_EQ(r.Run(image), kestravo::kExitCompleted);
    EXPECT_EQ(r.FlashCells(), PaddedImage(image));
    ExpectCompleted(r);
    EXPECT_EQ(r.EcOutline(), "VNCDXDMEPRXF");
    EXPECT_EQ(r.Count(RunEvent::kExec), child == Child::kUnset ? 0u : 1u);
  }
}

TEST(FlashRun, ExemptProjectsKeepKeyboardAndMouseRunningButTheInterfaceIsStillDisabled) {
  struct Case {
    const char* system;
    const char* image_project;
    std::vector<uint16_t> keys;
    bool exempt;
  };
  const std::vector<Case> cases = {
      {"K204V", "K204V", {}, true},
      {"B7730", "B7730", {}, true},
      {"K204V", "", {0x1579}, false},  // no project marker: asked, and not exempt
      {"KV630", "KV630", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " / " + c.image_project);
    sim::Profile profile = MakeProfile("sst");
    profile.project = c.system;
    RunRecorder r(profile);
    for (uint16_t key : c.keys) r.nb().Keys().push_back(key);
    EXPECT_EQ(r.Run(MarkedImage(65536, {"1.23", c.image_project, "QV6342"})),
              kestravo::kExitCompleted);
    ExpectCompleted(r);
    const size_t stop_keyboard = r.Count(RunEvent::kOut, 0x60, 0xF5);
    const size_t aux = r.Count(RunEvent::kOut, 0x64, 0xD4);
    EXPECT_EQ(stop_keyboard, c.exempt ? 0u : 2u) << "0xF5 to the keyboard and to the mouse";
    EXPECT_EQ(aux, c.exempt ? 0u : 1u);
    EXPECT_EQ(r.nb().StateJson()["kbc"]["mouse_reporting"], c.exempt);

    const size_t disable = r.First(RunEvent::kOut, 0x64, 0xAD);
    const size_t enter = r.First(RunEvent::kOut, 0x66, 0xDC);
    const size_t exit = r.Last(RunEvent::kOut, 0x66, 0xFE);
    const size_t enable = r.First(RunEvent::kOut, 0x64, 0xAE);
    const size_t scan = r.Last(RunEvent::kOut, 0x60, 0xF4);
    EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAD), 1u);
    EXPECT_LT(disable, enter) << "0xAD before the EC enters flash-update mode";
    EXPECT_GE(r.Log()[disable].at_us - r.Log()[disable - 1].at_us, 100'000u);
    EXPECT_GE(r.Log()[enter].at_us - r.Log()[disable].at_us, 500'000u);
    EXPECT_LT(exit, enable) << "0xAE after the EC left flash-update mode";
    EXPECT_GE(r.Log()[enable].at_us - r.Log()[exit].at_us, 100'000u);
    EXPECT_LT(enable, scan) << "0xF4 at the end in every case";
    EXPECT_LT(scan, r.Log().size());
  }
}

// A block that never verifies gets 11 attempts, each failed one followed by an erase, and
// each attempt counts from the FlashedBytes saved before the block's first erase.
TEST(FlashRun, ABlockThatNeverVerifiesGetsElevenAttemptsThenFlashError) {
  RunRecorder r(MakeProfile("sst", {"stuck-bit=0x4001:1"}));  // 0xA5 there: bit 1 clear
  std::vector<std::string> counters;
  std::vector<std::string> bars;
  std::vector<std::string> erase_messages;
  size_t data_bytes = 0;
  r.on_out = [&](uint16_t port, uint32_t value) {
    if (port == kestravo::EC_SC && value == kestravo::EC_CMD_FLASH_ERASE)
      erase_messages.push_back(CellsText(r.page(), 13, 4, 23));
    if (port == kestravo::EC_SC && value == kestravo::EC_CMD_FLASH_PROGRAM) data_bytes = 0;
    if (port != kestravo::EC_DATA) return;
    // After 922 bytes the first cell of the attempt is drawn and the counter rewritten.
    if (++data_bytes == 923) {
      counters.push_back(CellsText(r.page(), 9, 57, 64));
      bars.push_back(CellsText(r.page(), 11, 1, 80));
    }
  };
  const std::vector<uint8_t> image = MarkedImage();
  EXPECT_EQ(r.Run(image), kestravo::kExitFlashError);

  std::string outline = "VNCDXDME";
  for (int attempt = 0; attempt < kestravo::kMaxAttempts; ++attempt) outline += "PRE";
  EXPECT_EQ(r.EcOutline(), outline + "XF");
  EXPECT_EQ(counters, std::vector<std::string>(11, "922     "));
  // "Waitting Erase..... " and a one-second pause only around the block's first erase.
  std::vector<std::string> messages(12, std::string("Verify....   ") + "       ");
  messages[0] = "Waitting Erase..... ";
  EXPECT_EQ(erase_messages, messages);
  const std::vector<test_support::EcRequest> requests = r.EcRequests();
  const std::vector<size_t> starts = r.EcRequestIndices();
  const size_t first_erase = r.EcOutline().find('E');
  for (size_t i = first_erase; i + 1 < requests.size(); ++i) {
    if (requests[i].letter != 'E' || requests[i + 1].letter != 'P') continue;
    const uint64_t gap_us = r.Log()[starts[i + 1]].at_us - r.Log()[starts[i] + 4].at_us;
    if (i == first_erase) {
      EXPECT_GE(gap_us, 1'000'000u) << "after the first erase";
    } else {
      EXPECT_LT(gap_us, 1'000'000u) << "after the erase of request " << i;
    }
  }
  std::string one_cell = kestravo::MainScreenRowText(11, kestravo::kIdentityMode);
  one_cell[3] = '\xDB';
  EXPECT_EQ(bars, std::vector<std::string>(11, one_cell)) << "each attempt redraws the bar";
  EXPECT_EQ(CellsText(r.page(), 9, 57, 64), "65536   ");
  ExpectMessage(r, "Flash Error !", kLightRedOnBlue);
  EXPECT_EQ(CellsText(r.page(), 9, 17, 17), "*");
  EXPECT_EQ(RowAttributes(r.page(), 9)[16], kLightRedOnBlue);
  EXPECT_EQ(CellsText(r.page(), 15, 1, 26), std::string(26, ' ')) << "no shutdown line";
  EXPECT_EQ(r.FlashCells(), FlashOf(0xFF)) << "the last failed attempt was erased too";
  EXPECT_EQ(r.Count(RunEvent::kExec), 1u);
  ExpectFlashRunEnded(r);
}

TEST(FlashRun, ABlockThatVerifiesAtTheThirdAttemptCompletes) {
  RunRecorder r(MakeProfile("generic", {"verify-fail=2"}));
  const std::vector<uint8_t> image = MarkedImage(50000);
  EXPECT_EQ(r.Run(image), kestravo::kExitCompleted);
  EXPECT_EQ(r.EcOutline(), "VNCDXDMEPREPREPRXF");
  EXPECT_EQ(r.FlashCells(), PaddedImage(image));
  EXPECT_EQ(CellsText(r.page(), 9, 57, 64), "50000   ");
  ExpectCompleted(r);
  ExpectFlashRunEnded(r);
}

// The four block buffers cannot be had after the scan's block was released: nothing was
// sent for the flash yet, so the run declines with a message and releases what it got.
TEST(FlashRun, WithoutBlockBuffersTheRunIsRefusedBeforeTouchingTheKbcOrTheEc) {
  RunRecorder r(MakeProfile("sst"));
  FillFlash(r, kOldFlash);
  r.sim().dos.SetBlockLimit(1);
  EXPECT_EQ(r.Run(MarkedImage()), kestravo::kExitRefused);
  ExpectMessage(r, "Not enough memory to flash !", kLightRedOnBlue);
  EXPECT_EQ(r.EcOutline(), "VNCF");
  EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAD), 0u);
  EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAE), 0u);
  EXPECT_EQ(r.Count(RunEvent::kOut, 0x60, 0xF5), 0u);
  EXPECT_EQ(r.Count(RunEvent::kOut, 0x60, 0xF4), 1u) << "the closing steps still run";
  EXPECT_EQ(r.Count(RunEvent::kExec), 0u);
  EXPECT_EQ(r.Count(RunEvent::kHold), 0u);
  EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash));
  EXPECT_EQ(r.sim().dos.BlocksHeld(), 0);
  EXPECT_EQ(r.nb().StateJson()["ec"]["shutdown"], true);
}

// An EC that stops taking bytes in flash-update mode: each write gives up after its bound,
// the flash is given up, the keyboard interface enabled again and the common ending runs.
TEST(FlashRun, AnEcThatStopsTakingBytesEndsTheRunWithAFlashErrorNotAHang) {
  RunRecorder r(MakeProfile("sst", {"ibf-stuck"}));
  r.LimitVirtualTime(60'000'000);
  FillFlash(r, kOldFlash);
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.Run(MarkedImage()), kestravo::kExitFlashError);
  ExpectFlashError(r, testing::internal::GetCapturedStderr(), "The EC does not answer.");
  // The EC took 0xDC, then left the identification's 0xFE in its input register: every
  // later write found IBF set through its bound and wrote nothing.
  EXPECT_EQ(r.EcOutline(), "VNCDX");
  const size_t enable = r.First(RunEvent::kOut, 0x64, 0xAE);
  ASSERT_LT(enable, r.Log().size());
  EXPECT_GT(enable, r.First(RunEvent::kOut, 0x64, 0xAD));
  EXPECT_EQ(r.Count(RunEvent::kExec), 0u);
  EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash));
  EXPECT_EQ(r.signals().Holds(), 1);
  EXPECT_EQ(r.signals().Releases(), 1);
  EXPECT_EQ(r.sim().dos.BlocksHeld(), 0);
  // After 0xAE: the 5 s pause, then EC_CMD_FINAL waited for through its whole bound.
  const uint64_t end_us = r.nb().Clock().NowUs();
  EXPECT_GE(end_us - r.Log()[enable].at_us, 5'000'000u + kestravo::EC_IBF_TIMEOUT_US);
  EXPECT_EQ(r.Log().back().port, 0x21) << "the closing steps ran to the end";
  EXPECT_EQ(r.page().cursor_start, 0x0B);
}

TEST(FlashRun, AFlashThatNeverErasesBlankEndsWithAFlashError) {
  RunRecorder r(MakeProfile("direct", {"never-blank"}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.Run(MarkedImage()), kestravo::kExitFlashError);
  ExpectFlashError(r, testing::internal::GetCapturedStderr(), "The flash does not erase.");
  EXPECT_EQ(r.EcOutline(), "VNCDXDXF");
  EXPECT_LT(r.Last(RunEvent::kOut, 0x66, 0xFE), r.First(RunEvent::kOut, 0x64, 0xAE));
  std::vector<uint8_t> erased = FlashOf(0xFF);
  erased[0xFFFF] = 0x00;
  EXPECT_EQ(r.FlashCells(), erased) << "nothing programmed";
  ExpectFlashRunEnded(r);
}

// An EC that never answers: identity texts from an idle data port, so both prompts are
// asked; without a key the BIOS gives Escape, which declines.
TEST(FlashRun, ASilentEcLeadsToBothPromptsAndWithoutAKeyToARefusal) {
  RunRecorder r(MakeProfile("sst", {"ec-silent"}));
  FillFlash(r, kOldFlash);
  EXPECT_EQ(r.Run(MarkedImage()), kestravo::kExitRefused);
  EXPECT_EQ(r.Count(RunEvent::kKey), 2u);
  ExpectMessage(r, kestravo::kMsgProjectPrompt, kYellowOnBlue);
  EXPECT_NE(CellsText(r.page(), 4, 57, 61), "KV630");
  EXPECT_EQ(r.EcOutline(), "VNCF");
  EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAD), 0u);
  EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash));
}

// A silent EC whose prompts were answered yes: its read-back bytes do not come, and the
// first one that takes the whole bound of EcReadData ends the flash.
// A silent EC accepted at the prompts: its missing answer to the maker read ends the flash
// before anything is erased.
TEST(FlashRun, ASilentEcAcceptedAtThePromptsEndsTheFlashBeforeTheErase) {
  RunRecorder r(MakeProfile("sst", {"ec-silent"}));
  r.LimitVirtualTime(60'000'000);
  r.nb().Keys() = {0x1579, 0x1579};
  const std::vector<uint8_t> old_firmware(65536, 0x5A);
  std::copy(old_firmware.begin(), old_firmware.end(), r.nb().Flash().Data());
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.Run(MarkedImage()), kestravo::kExitFlashError);
  ExpectFlashError(r, testing::internal::GetCapturedStderr(), "The EC does not answer.");
  EXPECT_EQ(r.Count(RunEvent::kKey), 2u);
  EXPECT_EQ(r.EcOutline(), "VNCDXDMXF") << "no erase, program or read-back request";
  EXPECT_EQ(r.FlashCells(), old_firmware);
  ExpectFlashRunEnded(r);
}

// Without PORTMUTE.EXE the legacy-USB SMIs take an EC answer each millisecond: every
// attempt's read-back misses the bytes the emulation took (compared like any other, not
// taken for a silent EC), and the flash ends after its 11 attempts. The first read-back, as
// the host read it off the EC's ports (from the trace), is the programmed image with
// exactly the stolen bytes missing.
TEST(FlashRun, WithoutPortmuteLegacyUsbTakesReadBackBytesAndTheBlockNeverVerifies) {
  RunRecorder r(MakeProfile("sst", {}), test_support::Child::kCannotStart);
  r.LimitVirtualTime(600'000'000);
  // Neighbouring bytes differ (the markers aside), so that each missing byte shows.
  std::vector<uint8_t> image = MarkedImage();
  for (size_t i = 0; i < image.size(); ++i)
    if (i < 0x100 || i >= 0x400) image[i] = static_cast<uint8_t>(0x01 + i % 0xFD);

  const test_support::TempDirectory temp;
  const std::string trace_path = temp.Path() + "/without_portmute_read_back.log";
  enum { kBefore, kTracing, kDone } tracing = kBefore;
  bool read_requested = false;
  uint64_t stolen_before = 0;
  uint64_t stolen = 0;  // during the first read-back
  r.on_out = [&](uint16_t port, uint32_t value) {
    if (port != kestravo::EC_SC) return;
    if (tracing == kTracing) {  // the request after the read-back
      r.nb().GetTrace().Close();
      stolen = r.nb().LegacyUsb().BytesStolen() - stolen_before;
      tracing = kDone;
    } else if (tracing == kBefore && read_requested) {  // the read request's block byte
      ASSERT_TRUE(r.nb().GetTrace().Open(trace_path));
      stolen_before = r.nb().LegacyUsb().BytesStolen();
      tracing = kTracing;
    }
    read_requested = value == kestravo::EC_CMD_FLASH_READ;
  };
  EXPECT_EQ(r.Run(image), kestravo::kExitFlashError);
  ExpectMessage(r, "Flash Error !", kLightRedOnBlue);
  EXPECT_EQ(CellsText(r.page(), 13, 17, 50), std::string(34, ' '))
      << "the EC answered: a stream that came up short is no silent EC";
  EXPECT_EQ(r.Count(RunEvent::kOut, kestravo::EC_SC, kestravo::EC_CMD_FLASH_PROGRAM), 11u);
  EXPECT_GT(r.nb().LegacyUsb().BytesStolen(), 11u * 200u);
  ASSERT_EQ(tracing, kDone);

  // The data-port reads that OBF announced, in order.
  std::vector<uint8_t> answered;
  std::FILE* trace = std::fopen(trace_path.c_str(), "r");
  ASSERT_NE(trace, nullptr);
  char line[128];
  bool full = false;
  while (std::fgets(line, sizeof line, trace) != nullptr) {
    unsigned long long at_us = 0;
    char op[8] = {};
    unsigned port = 0, value = 0;
    if (std::sscanf(line, "%llu %7s %x %x", &at_us, op, &port, &value) != 4) continue;
    if (std::string(op) != "in8") continue;
    if (port == kestravo::EC_SC) full = (value & kestravo::OBF) != 0;
    if (port == kestravo::EC_DATA && full) answered.push_back(static_cast<uint8_t>(value));
  }
  std::fclose(trace);
  std::remove(trace_path.c_str());

  const std::vector<uint8_t> flash = PaddedImage(image);
  EXPECT_GT(stolen, 200u);
  EXPECT_EQ(answered.size() + stolen, flash.size());
  size_t next = 0;  // the flash byte the host's next answer should be
  size_t missing = 0;
  for (size_t i = 0; i < answered.size() && next < flash.size(); ++i, ++next) {
    if (answered[i] == flash[next]) continue;
    ++missing;
    ++next;
    ASSERT_LT(next, flash.size());
    ASSERT_EQ(answered[i], flash[next]) << "answer " << i << " is not the next flash byte";
  }
  EXPECT_EQ(missing, stolen) << "the read-back misses the stolen bytes and nothing else";
}

// Keyboard-controller faults slow the preparation and the ending but never stop a flash.
TEST(FlashRun, KeyboardControllerFaultsDoNotStopTheFlash) {
  struct Case {
    const char* fault;
    size_t disable_commands;  // 0xF5 written (keyboard, then mouse)
    size_t enable_commands;   // 0xF4 written
  };
  const std::vector<Case> cases = {
      {"kbc-silent", 6, 1},  // three attempts each
      {"kbc-stuck", 0, 0},   // the input buffer never empties: no device command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    RunRecorder r(MakeProfile("sst", {c.fault}));
    const std::vector<uint8_t> image = MarkedImage();
    EXPECT_EQ(r.Run(image), kestravo::kExitCompleted);
    EXPECT_EQ(r.FlashCells(), PaddedImage(image));
    ExpectCompleted(r);
    EXPECT_EQ(r.Count(RunEvent::kOut, 0x60, 0xF5), c.disable_commands);
    EXPECT_EQ(r.Count(RunEvent::kOut, 0x60, 0xF4), c.enable_commands);
    EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAD), 1u) << "written even to a full buffer";
    EXPECT_EQ(r.Count(RunEvent::kOut, 0x64, 0xAE), 1u);
    EXPECT_EQ(r.EcOutline(), "VNCDXDMEPRXF");
  }
}

// A signal while the EC is in flash-update mode is held: the block's attempts end, the EC
// leaves flash-update mode with the block's own outcome, and the run ends through the
// common ending.
TEST(FlashRun, ASignalDuringTheFlashIsHeldUntilTheEcLeftFlashUpdateMode) {
  struct Case {
    const char* preset;
    std::vector<std::string> faults;
    int status;
    const char* message;
    const char* outline;
  };
  const std::vector<Case> cases = {
      {"sst", {}, kestravo::kExitCompleted, "Flash Completely !", "VNCDXDMEPRXF"},
      {"direct", {"never-blank"}, kestravo::kExitFlashError,
       "Flash Error !", "VNCDXDXF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    RunRecorder r(MakeProfile(c.preset, c.faults));
    r.signals().SignalAfterFirstHold();
    const std::vector<uint8_t> image = MarkedImage();
    EXPECT_EQ(r.Run(image), c.status);
    ExpectMessage(r, c.message, c.status == 0 ? kYellowOnBlue : kLightRedOnBlue);
    if (c.status == 0) {
      EXPECT_EQ(r.FlashCells(), PaddedImage(image));
    }
    EXPECT_EQ(r.EcOutline(), c.outline);
    EXPECT_EQ(r.signals().Holds(), 1);
    EXPECT_EQ(r.signals().Releases(), 1);
    const size_t hold = r.First(RunEvent::kHold);
    const size_t release = r.First(RunEvent::kRelease);
    const size_t final_command = r.First(RunEvent::kOut, 0x66, 0x95);
    EXPECT_LT(hold, r.First(RunEvent::kOut, 0x66, 0xDC));
    EXPECT_GT(release, r.Last(RunEvent::kOut, 0x66, 0xFE));
    EXPECT_LT(release, final_command);
    EXPECT_LT(final_command, r.Log().size()) << "the common ending ran";
  }
}

// An accepted image is one block; the loop itself leaves at the first short pass after
// block 0, so bytes of a file past 64 KB never reach the flash.
TEST(FlashRun, TheBlockLoopLeavesAtAShortPassAfterTheFirstBlock) {
  RunRecorder r(MakeProfile("sst"));
  test_support::TempDirectory dir;
  const std::vector<uint8_t> file = MarkedImage(65536 + 100);
  kestravo::RunState run;
  run.ImageFile = std::fopen(dir.WriteFile("long.bin", file).c_str(), "rb");
  ASSERT_NE(run.ImageFile, nullptr);
  run.ImageLength = 65536;
  // What the scan keeps: the first 65,536 bytes; the file's 100 more are never flashed.
  run.ImageBytes.assign(file.begin(), file.begin() + 65536);
  run.ImageCopied = true;
  kestravo::SystemCheckStartUp(r.machine());
  kestravo::RunGuards guards;
  kestravo::RunContext context{r.machine(), run, guards};
  const kestravo::FlashRunResult flashed = kestravo::FlashRun(context);
  kestravo::FlashRunOutcomeEnding(context, flashed);
  std::fclose(run.ImageFile);

  EXPECT_EQ(run.RunOutcome, kestravo::RunOutcome::Completed);
  EXPECT_EQ(run.BlockIndex, 1);
  EXPECT_EQ(run.FirstHalfCount, 32768) << "the pass after block 0 takes nothing";
  EXPECT_EQ(r.EcOutline(), "DXDMEPRX");
  EXPECT_EQ(r.Count(RunEvent::kExec), 1u);
  EXPECT_EQ(r.FlashCells(), std::vector<uint8_t>(file.begin(), file.begin() + 65536));
}

// The maker read of the preparation, with OBF kept from the host (the legacy-USB SMI took
// the notice): a data port still holding 0x00 or 0xFF is no maker code, only what an EC
// that never answered leaves, and ends the flash before the erase; a register that holds a
// maker code is taken, and the flash goes on.
TEST(FlashRun, AMakerByteReadWithoutAnAnswerIsTakenOnlyWhenItCanBeAMakerCode) {
  struct Case {
    uint8_t port_holds;
    int status;
    const char* outline;
  };
  const Case cases[] = {
      {0xFF, kestravo::kExitFlashError, "VNCDXDMXF"},
      {0x00, kestravo::kExitFlashError, "VNCDXDMXF"},
      {0xBF, kestravo::kExitCompleted, "VNCDXDMEPRXF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.port_holds));
    RunRecorder r(MakeProfile("sst"));
    FillFlash(r, kOldFlash);
    bool maker_asked = false;
    r.on_out = [&](uint16_t port, uint32_t value) {
      if (port == kestravo::EC_SC) maker_asked = value == kestravo::EC_CMD_FLASH_MAKER;
    };
    r.on_in8 = [&](uint16_t port, uint8_t value) -> uint8_t {
      if (!maker_asked) return value;
      if (port == kestravo::EC_SC) return static_cast<uint8_t>(value & ~kestravo::OBF);
      if (port == kestravo::EC_DATA) return c.port_holds;
      return value;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.Run(MarkedImage()), c.status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.EcOutline(), c.outline);
    if (c.status == kestravo::kExitFlashError) {
      ExpectFlashError(r, err, "The EC does not answer.");
      EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash)) << "nothing erased";
    } else {
      ExpectCompleted(r);
    }
  }
}

// The EC that does not take the identification's closing 0xFE within its bound ends the
// preparation at once, though it takes bytes again right after: nothing is erased.
TEST(FlashRun, AnFlashExitTheEcDoesNotTakeEndsThePreparation) {
  RunRecorder r(MakeProfile("sst"));
  FillFlash(r, kOldFlash);
  bool entered = false;
  std::optional<uint64_t> stuck_from_us;
  r.on_out = [&](uint16_t port, uint32_t value) {
    if (port == kestravo::EC_SC && value == kestravo::EC_CMD_FLASH_ENTER) entered = true;
  };
  // From the first status read after the first 0xDC, IBF shows set for one whole bound.
  r.on_in8 = [&](uint16_t port, uint8_t value) -> uint8_t {
    if (!entered || port != kestravo::EC_SC) return value;
    const uint64_t now_us = r.nb().Clock().NowUs();
    if (!stuck_from_us) stuck_from_us = now_us;
    if (now_us - *stuck_from_us > kestravo::EC_IBF_TIMEOUT_US) return value;
    return static_cast<uint8_t>(value | kestravo::IBF);
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.Run(MarkedImage()), kestravo::kExitFlashError);
  ExpectFlashError(r, testing::internal::GetCapturedStderr(), "The EC does not answer.");
  // The ending's 0xFE is taken: the EC leaves flash-update mode.
  EXPECT_EQ(r.EcOutline(), "VNCDXF");
  EXPECT_EQ(r.Count(RunEvent::kExec), 0u);
  EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash));
  ExpectFlashRunEnded(r);
}

// A block the scan kept no copy of (it had no buffer) cannot be flashed or compared: the
// run is refused with "Can not open file !" in light red, and the reason said.
TEST(FlashRun, AnImageTheScanKeptNoCopyOfIsRefusedInLightRed) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "flash");
    RunRecorder r(MakeProfile("sst"));
    FillFlash(r, kOldFlash);
    kestravo::RunState run;
    run.ImageLength = 65536;
    run.FilePath = "image.bin";
    kestravo::SystemCheckStartUp(r.machine());
    kestravo::MainScreen(r.sim().screen, kestravo::kIdentityMode);
    kestravo::RunGuards guards;
    kestravo::RunContext context{r.machine(), run, guards};
    testing::internal::CaptureStderr();
    if (verify) {
      kestravo::FlashComparison comparison;
      EXPECT_EQ(kestravo::FlashVerifyRun(context, comparison), kestravo::VerifyEnd::kImageRefused);
    } else {
      const kestravo::FlashRunResult flashed = kestravo::FlashRun(context);
      kestravo::FlashRunOutcomeEnding(context, flashed);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (guards.block_buffers) guards.block_buffers->Release();
    EXPECT_EQ(run.RunOutcome, kestravo::RunOutcome::Refused);
    ExpectMessage(r, "Can not open file !", kLightRedOnBlue);
    EXPECT_NE(err.find("image.bin: was never read whole"), std::string::npos) << err;
    EXPECT_EQ(r.Count(RunEvent::kExec), 0u);
    EXPECT_EQ(r.FlashCells(), FlashOf(kOldFlash));
  }
}

}  // namespace
