// The EC's event GPE is masked for a run through the kernel's interrupts file, read back,
// and unmasked at the end unless it was masked before.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/hardware_ec_gpe.h"
#include "tests/support/hardware_fake_root.h"

namespace {

using test_support::FakeSystemRoot;

constexpr const char* kUnmaskedLine = "       0  EN      enabled      unmasked\n";
constexpr const char* kMaskedLine = "       7  EN  STS enabled      masked  \n";

// The kernel's side of the file, in a fake root's file: a write of a word is kept in the
// file as written (so that a test sees what was written last) and recorded, and a read
// gives the status line the kernel would show then.
class KernelGpeFile : public platform::GpeControl {
 public:
  KernelGpeFile(const FakeSystemRoot& root, unsigned gpe, bool masked, std::vector<std::string>& log)
      : written(log), file_(root.Root(), gpe), masked_(masked) {}
  std::optional<std::string> Read() override {
    if (unreadable_after_writes && !written.empty()) return std::nullopt;
    return std::string(masked_ && !ignore_mask ? kMaskedLine : kUnmaskedLine);
  }
  bool Write(std::string_view word, std::string* error) override {
    if (refuse_writes) {
      if (error) *error = "Invalid argument";
      return false;
    }
    if (!file_.Write(word, error)) return false;
    written.push_back(std::string(word));
    if (word == "mask") masked_ = true;
    if (word == "unmask") masked_ = false;
    return true;
  }
  std::string Name() const override { return file_.Name(); }

  std::vector<std::string>& written;  // the words taken, kept by the test
  bool refuse_writes = false;
  bool ignore_mask = false;
  bool unreadable_after_writes = false;

 private:
  platform::SysfsGpeControl file_;
  bool masked_;
};

TEST(EcGpe, TheStatusLineSaysMaskedOnlyInItsOwnWord) {
  EXPECT_TRUE(platform::GpeStatusMasked(kMaskedLine));
  EXPECT_TRUE(platform::GpeStatusMasked("  3  EN  STS enabled  masked"));
  EXPECT_FALSE(platform::GpeStatusMasked(kUnmaskedLine));
  EXPECT_FALSE(platform::GpeStatusMasked("mask\n"));
  EXPECT_FALSE(platform::GpeStatusMasked(""));
}

// Masked for the run and unmasked at the end: the file shows "mask", then "unmask".
TEST(EcGpe, MaskedWhileTheRunLastsAndUnmaskedAtTheEnd) {
  FakeSystemRoot root;
  root.Write("sys/firmware/acpi/interrupts/gpe6F", kUnmaskedLine);
  std::vector<std::string> written;
  auto owned = std::make_unique<KernelGpeFile>(root, 0x6F, false, written);
  std::vector<std::string> notes;
  std::string error;
  auto mask = platform::EcGpeMask::Mask(std::move(owned), 0x6F,
                                        [&](const std::string& line) { notes.push_back(line); }, &error);
  ASSERT_TRUE(mask) << error;
  EXPECT_FALSE(mask->MaskedBefore());
  EXPECT_EQ(root.ReadBytes("sys/firmware/acpi/interrupts/gpe6F"),
            (std::vector<uint8_t>{'m', 'a', 's', 'k', '\n'}));
  EXPECT_EQ(mask->Note(),
            "the EC's GPE 0x6F is masked while the flash runs; battery and thermal reads by the "
            "kernel may still reach the EC");
  mask->PutBack();
  mask->PutBack();
  mask.reset();
  EXPECT_EQ(written, (std::vector<std::string>{"mask", "unmask"})) << "unmasked once";
  const std::vector<uint8_t> last = root.ReadBytes("sys/firmware/acpi/interrupts/gpe6F");
  EXPECT_EQ(std::string(last.begin(), last.end()), "unmask\n");
  EXPECT_EQ(notes, (std::vector<std::string>{"the EC's GPE 0x6F is unmasked again"}));
}

// Masked before the run (acpi_mask_gpe=, or by hand): left as it is, never unmasked.
TEST(EcGpe, AnEventMaskedBeforeTheRunIsLeftMasked) {
  FakeSystemRoot root;
  std::vector<std::string> written;
  std::string error;
  auto mask = platform::EcGpeMask::Mask(std::make_unique<KernelGpeFile>(root, 0x17, true, written),
                                        0x17, {}, &error);
  ASSERT_TRUE(mask) << error;
  EXPECT_TRUE(mask->MaskedBefore());
  mask.reset();
  EXPECT_TRUE(written.empty());
}

// An event that cannot be masked, or is not seen masked after "mask", refuses the run
// with one line; what this call masked is unmasked again.
TEST(EcGpe, AMaskNotTakenOrNotSeenRefusesWithOneLine) {
  struct Case {
    const char* name;
    bool refuse_writes, ignore_mask, unreadable;
    std::vector<std::string> written;
    const char* named;
  };
  const Case cases[] = {
      {"write refused", true, false, false, {}, "does not take \"mask\" (Invalid argument)"},
      {"still unmasked", false, true, false, {"mask", "unmask"}, "says \"       0  EN      enabled      unmasked\""},
      {"unreadable after", false, false, true, {"mask", "unmask"}, "says nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    root.Write("sys/firmware/acpi/interrupts/gpe6F", kUnmaskedLine);
    std::vector<std::string> written;
    auto owned = std::make_unique<KernelGpeFile>(root, 0x6F, false, written);
    owned->refuse_writes = c.refuse_writes;
    owned->ignore_mask = c.ignore_mask;
    owned->unreadable_after_writes = c.unreadable;
    std::string error;
    auto mask = platform::EcGpeMask::Mask(std::move(owned), 0x6F, {}, &error);
    EXPECT_FALSE(mask);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.rfind("the EC's GPE 0x6F ", 0), 0u) << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_EQ(written, c.written) << "what was masked is unmasked again";
  }
}

// The kernel's file for a GPE, by its two lower-case hex digits; a file that is not there
// cannot be masked.
TEST(EcGpe, TheSysfsFileIsNamedInLowerCaseHexAndMustBeThere) {
  FakeSystemRoot root;
  platform::SysfsGpeControl control(root.Root(), 0x0A);
  EXPECT_EQ(control.Name(), root.Full("sys/firmware/acpi/interrupts/gpe0A"));
  std::string error;
  auto mask = platform::EcGpeMask::Mask(std::make_unique<platform::SysfsGpeControl>(root.Root(), 0x0A),
                                        0x0A, {}, &error);
  EXPECT_FALSE(mask);
  EXPECT_NE(error.find("gpe0A cannot be read"), std::string::npos) << error;
  EXPECT_FALSE(root.Root().Exists("sys/firmware/acpi/interrupts/gpe0A")) << "nothing made";
}

}  // namespace
