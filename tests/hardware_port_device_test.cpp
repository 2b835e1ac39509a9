// The machine's ports through the port device, on a fake root whose dev/port is a 64 KiB
// regular file: bytes land at their ports' offsets and come back, wider accesses are their
// bytes little-endian, only claimed ports are reached, and a claim's locks keep a second
// run off the same ports.
#include "platform/hardware_port_device.h"

#include <gtest/gtest.h>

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

// Both ends are included, so 0x61, 0x67, 0x3EF and 0x3F5 are the nearest ports outside. The tests
// use those neighbours to catch accesses that spill over.
const std::vector<PortRange> kEcAndBridge = {{0x62, 0x66}, {0x3F0, 0x3F4}};

// Each test gets its own root with a patterned port file, opens the device on it and compares what
// the device reports with what the file holds. Notices are collected instead of printed, so that a
// test can count them.
class PortDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> ports(0x10000);
    // Every port starts with a known value from 0x40 to 0x7E, so a stray write can be seen, and a
    // value read from the file cannot be confused with the 0xFF of a refused read.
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
  // Reads the file afresh and not through the PortDeviceIo, so a write is checked independently of
  // the object that made it.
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
  // Pattern gives 0x64 at port 0x63 and 0x65 at port 0x64, so the word read is 0x6564. The shift
  // binds tighter than the |.
  EXPECT_EQ(io->In16(0x63), Pattern(0x63) | Pattern(0x64) << 8);

  io->Out32(0x3F0, 0x87969A5Cu);
  EXPECT_EQ(PortByte(0x3F0), 0x5C);
  EXPECT_EQ(PortByte(0x3F1), 0x9A);
  EXPECT_EQ(PortByte(0x3F2), 0x96);
  EXPECT_EQ(PortByte(0x3F3), 0x87);
  EXPECT_EQ(io->In32(0x3F0), 0x87969A5Cu);
  // Starts on the top byte of the doubleword just written and ends on the last claimed port. 0x87
  // at 0x3F3 becomes 0x4B, so the word at 0x3F2 then reads 0x96 low and 0x4B high.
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
  // A wide access is refused as a whole when one of its bytes is unclaimed. The claimed byte at
  // 0x66 does not show through, and likewise the two writes below leave the claimed ports 0x62 and
  // 0x64 to 0x66 as they were.
  EXPECT_EQ(io->In16(0x66), 0xFFFF) << "its second byte is not claimed";
  io->Out32(0x64, 0x11223344u);
  io->Out16(0x61, 0x5A5A);
  for (uint16_t port = 0x60; port <= 0x67; ++port) EXPECT_EQ(PortByte(port), Pattern(port));
  EXPECT_EQ(io->In8(0x62), Pattern(0x62)) << "the claimed ports are still reached";
  // Five accesses were refused, but only the first, at port 0x60, is reported.
  ASSERT_EQ(notices_.size(), 1u) << "reported once";
  EXPECT_NE(notices_.front().find("port 0x60"), std::string::npos) << notices_.front();
}

TEST_F(PortDeviceTest, ConfigurationPortsCannotBeClaimed) {
  auto io = Open();
  // The whole range, one port within it, a range touching only its first port, a valid range
  // followed by a forbidden one, and a range whose end lies below its start. The offending range
  // stands last in each list, which is why the trace prints back().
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
  // Both objects live in one process, so locks owned by the process, such as classic fcntl record
  // locks, would not conflict here.
  auto second = Open();
  struct Case {
    PortRange range;
    const char* refusal;  // nullptr: claimed
  };
  // One shared port is enough for a refusal: 0x3F4-0x3F8 meets the first run only at 0x3F4. The
  // text names the range asked for and not the part that is held. Ranges right beside the held
  // ones are free.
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

  // Destroying the first object releases its locks. The child is still open at this point, so its
  // claim must not hold any lock of its own, or the second run would stay locked out.
  first.reset();
  EXPECT_TRUE(second->Claim({{0x62, 0x66}}, &refusal))
      << "free once the first run ends: " << refusal;
}

TEST_F(PortDeviceTest, NoPortDeviceNoPorts) {
  root_.Remove("dev/port");
  std::string error;
  EXPECT_EQ(PortDeviceIo::Open(root_.Root(), Locking::kTake, {}, &error), nullptr);
  EXPECT_NE(error.find("dev/port cannot be opened"), std::string::npos) << error;
}

}  // namespace
