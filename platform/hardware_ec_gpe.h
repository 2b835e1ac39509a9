#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"

namespace platform {

// The kernel's control of one general-purpose event: its file under
// ROOT/sys/firmware/acpi/interrupts. A read gives the event's status line ("   0  EN  STS
// enabled      unmasked"); a write takes one of the words disable, enable, clear, mask,
// unmask. Behind an interface, so that a test can stand for the kernel.
class GpeControl {
 public:
  virtual ~GpeControl() = default;
  // The file's whole text; nothing when it cannot be read.
  [[nodiscard]] virtual std::optional<std::string> Read() = 0;
  // Writes word and a newline, as the kernel takes it; false and the reason when it does
  // not take it.
  [[nodiscard]] virtual bool Write(std::string_view word, std::string* error) = 0;
  // The file's name in messages.
  virtual std::string Name() const = 0;
};

// Makes the control of GPE gpe.
using GpeControlMaker = std::function<std::unique_ptr<GpeControl>(unsigned gpe)>;

// The file of GPE gpe: ROOT/sys/firmware/acpi/interrupts/gpeXX, XX its number in hex, two
// digits at least (upper case, as the kernel names them; a file in lower case is taken too).
class SysfsGpeControl : public GpeControl {
 public:
  SysfsGpeControl(HardwareRoot root, unsigned gpe);
  [[nodiscard]] std::optional<std::string> Read() override;
  [[nodiscard]] bool Write(std::string_view word, std::string* error) override;
  std::string Name() const override { return root_.Path(relative_); }

 private:
  HardwareRoot root_;
  std::string relative_;
};

// Whether a status line says the event is masked: the word "masked" in it ("unmasked" is
// another word).
[[nodiscard]] bool GpeStatusMasked(std::string_view status);

// "0x6F", as the messages name a GPE.
std::string GpeText(unsigned gpe);

// The EC's event GPE masked while a run shares the EC with the kernel's ACPI EC driver:
// with it masked the EC's events raise no interrupt, so the kernel sends the EC no query
// command (0x84) in the middle of the run's own commands. The driver's other transactions
// (battery and thermal reads from AML) still reach the EC.
//
// Masked by writing "mask" and reading the file back, which must then say masked; put back
// by writing "unmask" at every end. An event that was masked already before the run (the
// kernel's acpi_mask_gpe= parameter, or the technician) is left as it is, and not unmasked
// at the end.
class EcGpeMask {
 public:
  // Masks the event; nothing and one line when it cannot be masked or is not seen masked
  // (an event this call masked is then unmasked again).
  [[nodiscard]] static std::unique_ptr<EcGpeMask> Mask(std::unique_ptr<GpeControl> control,
                                                       unsigned gpe, HardwareNotice notice,
                                                       std::string* error);
  ~EcGpeMask();
  EcGpeMask(const EcGpeMask&) = delete;
  EcGpeMask& operator=(const EcGpeMask&) = delete;

  // The line for standard error and the trace while the run lasts.
  std::string Note() const;
  bool MaskedBefore() const { return masked_before_; }
  // Unmasks the event unless it was masked before the run; once, later calls do nothing.
  void PutBack();

 private:
  EcGpeMask(std::unique_ptr<GpeControl> control, unsigned gpe, HardwareNotice notice)
      : control_(std::move(control)), gpe_(gpe), notice_(std::move(notice)) {}

  std::unique_ptr<GpeControl> control_;
  unsigned gpe_;
  HardwareNotice notice_;
  bool masked_before_ = false;
  bool put_back_ = false;
};

}  // namespace platform
