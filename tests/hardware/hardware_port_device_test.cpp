// The machine's ports through the port device, on a fake root whose dev/port is a 64 KiB
// regular file: bytes land at their ports' offsets and come back, wider accesses are their
// bytes little-endian, only claimed ports are reached, and a claim's locks keep a second
// run off the same ports.
#include "platform/hardware_port_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/hardware_fake_root.h"

namespace {

using platform::PortDeviceIo;
using platform::PortRange;
using Locking = PortDeviceIo::Locking;
using test_support::FakeSystemRoot;

// Distinct neighbours, and never 0x00 or 0xFF.
uint8_t Pattern(size_t port) { return static_cast<uint8_t>(0x40 + port % 0x3F); }

const std::vector<PortRange> kEcAndBridge = {{0x62, 0x66}, {0x3F0, 0x3F4}};

class PortDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> ports(0x10000);
    for (size_t port = 0; port < ports.size(); ++port) ports[port] = Pattern(port);
    root_.WriteBytes("dev/port", ports);
  }

  std::unique_ptr<PortDeviceIo> Open(Locking locking = Locking::kTake) {
    std::string error;
    auto io = PortDeviceIo::Open(
        root_.Root(), locking, [this](const std::string& line) { notices_.push_back(line); },
        &error);
    EXPECT_NE(io, nullptr) << error;
    return io;
  }
  std::unique_ptr<PortDeviceIo> OpenClaiming(const std::vector<PortRange>& ranges) {
    auto io = Open();
    std::string refusal;
    EXPECT_TRUE(io->Claim(ranges, &refusal)) << refusal;
    return io;
  }
  uint8_t PortByte(uint16_t port) const { return root_.ReadBytes("dev/port").at(port); }

  FakeSystemRoot root_;
  std::vector<std::string> notices_;
};

TEST_F(PortDeviceTest, BytesLandAtTheirPortsAndComeBackLittleEndian) {
  auto io = OpenClaiming(kEcAndBridge);
  io->Out8(0x66, 0x5A);
  EXPECT_EQ(PortByte(0x66), 0x5A);
  EXPECT_EQ(io->In8(0x66), 0x5A);
  EXPECT_EQ(io->In8(0x62), Pattern(0x62));
  EXPECT_EQ(io->In16(0x63), Pattern(0x63) | Pattern(0x64) << 8);

  io->Out32(0x3F0, 0x87969A5Cu);
  EXPECT_EQ(PortByte(0x3F0), 0x5C);
  EXPECT_EQ(PortByte(0x3F1), 0x9A);
  EXPECT_EQ(PortByte(0x3F2), 0x96);
  EXPECT_EQ(PortByte(0x3F3), 0x87);
  EXPECT_EQ(io->In32(0x3F0), 0x87969A5Cu);
  io->Out16(0x3F3, 0x3C4B);
  EXPECT_EQ(PortByte(0x3F3), 0x4B);
  EXPECT_EQ(PortByte(0x3F4), 0x3C);
  EXPECT_EQ(io->In16(0x3F2), 0x4B96);

  for (uint16_t beside : {uint16_t{0x61}, uint16_t{0x67}, uint16_t{0x3EF}, uint16_t{0x3F5}})
    EXPECT_EQ(PortByte(beside), Pattern(beside));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(PortDeviceTest, UnclaimedPortsAreNeverReached) {
  auto io = OpenClaiming({{0x62, 0x66}});
  EXPECT_EQ(io->In8(0x60), 0xFF);
  io->Out8(0x60, 0x5A);
  EXPECT_EQ(io->In16(0x66), 0xFFFF) << "its second byte is not claimed";
  io->Out32(0x64, 0x11223344u);
  io->Out16(0x61, 0x5A5A);
  for (uint16_t port = 0x60; port <= 0x67; ++port) EXPECT_EQ(PortByte(port), Pattern(port));
  EXPECT_EQ(io->In8(0x62), Pattern(0x62)) << "the claimed ports are still reached";
  ASSERT_EQ(notices_.size(), 1u) << "reported once";
  EXPECT_NE(notices_.front().find("port 0x60"), std::string::npos) << notices_.front();
}

TEST_F(PortDeviceTest, ConfigurationPortsCannotBeClaimed) {
  auto io = Open();
  const std::vector<PortRange> refused[] = {{{0xCF8, 0xCFF}},
                                            {{0xCF9, 0xCF9}},
                                            {{0xC00, 0xCF8}},
                                            {{0x60, 0x60}, {0xCFC, 0xCFF}},
                                            {{0x66, 0x62}}};
  for (const std::vector<PortRange>& ranges : refused) {
    SCOPED_TRACE(platform::PortRangeText(ranges.back()));
    std::string refusal;
    EXPECT_FALSE(io->Claim(ranges, &refusal));
    EXPECT_FALSE(refusal.empty());
    EXPECT_EQ(refusal.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(io->Claimed().empty()) << "a refused claim keeps none of its ranges";
  io->Out8(0xCF9, 0x0E);
  EXPECT_EQ(PortByte(0xCF9), Pattern(0xCF9));
}

TEST_F(PortDeviceTest, ASecondRunIsRefusedThePortsTheFirstHolds) {
  auto first = OpenClaiming(kEcAndBridge);
  auto second = Open();
  struct Case {
    PortRange range;
    const char* refusal;  // nullptr: claimed
  };
  const Case cases[] = {
      {{0x62, 0x66}, "ports 0x62-0x66 are held by another run"},
      {{0x64, 0x64}, "port 0x64 is held by another run"},
      {{0x3F4, 0x3F8}, "ports 0x3F4-0x3F8 are held by another run"},
      {{0x60, 0x61}, nullptr},
      {{0x3F5, 0x3F7}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::PortRangeText(c.range));
    std::string refusal;
    EXPECT_EQ(second->Claim({c.range}, &refusal), c.refusal == nullptr);
    if (c.refusal) {
      EXPECT_EQ(refusal, c.refusal);
    }
  }
  second->Out8(0x62, 0x11);
  EXPECT_EQ(PortByte(0x62), Pattern(0x62)) << "a refused claim does not reach the port";

  // The child of the first run, under its parent's locks.
  auto child = Open(Locking::kHeldByParent);
  std::string refusal;
  EXPECT_TRUE(child->Claim(kEcAndBridge, &refusal)) << refusal;
  child->Out8(0x62, 0x22);
  EXPECT_EQ(PortByte(0x62), 0x22);

  first.reset();
  EXPECT_TRUE(second->Claim({{0x62, 0x66}}, &refusal))
      << "free once the first run ends: " << refusal;
}

// Ranges a run locks for its child without reaching them itself: the configuration
// ports among them. Another run is refused them; the run's own accesses still go nowhere.
TEST_F(PortDeviceTest, ALockOnlyRangeKeepsOtherRunsOffAndIsNeverReached) {
  auto first = Open();
  std::string refusal;
  EXPECT_TRUE(first->LockOnly({{0xCF8, 0xCFF}, {0x430, 0x433}}, &refusal)) << refusal;
  EXPECT_TRUE(first->Claimed().empty());
  first->Out8(0xCF9, 0x0E);
  first->Out8(0x430, 0x00);
  EXPECT_EQ(PortByte(0xCF9), Pattern(0xCF9));
  EXPECT_EQ(PortByte(0x430), Pattern(0x430));

  auto second = Open();
  EXPECT_FALSE(second->LockOnly({{0xCFC, 0xCFF}}, &refusal));
  EXPECT_EQ(refusal, "ports 0xCFC-0xCFF are held by another run");
  EXPECT_FALSE(second->Claim({{0x430, 0x433}}, &refusal));
  EXPECT_EQ(refusal, "ports 0x430-0x433 are held by another run");
  EXPECT_FALSE(second->LockOnly({{0x433, 0x432}}, &refusal)) << "an empty range";

  auto child = Open(Locking::kHeldByParent);
  EXPECT_TRUE(child->LockOnly({{0xCF8, 0xCFF}}, &refusal)) << "nothing to lock under a parent";
}

// The child's port device is the descriptor its parent hands down, and nothing else.
TEST_F(PortDeviceTest, AChildWorksOnlyOnTheDescriptorItsParentHandsDown) {
  auto parent = OpenClaiming(kEcAndBridge);
  std::string error;
  const int read_only = ::open(root_.Full("dev/port").c_str(), O_RDONLY | O_CLOEXEC);
  const int other = ::open(root_.Full("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(read_only, 0);
  ASSERT_GE(other, 0);
  const std::string refused[] = {"", "abc", "7x", "2", std::to_string(read_only), std::to_string(other),
                                 "1000"};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    error.clear();
    EXPECT_EQ(PortDeviceIo::OpenHandedDown(root_.Root(), text.c_str(), {}, &error), nullptr);
    EXPECT_NE(error.find("KESTRAVO_PORT_DEVICE"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  EXPECT_EQ(PortDeviceIo::OpenHandedDown(root_.Root(), nullptr, {}, &error), nullptr);
  ::close(read_only);
  ::close(other);

  const std::string handed = std::to_string(parent->Fd());
  auto child = PortDeviceIo::OpenHandedDown(root_.Root(), handed.c_str(), {}, &error);
  ASSERT_NE(child, nullptr) << error;
  EXPECT_NE(child->Fd(), parent->Fd()) << "a duplicate of its own";
  EXPECT_TRUE(child->Claim(kEcAndBridge, &error)) << error;
  child->Out8(0x62, 0x33);
  EXPECT_EQ(PortByte(0x62), 0x33);
  child.reset();
  // The parent's descriptor and its locks outlive the child.
  auto other_run = Open();
  EXPECT_FALSE(other_run->Claim({{0x62, 0x62}}, &error));
  parent->Out8(0x66, 0x44);
  EXPECT_EQ(PortByte(0x66), 0x44);
}

// A 32-bit register that takes only doubleword cycles, as q35's SMI_EN does: a byte or
// word cycle would read 0 and be dropped there. It records the cycles it gets.
class DwordOnlyRegister : public platform::DwordPorts {
 public:
  DwordOnlyRegister(uint16_t port, uint32_t value) : port_(port), value_(value) {}
  bool Permit(uint16_t first, std::string* error) override {
    permitted_ = first == port_;
    if (!permitted_ && error) *error = "ports not opened";
    return permitted_;
  }
  uint32_t In32(uint16_t port) override {
    cycles.push_back("in32 " + std::to_string(port));
    return permitted_ && port == port_ ? value_ : 0xFFFFFFFFu;
  }
  void Out32(uint16_t port, uint32_t value) override {
    cycles.push_back("out32 " + std::to_string(port));
    if (permitted_ && port == port_) value_ = value;
  }
  uint32_t Value() const { return value_; }

  std::vector<std::string> cycles;

 private:
  uint16_t port_;
  uint32_t value_;
  bool permitted_ = false;
};

TEST_F(PortDeviceTest, ADoublewordRegisterIsReachedInWholeDoublewordsOnly) {
  constexpr uint16_t kSmiEn = 0x430;
  DwordOnlyRegister smi_en(kSmiEn, 0x0F02203Bu);
  std::string error;
  auto io = PortDeviceIo::Open(root_.Root(), Locking::kTake, {}, &error, &smi_en);
  ASSERT_NE(io, nullptr) << error;
  ASSERT_TRUE(io->ClaimDwordRegister(kSmiEn, &error)) << error;

  // Reads: each the register's doubleword, its bytes taken at their lanes.
  EXPECT_EQ(io->In8(kSmiEn), 0x3B);
  EXPECT_EQ(io->In8(kSmiEn + 3), 0x0F);
  EXPECT_EQ(io->In16(kSmiEn + 1), 0x0220);
  EXPECT_EQ(io->In32(kSmiEn), 0x0F02203Bu);
  EXPECT_EQ(smi_en.cycles, (std::vector<std::string>{"in32 1072", "in32 1072", "in32 1072", "in32 1072"}));

  // Writes: a byte or a word goes back with the doubleword's other bytes as read; a
  // doubleword is written whole, without a read.
  smi_en.cycles.clear();
  io->Out8(kSmiEn, 0x33);  // LEGACY_USB_EN cleared
  EXPECT_EQ(smi_en.Value(), 0x0F022033u);
  io->Out8(kSmiEn + 3, 0x08);  // bits 24-26 cleared
  EXPECT_EQ(smi_en.Value(), 0x08022033u);
  io->Out16(kSmiEn + 2, 0x1102);
  EXPECT_EQ(smi_en.Value(), 0x11022033u);
  io->Out32(kSmiEn, 0x5A5AA5A5u);
  EXPECT_EQ(smi_en.Value(), 0x5A5AA5A5u);
  EXPECT_EQ(smi_en.cycles, (std::vector<std::string>{"in32 1072", "out32 1072", "in32 1072",
                                                      "out32 1072", "in32 1072", "out32 1072",
                                                      "out32 1072"}));
  for (uint16_t port = kSmiEn; port < kSmiEn + 4; ++port)
    EXPECT_EQ(PortByte(port), Pattern(port)) << "no byte cycle through the port device";
  EXPECT_TRUE(notices_.empty());

  // Ports beside it stay unclaimed; a register off its doubleword boundary is none.
  EXPECT_EQ(io->In8(kSmiEn + 4), 0xFF);
  EXPECT_FALSE(io->ClaimDwordRegister(0x462, &error));
  EXPECT_NE(error.find("no doubleword register"), std::string::npos) << error;
  DwordOnlyRegister elsewhere(0x470, 0);
  auto refused = PortDeviceIo::Open(root_.Root(), Locking::kTake, {}, &error, &elsewhere);
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->ClaimDwordRegister(0x460, &error)) << "the ports could not be opened";
  EXPECT_EQ(error, "ports not opened");
}

// Without cycles given, a fake root's register is its port file's four bytes, read and
// written at once: nothing reaches this machine's ports.
TEST_F(PortDeviceTest, AFakeRootsDoublewordRegisterIsItsPortFile) {
  auto io = Open();
  std::string error;
  ASSERT_TRUE(io->ClaimDwordRegister(0x630, &error)) << error;
  EXPECT_EQ(io->In16(0x632), Pattern(0x632) | Pattern(0x633) << 8);
  io->Out8(0x631, 0xA7);
  EXPECT_EQ(PortByte(0x631), 0xA7);
  for (uint16_t port : {uint16_t{0x630}, uint16_t{0x632}, uint16_t{0x633}})
    EXPECT_EQ(PortByte(port), Pattern(port));
}

TEST_F(PortDeviceTest, NoPortDeviceNoPorts) {
  root_.Remove("dev/port");
  std::string error;
  EXPECT_EQ(PortDeviceIo::Open(root_.Root(), Locking::kTake, {}, &error), nullptr);
  EXPECT_NE(error.find("dev/port cannot be opened"), std::string::npos) << error;
}

// Byte cycles a test answers itself, logged in order.
class LoggedPortFile : public platform::PortFile {
 public:
  uint8_t In8(uint16_t port) override {
    cycles.push_back("in " + platform::PortText(port));
    return static_cast<uint8_t>(port);
  }
  void Out8(uint16_t port, uint8_t value) override {
    cycles.push_back("out " + platform::PortText(port) + " " + std::to_string(value));
  }
  std::vector<std::string> cycles;
};

// A port file given takes every byte cycle, in the order the file would have had them;
// the port device is still opened, its bytes locked and never read or written, and
// unclaimed ports and doubleword registers never reach the given file.
TEST_F(PortDeviceTest, AGivenPortFileTakesTheByteCyclesAndTheDeviceStillHoldsTheLocks) {
  LoggedPortFile file;
  std::string error;
  auto io = PortDeviceIo::Open(
      root_.Root(), Locking::kTake, [this](const std::string& line) { notices_.push_back(line); },
      &error, nullptr, &file);
  ASSERT_NE(io, nullptr) << error;
  ASSERT_TRUE(io->Claim(kEcAndBridge, &error)) << error;
  ASSERT_TRUE(io->ClaimDwordRegister(0x630, &error)) << error;
  EXPECT_EQ(io->In8(0x66), 0x66);
  io->Out8(0x62, 0x93);
  EXPECT_EQ(io->In16(0x63), 0x6463);
  io->Out32(0x3F0, 0x04030201u);
  EXPECT_EQ(io->In8(0x60), 0xFF) << "unclaimed";
  io->Out8(0x631, 0xA7);  // the doubleword register: the fake root's port file
  EXPECT_EQ(file.cycles, (std::vector<std::string>{"in 0x66", "out 0x62 147", "in 0x63", "in 0x64",
                                                   "out 0x3F0 1", "out 0x3F1 2", "out 0x3F2 3",
                                                   "out 0x3F3 4"}));
  std::vector<uint8_t> ports = root_.ReadBytes("dev/port");
  EXPECT_EQ(ports[0x631], 0xA7);
  ports[0x631] = Pattern(0x631);
  for (size_t port = 0; port < ports.size(); ++port)
    ASSERT_EQ(ports[port], Pattern(port)) << "dev/port untouched at " << port;

  auto second = Open();
  EXPECT_FALSE(second->Claim({{0x64, 0x64}}, &error)) << "the locks are on dev/port";
  EXPECT_EQ(error, "port 0x64 is held by another run");

  root_.Remove("dev/port");
  EXPECT_EQ(PortDeviceIo::Open(root_.Root(), Locking::kTake, {}, &error, nullptr, &file), nullptr)
      << "no port device, no ports, whoever answers the cycles";
}

}  // namespace
