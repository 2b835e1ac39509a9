#pragma once
#include "sim/notebook.h"

namespace test_support {

// Clears LEGACY_USB_EN in SMI_EN, as PORTMUTE would, so that the firmware's USB emulation
// leaves the EC's answers alone in tests of the EC itself.
inline void SwitchOffLegacyUsb(sim::Notebook& nb) {
  constexpr uint16_t kSmiEn = 0x400 + 0x30;  // PMBASE at power-on, SMI_EN byte 0
  nb.Io().Out8(kSmiEn, static_cast<uint8_t>(nb.Io().In8(kSmiEn) & ~0x08));
}

}  // namespace test_support
