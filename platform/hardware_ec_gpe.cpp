/*
 * Masks one ACPI event through the kernel's sysfs file for it and unmasks it when the run ends.
 * EcGpeMask::Mask reads the status, writes "mask" unless the event is masked already, and reads
 * again, since only the second status proves the change. The object it returns owns the control,
 * and its destructor calls PutBack, so the event stays masked just as long as the object lives.
 */
#include "platform/hardware_ec_gpe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/hardware_gates.h"

namespace platform {

namespace {

constexpr const char* kMask = "mask";
constexpr const char* kUnmask = "unmask";

// The kernel names each GPE's file with two upper-case hex digits ("gpe6F"); the one that
// is there is taken, whatever its case.
std::string InterruptFile(const HardwareRoot& root, unsigned gpe) {
  // The name is settled once, at construction. When neither spelling exists, the upper-case one
  // still gives the messages a path to name.
  if (std::optional<std::string> found = GpeInterruptFile(root, gpe)) return *found;
  char name[48];
  std::snprintf(name, sizeof name, "sys/firmware/acpi/interrupts/gpe%02X", gpe);
  return name;
}

}  // namespace

SysfsGpeControl::SysfsGpeControl(HardwareRoot root, unsigned gpe)
    : root_(root), relative_(InterruptFile(root, gpe)) {}

std::optional<std::string> SysfsGpeControl::Read() { return root_.ReadText(relative_); }

bool SysfsGpeControl::Write(std::string_view word, std::string* error) {
  const int fd = root_.Open(relative_, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  // One write of the word and its newline: the kernel compares the whole write.
  const std::string text = std::string(word) + "\n";
  ssize_t done;
  do {
    done = ::write(fd, text.data(), text.size());
  } while (done < 0 && errno == EINTR);
  // Saved before the close, which may set errno itself and hide why the write failed.
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  // For "mask" all 5 bytes, newline included, must be taken.
  if (done == static_cast<ssize_t>(text.size()) && closed) return true;
  if (error) *error = done < 0 ? std::strerror(write_error) : "short write";
  return false;
}

// Compares whole words, as a plain search for "masked" would also hit "unmasked". In "  masked\n"
// the word runs from 2 to 8 and matches.
bool GpeStatusMasked(std::string_view status) {
  size_t at = 0;
  while (at < status.size()) {
    const size_t start = status.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    size_t end = status.find_first_of(" \t\n", start);
    // The last word may end with the text, with no blank after it.
    if (end == std::string_view::npos) end = status.size();
    if (status.substr(start, end - start) == "masked") return true;
    at = end;
  }
  return false;
}

std::string GpeText(unsigned gpe) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", gpe);
  return text;
}

std::unique_ptr<EcGpeMask> EcGpeMask::Mask(std::unique_ptr<GpeControl> control, unsigned gpe,
                                           HardwareNotice notice, std::string* error) {
  std::unique_ptr<EcGpeMask> mask(new EcGpeMask(std::move(control), gpe, std::move(notice)));
  GpeControl& file = *mask->control_;
  const std::string what = "the EC's GPE " + GpeText(gpe);
  const std::optional<std::string> before = file.Read();
  if (!before) {
    if (error) *error = what + " cannot be masked: " + file.Name() + " cannot be read";
    // Keeps the destructor, which runs on this return, from unmasking an event that this call
    // never masked.
    mask->put_back_ = true;
    return nullptr;
  }
  if (GpeStatusMasked(*before)) {
    mask->masked_before_ = true;
    return mask;
  }
  std::string reason;
  if (!file.Write(kMask, &reason)) {
    if (error) *error = what + " cannot be masked: " + file.Name() + " does not take \"mask\" (" + reason + ")";
    mask->put_back_ = true;
    return nullptr;
  }
  const std::optional<std::string> after = file.Read();
  if (!after || !GpeStatusMasked(*after)) {
    if (error)
      *error = what + " is not seen masked after \"mask\": " + file.Name() + " says " +
               (after ? "\"" + std::string(after->substr(0, after->find('\n'))) + "\"" : "nothing");
    // Whatever the write did, it is undone as it would be at the end.
    mask->PutBack();
    return nullptr;
  }
  return mask;
}

EcGpeMask::~EcGpeMask() { PutBack(); }

std::string EcGpeMask::Note() const {
  return "the EC's GPE " + GpeText(gpe_) +
         " is masked while the flash runs; battery and thermal reads by the kernel may still "
         "reach the EC";
}

void EcGpeMask::PutBack() {
  if (put_back_) return;
  // Set before the write, so a failed unmask is reported once and not tried again by the
  // destructor.
  put_back_ = true;
  if (masked_before_) return;
  std::string reason;
  const bool unmasked = control_->Write(kUnmask, &reason);
  if (notice_)
    notice_(unmasked ? "the EC's GPE " + GpeText(gpe_) + " is unmasked again"
                     : "the EC's GPE " + GpeText(gpe_) + " could not be unmasked (" + reason +
                           "): write unmask to " + control_->Name());
}

}  // namespace platform
