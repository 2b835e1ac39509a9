/*
 * Takes bytes from the EC's output on a periodic virtual-time tick, as a firmware SMI would. One
 * timer serves two modes: with no window open it fires at the next frame, and with one open it
 * fires for the next look at the EC. Frame() opens the window, WatchEc() closes it, and
 * Reschedule() picks the time from window_until_us_.
 */
#include "sim/legacy_usb.h"

#include "sim/ec_device.h"
#include "sim/ehci.h"
#include "sim/pm_io_block.h"
#include "sim/register_json.h"

namespace sim {

namespace {

// The result lies strictly after now_us: both 1000 and 1999 give 2000, so a frame does not
// schedule itself again at the same instant.
uint64_t NextPeriod(uint64_t now_us) {
  return (now_us / LegacyUsbEmulation::kSmiPeriodUs + 1) * LegacyUsbEmulation::kSmiPeriodUs;
}

}  // namespace

LegacyUsbEmulation::LegacyUsbEmulation(VirtualClock& clock, const PmIoBlock& pm,
                                       const EhciController& ehci1,
                                       const EhciController& ehci2, EcDevice& ec)
    : clock_(clock), pm_(pm), ehci1_(ehci1), ehci2_(ehci2), ec_(ec) {
  timer_ = clock_.AddTimer([this](uint64_t now_us) { OnTimer(now_us); });
}

void LegacyUsbEmulation::PowerOn() {
  next_smi_us_ = NextPeriod(clock_.NowUs());
  window_until_us_ = 0;
  watch_at_us_ = 0;
  smi_count_ = 0;
  bytes_stolen_ = 0;
  Reschedule();
}

bool LegacyUsbEmulation::Active() const {
  if (!pm_.Present()) return false;
  const uint32_t needed = PmIoBlock::SMI_EN_GBL_SMI_EN | PmIoBlock::SMI_EN_LEGACY_USB_EN;
  if ((pm_.SmiEn() & needed) != needed) return false;
  return ehci1_.AnyPortEnabled() || ehci2_.AnyPortEnabled();
}

void LegacyUsbEmulation::OnTimer(uint64_t now_us) {
  if (window_until_us_ != 0) WatchEc(now_us);
  else Frame(now_us);
  Reschedule();
}

void LegacyUsbEmulation::Frame(uint64_t now_us) {
  next_smi_us_ = NextPeriod(now_us);
  if (!Active()) return;
  // Frames count as SMIs even when the EC's mode leaves nothing to watch.
  ++smi_count_;
  if (!ec_.InFlashUpdateMode()) return;
  window_until_us_ = now_us + kSmiWindowUs;
  WatchEc(now_us);
}

void LegacyUsbEmulation::WatchEc(uint64_t now_us) {
  uint8_t byte = 0;
  if (ec_.SmiReadData(byte)) {
    ++bytes_stolen_;
    // Closing the window limits a frame to one byte.
    window_until_us_ = 0;
    clock_.HoldHost(now_us + kSmiHandlerUs);
    return;
  }
  watch_at_us_ = now_us + 1;
  // A window opened at 5000 ends at 5008, so the last look is at 5007.
  if (watch_at_us_ >= window_until_us_) window_until_us_ = 0;
}

void LegacyUsbEmulation::Reschedule() {
  clock_.Schedule(timer_, window_until_us_ != 0 ? watch_at_us_ : next_smi_us_);
}

template <typename Self, typename Visit>
void LegacyUsbEmulation::ForEachRegister(Self& self, Visit&& visit) {
  visit("next_smi_us", self.next_smi_us_);
  visit("window_until_us", self.window_until_us_);
  visit("watch_at_us", self.watch_at_us_);
  visit("smis", self.smi_count_);
  visit("bytes_stolen", self.bytes_stolen_);
}

nlohmann::json LegacyUsbEmulation::SaveState() const {
  nlohmann::json state = SaveFields([&](auto& visit) { ForEachRegister(*this, visit); });
  // Derived from other devices, so it is saved but not among the registers loaded.
  state["active"] = Active();
  return state;
}

bool LegacyUsbEmulation::LoadState(const nlohmann::json& state, std::string* error) {
  // A state without the trap's next look has it look at once.
  watch_at_us_ = clock_.NowUs();
  const bool ok = LoadFields(state, error, [&](auto& visit) { ForEachRegister(*this, visit); });
  Reschedule();
  return ok;
}

}  // namespace sim
