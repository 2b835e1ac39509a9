// What sits at the functions a run expects, and whether its status ports answer, looked
// at read only before the run's first write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hardware_machine_check.h"
#include "tests/support/hardware_fake_root.h"

namespace {

using test_support::FakeSystemRoot;

// A configuration header as sysfs shows it: vendor, device, class code, BAR0.
std::vector<uint8_t> Header(uint16_t vendor, uint16_t device, uint32_t class_code, uint32_t bar0) {
  // Multi-byte fields are stored low byte first, so class code 0x0C0320 becomes 20 03 0C at
  // offsets 9 to 11. Whatever is not set here stays zero.
  std::vector<uint8_t> config(256, 0x00);
  config[0] = static_cast<uint8_t>(vendor);
  config[1] = static_cast<uint8_t>(vendor >> 8);
  config[2] = static_cast<uint8_t>(device);
  config[3] = static_cast<uint8_t>(device >> 8);
  config[9] = static_cast<uint8_t>(class_code);
  config[10] = static_cast<uint8_t>(class_code >> 8);
  config[11] = static_cast<uint8_t>(class_code >> 16);
  // BAR0 0xFEBFD004 puts 0x04 at offset 0x10, the byte whose low bits tell an I/O range from a
  // 32-bit or 64-bit memory window.
  for (int i = 0; i < 4; ++i) config[0x10 + i] = static_cast<uint8_t>(bar0 >> (8 * i));
  return config;
}

constexpr PciFunction kEhci1{0, 0x1A, 0};
constexpr PciFunction kEhci2{0, 0x1D, 0};
constexpr PciFunction kLpc{0, 0x1F, 0};
// The mask picks the class code bits that count: 0xFFFFFF compares the programming interface too,
// which tells EHCI (0x20) from UHCI (0x00) and xHCI (0x30), while 0xFFFF00 ignores it. The closing
// false marks a function as not required, so an unfit one gives a finding instead of a refusal.
const std::vector<ExpectedFunction> kPortmuteExpects = {
    {kEhci1, 0x0C0320, 0xFFFFFF, "the first EHCI controller", false},
    {kEhci2, 0x0C0320, 0xFFFFFF, "the second EHCI controller", false},
    {kLpc, 0x060100, 0xFFFF00, "the LPC bridge", false}};

// Each way a function that is not required can be unfit leaves it alone with one line
// naming what was found; the others stay usable and the run is not refused.
TEST(MachineCheck, AFunctionThatIsNotFitIsLeftAloneAndNamed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ehci1;  // empty: no function there
    // Null when the function is fit and no finding is expected.
    const char* finding;
  };
  const Case cases[] = {
      {"an EHCI controller", Header(0x8086, 0x293A, 0x0C0320, 0xFEBFD000u), nullptr},
      {"xHCI", Header(0x8086, 0x1E31, 0x0C0330, 0xFEBFD000u),
       "00:1a.0 is 8086:1e31 (class 0c0330), not the first EHCI controller: it is left alone"},
      {"UHCI", Header(0x8086, 0x2934, 0x0C0300, 0x0000C001u),
       "00:1a.0 is 8086:2934 (class 0c0300), not the first EHCI controller: it is left alone"},
      {"missing", {},
       "nothing answers at 00:1a.0, where the first EHCI controller should be: it is left alone"},
      {"64-bit BAR", Header(0x8086, 0x293A, 0x0C0320, 0xFEBFD004u),
       "00:1a.0 is the first EHCI controller, but its BAR0 is a 64-bit window: it is left alone"},
      {"BAR unassigned", Header(0x8086, 0x293A, 0x0C0320, 0x00000000u),
       "00:1a.0 is the first EHCI controller, but its BAR0 has no address: it is left alone"},
      {"BAR an I/O range", Header(0x8086, 0x293A, 0x0C0320, 0x0000E001u),
       "00:1a.0 is the first EHCI controller, but its BAR0 is an I/O range, not a memory window: "
       "it is left alone"},
  };
  // Only the function at 00:1a.0 varies; the other two are fit in each case, so a finding can come
  // from nowhere else.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    // With no config file written the function is absent, which is how the missing case is made.
    if (!c.ehci1.empty()) root.WriteBytes("sys/bus/pci/devices/0000:00:1a.0/config", c.ehci1);
    root.WriteBytes("sys/bus/pci/devices/0000:00:1d.0/config", Header(0x8086, 0x293C, 0x0C0320, 0xFEBFE000u));
    root.WriteBytes("sys/bus/pci/devices/0000:00:1f.0/config", Header(0x8086, 0x2918, 0x060100, 0));
    // The last argument names the functions whose BAR0 must be a 32-bit memory window. The LPC
    // bridge is not in it, so its zero BAR0 gives no finding.
    const platform::MachineCheck check =
        platform::CheckExpectedFunctions(root.Root(), kPortmuteExpects, {kEhci1, kEhci2});
    EXPECT_TRUE(check.refusal.empty()) << check.refusal;
    ASSERT_EQ(check.functions.size(), 3u);
    EXPECT_EQ(check.Usable(kEhci1), c.finding == nullptr);
    // A function of the wrong class or with an unfit BAR0 is still present: presence and usability
    // are separate answers.
    EXPECT_EQ(check.functions[0].found.present, !c.ehci1.empty());
    EXPECT_TRUE(check.Usable(kEhci2));
    EXPECT_TRUE(check.Usable(kLpc)) << "the LPC bridge maps no window: its BAR0 is not looked at";
    EXPECT_TRUE(check.Usable({6, 0, 0})) << "a function not expected is the run's own concern";
    // The list is compared whole, so a second line or any change of wording fails the test.
    if (c.finding == nullptr)
      EXPECT_TRUE(check.Findings().empty());
    else
      EXPECT_EQ(check.Findings(), std::vector<std::string>{c.finding});
  }
}

// A required function absent or of another class refuses the run with one line naming
// what was found there; one of its class (any programming interface the mask allows) passes.
TEST(MachineCheck, ARequiredFunctionAbsentOrOfAnotherClassRefusesTheRun) {
  // The same bridge as above but with the last field true: a mismatch now ends the run instead of
  // leaving the function alone.
  const std::vector<ExpectedFunction> expects = {{kLpc, 0x060100, 0xFFFF00, "the LPC bridge", true}};
  struct Case {
    const char* name;
    std::vector<uint8_t> lpc;
    // The start of the refusal, not always its whole text; null when the function passes.
    const char* refusal;
  };
  // Under the mask 0xFFFF00 the class 0x060180 is reduced to 0x060100 and passes, while the host
  // bridge's 0x060000 differs in its subclass and is refused. A header of all ones counts as no
  // function at all, with the same message as a missing one.
  const Case cases[] = {
      {"an ISA bridge", Header(0x8086, 0x2918, 0x060180, 0), nullptr},
      {"an NVMe drive", Header(0x144D, 0xA808, 0x010802, 0xFE000004u),
       "00:1f.0 is 144d:a808 (class 010802), not the LPC bridge; this machine is not the "
       "notebook the tool is for"},
      {"a host bridge", Header(0x8086, 0x29C0, 0x060000, 0), "00:1f.0 is 8086:29c0 (class 060000)"},
      {"all ones", std::vector<uint8_t>(256, 0xFF), "nothing answers at 00:1f.0, where the LPC bridge should be; this machine is not the notebook the tool is for"},
      {"missing", {}, "nothing answers at 00:1f.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemRoot root;
    // The devices directory is made even when nothing goes into it, so the missing case is a PCI
    // bus without this function rather than a system without PCI.
    root.MakeDir("sys/bus/pci/devices");
    if (!c.lpc.empty()) root.WriteBytes("sys/bus/pci/devices/0000:00:1f.0/config", c.lpc);
    // No BAR0 is checked here, so the outcome rests on presence and class alone.
    const platform::MachineCheck check = platform::CheckExpectedFunctions(root.Root(), expects, {});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(check.refusal.empty()) << check.refusal;
      continue;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(check.refusal.rfind(c.refusal, 0), 0u) << check.refusal;
    EXPECT_EQ(check.refusal.find('\n'), std::string::npos);
    EXPECT_TRUE(check.Findings().empty()) << "a refusal, not a finding";
  }
}

// Ports that record every access; unanswered ones read 0xFF.
class StatusPorts : public PortIo {
 public:
  uint8_t In8(uint16_t port) override {
    // The read is noted before it is answered, so the order of the list is the order of the
    // probes.
    reads.push_back(port);
    return port == 0x66 ? ec : port == 0x64 ? kbc : 0xFF;
  }
  uint16_t In16(uint16_t) override { return 0xFFFF; }
  uint32_t In32(uint16_t) override { return 0xFFFFFFFFu; }
  // Writes are counted and dropped; the count has to stay at zero, since the check runs before the
  // run may write anything.
  void Out8(uint16_t, uint8_t) override { ++writes; }
  void Out16(uint16_t, uint16_t) override { ++writes; }
  void Out32(uint16_t, uint32_t) override { ++writes; }

  uint8_t ec = 0x00;
  uint8_t kbc = 0x1C;
  std::vector<uint16_t> reads;
  int writes = 0;
};

TEST(MachineCheck, AStatusPortReadingAllOnesRefusesTheRunAfterOneReadEach) {
  // The order matters: the ports are read in this order, and the first one that reads all ones is
  // the one reported.
  const std::vector<PresentPort> present = {{0x66, "the EC"}, {0x64, "the keyboard controller"}};
  using platform::HardwareRefusalKind;
  struct Case {
    uint8_t ec, kbc;
    HardwareRefusalKind kind;
    uint16_t silent_port;
    const char* refusal;
    // The exact reads expected. A silent first port ends the check, so the second is then not
    // read.
    std::vector<uint16_t> reads;
  };
  const Case cases[] = {
      {0x00, 0x1C, HardwareRefusalKind::kNone, 0, "", {0x66, 0x64}},
      {0xFF, 0x1C, HardwareRefusalKind::kSilentDevice, 0x66,
       "port 0x66 reads 0xFF: no EC answers there; this machine is not the notebook the tool is for", {0x66}},
      {0x08, 0xFF, HardwareRefusalKind::kSilentDevice, 0x64,
       "port 0x64 reads 0xFF: no keyboard controller answers there; this machine is not the "
       "notebook the tool is for",
       {0x66, 0x64}},
      // Both silent: the first in the order given is the one named.
      {0xFF, 0xFF, HardwareRefusalKind::kSilentDevice, 0x66, "port 0x66 reads 0xFF: no EC answers there",
       {0x66}},
  };
  // A fresh set of ports for each case keeps the reads and the write count from carrying over.
  for (const Case& c : cases) {
    StatusPorts ports;
    ports.ec = c.ec;
    ports.kbc = c.kbc;
    const platform::HardwareRefusal refusal = platform::CheckPresentPorts(ports, present);
    EXPECT_EQ(refusal.kind, c.kind);
    EXPECT_EQ(refusal.Refused(), c.kind != HardwareRefusalKind::kNone);
    EXPECT_EQ(refusal.silent_port, c.silent_port);
    // An empty expected text is a prefix of any message, so this line alone would let a message
    // through in the passing case; the next one closes that gap.
    EXPECT_EQ(refusal.message.rfind(c.refusal, 0), 0u) << refusal.message;
    EXPECT_EQ(refusal.message.empty(), c.kind == HardwareRefusalKind::kNone) << refusal.message;
    // Comparing the whole list also shows that no port is read twice, not even to confirm an
    // all-ones value.
    EXPECT_EQ(ports.reads, c.reads);
    EXPECT_EQ(ports.writes, 0);
  }
}

}  // namespace
