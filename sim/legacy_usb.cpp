#include "sim/legacy_usb.h"

#include "sim/ec_device.h"
#include "sim/ehci.h"
#include "sim/pm_io_block.h"

namespace sim {

namespace {

uint64_t NextPeriod(uint64_t now_us) {
  return (now_us / LegacyUsbEmulation::kSmiPeriodUs + 1) * LegacyUsbEmulation::kSmiPeriodUs;
}

uint64_t Count(const nlohmann::json& state, const char* key, uint64_t fallback) {
  if (!state.contains(key) || !state[key].is_number_unsigned()) return fallback;
  return state[key].get<uint64_t>();
}

}  // namespace

LegacyUsbEmulation::LegacyUsbEmulation(DeviceContext& context) : context_(context) {
  timer_ = context_.clock.AddTimer([this](uint64_t now_us) { OnTimer(now_us); });
}

void LegacyUsbEmulation::PowerOn() {
  next_smi_us_ = NextPeriod(context_.clock.NowUs());
  window_until_us_ = 0;
  watch_at_us_ = 0;
  smi_count_ = 0;
  bytes_stolen_ = 0;
  Reschedule();
}

bool LegacyUsbEmulation::Active() const {
  Notebook& notebook = context_.notebook;
  const PmIoBlock& pm = notebook.Pm();
  if (!pm.Present()) return false;
  const uint32_t needed = PmIoBlock::SMI_EN_GBL_SMI_EN | PmIoBlock::SMI_EN_LEGACY_USB_EN;
  if ((pm.SmiEn() & needed) != needed) return false;
  return notebook.Ehci(0).AnyPortEnabled() || notebook.Ehci(1).AnyPortEnabled();
}

void LegacyUsbEmulation::OnTimer(uint64_t now_us) {
  if (window_until_us_ != 0) WatchEc(now_us);
  else Frame(now_us);
  Reschedule();
}

void LegacyUsbEmulation::Frame(uint64_t now_us) {
  next_smi_us_ = NextPeriod(now_us);
  if (!Active()) return;
  ++smi_count_;
  if (!context_.notebook.Ec().InFlashUpdateMode()) return;
  window_until_us_ = now_us + kSmiWindowUs;
  WatchEc(now_us);
}

void LegacyUsbEmulation::WatchEc(uint64_t now_us) {
  uint8_t byte = 0;
  if (context_.notebook.Ec().SmiReadData(byte)) {
    ++bytes_stolen_;
    window_until_us_ = 0;
    context_.clock.HoldHost(now_us + kSmiHandlerUs);
    return;
  }
  watch_at_us_ = now_us + 1;
  if (watch_at_us_ >= window_until_us_) window_until_us_ = 0;
}

void LegacyUsbEmulation::Reschedule() {
  context_.clock.Schedule(timer_, window_until_us_ != 0 ? watch_at_us_ : next_smi_us_);
}

nlohmann::json LegacyUsbEmulation::SaveState() const {
  return {{"active", Active()},
          {"next_smi_us", next_smi_us_},
          {"window_until_us", window_until_us_},
          {"watch_at_us", watch_at_us_},
          {"smis", smi_count_},
          {"bytes_stolen", bytes_stolen_}};
}

void LegacyUsbEmulation::LoadState(const nlohmann::json& state) {
  if (!state.is_object()) return;
  next_smi_us_ = Count(state, "next_smi_us", next_smi_us_);
  window_until_us_ = Count(state, "window_until_us", window_until_us_);
  watch_at_us_ = Count(state, "watch_at_us", context_.clock.NowUs());
  smi_count_ = Count(state, "smis", smi_count_);
  bytes_stolen_ = Count(state, "bytes_stolen", bytes_stolen_);
  Reschedule();
}

}  // namespace sim
