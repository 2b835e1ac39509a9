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

// The clock outlives every device of the notebook and is not advanced once they are gone,
// so the listener never runs on a destroyed emulation.
LegacyUsbEmulation::LegacyUsbEmulation(DeviceContext& context) : context_(context) {
  context_.clock.AddListener([this](uint64_t now_us) { OnClock(now_us); });
}

void LegacyUsbEmulation::PowerOn() {
  next_smi_us_ = NextPeriod(context_.clock.NowUs());
  handler_until_us_ = 0;
  smi_count_ = 0;
  bytes_stolen_ = 0;
}

bool LegacyUsbEmulation::Active() const {
  Notebook& notebook = context_.notebook;
  const PmIoBlock& pm = notebook.Pm();
  if (!pm.Present()) return false;
  const uint32_t needed = PmIoBlock::SMI_EN_GBL_SMI_EN | PmIoBlock::SMI_EN_LEGACY_USB_EN;
  if ((pm.SmiEn() & needed) != needed) return false;
  return notebook.Ehci(0).AnyPortEnabled() || notebook.Ehci(1).AnyPortEnabled();
}

void LegacyUsbEmulation::OnClock(uint64_t now_us) {
  if (now_us < handler_until_us_) {
    uint8_t byte = 0;
    if (context_.notebook.Ec().SmiReadData(byte)) {
      ++bytes_stolen_;
      handler_until_us_ = 0;
    }
    return;
  }
  if (now_us < next_smi_us_) return;
  // A long busy wait passes many frames at once; the SMIs it held back find nothing new
  // after the first, so one stands for them all.
  next_smi_us_ = NextPeriod(now_us);
  if (!Active()) return;
  ++smi_count_;
  EcDevice& ec = context_.notebook.Ec();
  if (!ec.InFlashUpdateMode()) return;
  uint8_t byte = 0;
  if (ec.SmiReadData(byte))
    ++bytes_stolen_;
  else
    handler_until_us_ = now_us + kSmiHandlerUs;
}

nlohmann::json LegacyUsbEmulation::SaveState() const {
  return {{"active", Active()},
          {"next_smi_us", next_smi_us_},
          {"handler_until_us", handler_until_us_},
          {"smis", smi_count_},
          {"bytes_stolen", bytes_stolen_}};
}

void LegacyUsbEmulation::LoadState(const nlohmann::json& state) {
  if (!state.is_object()) return;
  next_smi_us_ = Count(state, "next_smi_us", next_smi_us_);
  handler_until_us_ = Count(state, "handler_until_us", handler_until_us_);
  smi_count_ = Count(state, "smis", smi_count_);
  bytes_stolen_ = Count(state, "bytes_stolen", bytes_stolen_);
}

}  // namespace sim
