// Physical memory as the run may touch it: the memory BARs of the PCI functions it names,
// mapped through their resource files, at the width asked; every other address reads all
// ones, takes no write, and is reported once.
#include "platform/hardware_phys_mem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hardware_fake_root.h"

namespace {

using platform::PciFunction;
using platform::PciWindowMem;
using test_support::FakeSystemRoot;

// A line of the sysfs resource file holds the start, the end and the flags of one range; all zeros
// means the BAR is not in use.
constexpr const char* kUnusedBar = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";

// The three bases are 4 KiB apart while the windows are only 1 or 2 KiB long, so there are gaps
// between them and an address just past one window does not fall into the next.
constexpr uint32_t kEhci1Base = 0xF7E1B000u;
constexpr uint32_t kEhci2Base = 0xF7E1A000u;
constexpr uint32_t kSataBar5 = 0xF7E1C000u;
constexpr uint32_t kEhciSize = 0x400;
constexpr uint32_t kSataBar5Size = 0x800;
// The SATA function's I/O BAR 4 and a 64-bit memory BAR above 4 GiB of another function.
constexpr uint32_t kSataIoBase = 0xF040u;

constexpr PciFunction kEhci1{0, 0x1A, 0};
constexpr PciFunction kEhci2{0, 0x1D, 0};
constexpr PciFunction kSata{0, 0x1F, 2};
constexpr PciFunction kGraphics{0, 0x02, 0};

std::string Bar(uint64_t start, uint64_t size, uint64_t flags) {
  // Three numbers of 18 characters, two spaces, the newline and the terminator need 58 bytes.
  char line[80];
  // The end is the last address inside the range, hence the minus one: base 0xF7E1B000 and size
  // 0x400 give 0xF7E1B3FF. The casts make the arguments fit %llx where uint64_t is another type.
  std::snprintf(
      line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(start),
      static_cast<unsigned long long>(start + size - 1), static_cast<unsigned long long>(flags));
  return line;
}

std::string Repeat(const char* line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line;
  return text;
}

std::vector<uint8_t> Registers(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size);
  // Starting at 0x21, offset 0x64 holds 0x26, since 0x64 % 0x5F is 5. Each window has its own
  // start, so a read from the wrong file shows.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i % 0x5F);
  return bytes;
}

class PhysMemTest : public ::testing::Test {
 protected:
  // The digit in the file name is the BAR's number, and offset 0 of the file is the first byte of
  // that window.
  static constexpr const char* kEhci1Bar0 = "sys/bus/pci/devices/0000:00:1a.0/resource0";
  static constexpr const char* kEhci2Bar0 = "sys/bus/pci/devices/0000:00:1d.0/resource0";
  static constexpr const char* kSataBar5File = "sys/bus/pci/devices/0000:00:1f.2/resource5";

  void SetUp() override {
    // The EHCI controllers' 1 KiB register windows, flags IORESOURCE_MEM | SIZEALIGN.
    root_.Write("sys/bus/pci/devices/0000:00:1a.0/resource",
                Bar(kEhci1Base, kEhciSize, 0x40200) + Repeat(kUnusedBar, 12));
    root_.WriteBytes(kEhci1Bar0, Registers(kEhciSize, 0x21));
    root_.Write("sys/bus/pci/devices/0000:00:1d.0/resource",
                Bar(kEhci2Base, kEhciSize, 0x40200) + Repeat(kUnusedBar, 12));
    root_.WriteBytes(kEhci2Bar0, Registers(kEhciSize, 0x31));
    // I/O BARs 0-4, then the AHCI memory window in BAR 5.
    root_.Write("sys/bus/pci/devices/0000:00:1f.2/resource",
                Repeat(kUnusedBar, 4) + Bar(kSataIoBase, 0x20, 0x40101) +
                    Bar(kSataBar5, kSataBar5Size, 0x40200) + Repeat(kUnusedBar, 7));
    root_.WriteBytes(kSataBar5File, Registers(kSataBar5Size, 0x41));
    // A 64-bit prefetchable BAR that 32-bit addresses cannot reach.
    root_.Write("sys/bus/pci/devices/0000:00:02.0/resource",
                Bar(0x4000000000ull, 0x10000000, 0x14220c) + Repeat(kUnusedBar, 12));
  }

  std::unique_ptr<PciWindowMem> Open(const std::vector<PciFunction>& functions) {
    std::string error;
    // Notices go into the fixture, so the returned object must not outlive it.
    auto mem = PciWindowMem::Open(
        root_.Root(), functions, [this](const std::string& line) { notices_.push_back(line); },
        &error);
    // The ASSERT macros work only in functions returning void, so a failure is recorded here and
    // the null pointer is still returned.
    EXPECT_NE(mem, nullptr) << error;
    return mem;
  }
  uint32_t FileValue(const char* file, size_t offset, unsigned width_bytes) const {
    // Reads the file itself rather than the mapping, so a written value counts only when it has
    // arrived there.
    const std::vector<uint8_t> bytes = root_.ReadBytes(file);
    uint32_t value = 0;
    for (unsigned i = 0; i < width_bytes; ++i) value |= uint32_t{bytes.at(offset + i)} << (8 * i);
    return value;
  }

  FakeSystemRoot root_;
  std::vector<std::string> notices_;
};

TEST_F(PhysMemTest, EachWindowIsItsBarsFileAtTheWidthAsked) {
  auto mem = Open({kEhci1, kEhci2, kSata});
  const std::vector<PciWindowMem::Window> windows = mem->Windows();
  ASSERT_EQ(windows.size(), 3u);
  // The SATA function comes last, as it was named last, and its only window is BAR 5: the I/O BAR
  // 4 ahead of it is passed over.
  EXPECT_EQ(windows[2].function, kSata);
  EXPECT_EQ(windows[2].bar, 5u);
  EXPECT_EQ(windows[2].base, kSataBar5);
  EXPECT_EQ(windows[2].size, kSataBar5Size);

  struct Case {
    uint32_t base;
    uint32_t size;
    const char* file;
  };
  for (const Case& c :
       {Case{kEhci1Base, kEhciSize, kEhci1Bar0}, Case{kEhci2Base, kEhciSize, kEhci2Bar0},
        Case{kSataBar5, kSataBar5Size, kSataBar5File}}) {
    SCOPED_TRACE(c.file);
    // Taken before the writes, to check the bytes beside them afterwards.
    const std::vector<uint8_t> original = root_.ReadBytes(c.file);
    // PORTSC of root port 1 and its low byte, as the switch-off reads them.
    EXPECT_EQ(mem->Read8(c.base + 0x64), FileValue(c.file, 0x64, 1));
    // The upper half of the doubleword at 0x64: a word needs to be aligned to two bytes, not to
    // four.
    EXPECT_EQ(mem->Read16(c.base + 0x66), FileValue(c.file, 0x66, 2));
    EXPECT_EQ(mem->Read32(c.base + 0x64), FileValue(c.file, 0x64, 4));
    mem->Write8(c.base + 0x64, 0x1A);
    EXPECT_EQ(FileValue(c.file, 0x64, 1), 0x1Au);
    mem->Write32(c.base + 0x68, 0x96A5C33Cu);
    EXPECT_EQ(FileValue(c.file, 0x68, 4), 0x96A5C33Cu);
    // The last two bytes: offset 0x3FE in an EHCI window, 0x7FE in the SATA one. A bound that is
    // one too strict would refuse this access.
    mem->Write16(c.base + c.size - 2, 0x7B6C);
    EXPECT_EQ(FileValue(c.file, c.size - 2, 2), 0x7B6Cu) << "up to the window's last byte";
    // The direct neighbours of the three writes: 0x63 and 0x65 around the byte at 0x64, 0x6C after
    // the doubleword at 0x68, and the byte just before the closing word.
    for (size_t beside : {size_t{0x63}, size_t{0x65}, size_t{0x6C}, size_t{c.size - 3}})
      EXPECT_EQ(root_.ReadBytes(c.file).at(beside), original.at(beside)) << "byte " << beside;
    EXPECT_EQ(mem->Read32(c.base + 0x68), 0x96A5C33Cu);
  }
  EXPECT_TRUE(notices_.empty());
}

TEST_F(PhysMemTest, NothingOutsideTheWindowsIsReached) {
  auto mem = Open({kEhci1, kEhci2, kSata, kGraphics});
  EXPECT_EQ(mem->Windows().size(), 3u) << "nothing above 4 GiB, no I/O BAR";
  struct Case {
    const char* name;
    unsigned width_bytes;
    uint32_t address;
  };
  // A doubleword at offset 0x3FE starts inside the window but needs two bytes beyond 0x400, so it
  // is refused whole. Offsets 0x62 and 0x65 lie well inside their windows and are refused for
  // alignment alone.
  const Case cases[] = {
      {"below the first window", 1, kEhci1Base - 1},
      {"just past its end", 1, kEhci1Base + kEhciSize},
      {"a doubleword running past its end", 4, kEhci1Base + kEhciSize - 2},
      {"a doubleword off its alignment", 4, kEhci1Base + 0x62},
      {"a word off its alignment", 2, kEhci2Base + 0x65},
      {"the I/O BAR's number as an address", 1, kSataIoBase},
      {"the low bits of the 64-bit BAR", 4, 0},
      {"another controller's space", 4, 0xFED1C000u},
  };
  const std::vector<uint8_t> ehci1 = root_.ReadBytes(kEhci1Bar0);
  const std::vector<uint8_t> ehci2 = root_.ReadBytes(kEhci2Bar0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.width_bytes == 1) {
      EXPECT_EQ(mem->Read8(c.address), 0xFF);
      mem->Write8(c.address, 0x5A);
    } else if (c.width_bytes == 2) {
      EXPECT_EQ(mem->Read16(c.address), 0xFFFF);
      mem->Write16(c.address, 0x5A5A);
    } else {
      EXPECT_EQ(mem->Read32(c.address), 0xFFFFFFFFu);
      mem->Write32(c.address, 0x5A5A5A5Au);
    }
  }
  EXPECT_EQ(root_.ReadBytes(kEhci1Bar0), ehci1);
  EXPECT_EQ(root_.ReadBytes(kEhci2Bar0), ehci2);
  std::vector<std::string> refusals;
  // Notices made while mapping share this list, so the refused accesses are picked out by their
  // wording.
  for (const std::string& notice : notices_)
    if (notice.find("went nowhere") != std::string::npos) refusals.push_back(notice);
  ASSERT_EQ(refusals.size(), 1u) << "reported once";
  // The one report names the first refused address, 0xF7E1B000 - 1. The refusals after it, reads
  // and writes alike, add nothing.
  EXPECT_NE(refusals.front().find("0xf7e1afff"), std::string::npos) << refusals.front();
  EXPECT_EQ(notices_.size(), 2u) << "and the BAR above 4 GiB when the windows were mapped";
}

TEST_F(PhysMemTest, AnAbsentFunctionHasNoWindowAnUnmappableOneRefusesTheRun) {
  // A function without sysfs files is no error: opening succeeds with an empty list.
  auto mem = Open({{0, 0x1A, 7}});
  EXPECT_TRUE(mem->Windows().empty());

  // The resource listing still names BAR 0 at a valid address, but the file to map it through is
  // gone.
  root_.Remove(kEhci2Bar0);
  std::string error;
  // The first controller could be mapped, yet the result is null: a window that cannot be mapped
  // fails the whole call, not just its own function.
  EXPECT_EQ(PciWindowMem::Open(root_.Root(), {kEhci1, kEhci2}, {}, &error), nullptr);
  EXPECT_NE(error.find("BAR 0 of 0000:00:1d.0"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

// A byte or word of a register is carried out on its doubleword: the other bytes of it go
// back as they were, whatever lane the access takes.
TEST_F(PhysMemTest, AByteOrWordGoesBackWithTheRestOfItsDoubleword) {
  auto mem = Open({kEhci1});
  const uint32_t portsc = kEhci1Base + 0x64;
  // The pattern gives the bytes 26 27 28 29 from offset 0x64, read as 0x29282726.
  const uint32_t found = FileValue(kEhci1Bar0, 0x64, 4);
  struct Case {
    unsigned width_bytes;
    uint32_t offset;  // in the doubleword
    uint32_t value;
    uint32_t expected;
  };
  // From 0x29282726 the four writes give 0x292827A1, 0x5C282726, 0x96E72726 and 0x3C4B5A69: the
  // value is shifted to its lane and the rest is kept.
  const Case cases[] = {
      {1, 0, 0xA1, (found & 0xFFFFFF00u) | 0xA1},
      {1, 3, 0x5C, (found & 0x00FFFFFFu) | 0x5C000000u},
      {2, 2, 0x96E7, (found & 0x0000FFFFu) | 0x96E70000u},
      {4, 0, 0x3C4B5A69u, 0x3C4B5A69u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width_bytes) + " bytes at lane " + std::to_string(c.offset));
    // Refilled before each write so that the cases start from the same doubleword. The window
    // stays open across the loop, so the refilled bytes have to show through the existing mapping.
    root_.WriteBytes(kEhci1Bar0, Registers(kEhciSize, 0x21));
    if (c.width_bytes == 1) mem->Write8(portsc + c.offset, static_cast<uint8_t>(c.value));
    if (c.width_bytes == 2) mem->Write16(portsc + c.offset, static_cast<uint16_t>(c.value));
    // The lane offset is left out because a doubleword has only lane 0.
    if (c.width_bytes == 4) mem->Write32(portsc, c.value);
    EXPECT_EQ(FileValue(kEhci1Bar0, 0x64, 4), c.expected);
    const std::vector<uint8_t> bytes = root_.ReadBytes(kEhci1Bar0);
    const std::vector<uint8_t> pattern = Registers(kEhciSize, 0x21);
    EXPECT_EQ(bytes[0x63], pattern[0x63]) << "the doubleword below";
    EXPECT_EQ(bytes[0x68], pattern[0x68]) << "the doubleword above";
    // The narrow reads pick their lane the same way: the byte at offset 3 is bits 24-31, the word
    // at offset 2 is bits 16-31.
    EXPECT_EQ(mem->Read8(portsc + 3), static_cast<uint8_t>(c.expected >> 24));
    EXPECT_EQ(mem->Read16(portsc + 2), static_cast<uint16_t>(c.expected >> 16));
  }
  EXPECT_TRUE(notices_.empty());
}

// The kernel keeps a bound driver's registers from user space on the usual distributions'
// kernels (CONFIG_IO_STRICT_DEVMEM): a refused mapping names the driver and both ways out,
// since acknowledging the driver cannot get past it.
TEST_F(PhysMemTest, AWindowThatADriverHoldsNamesTheDriverAndHowToFreeIt) {
  // Removing the file makes the mapping fail, in place of a kernel that refuses it; the listing
  // still names the window.
  root_.Remove(kEhci1Bar0);
  // The driver is named by the last part of the link's target, here ehci-pci.
  root_.Link("sys/bus/pci/devices/0000:00:1a.0/driver", "../../../bus/pci/drivers/ehci-pci");
  std::string error;
  EXPECT_EQ(PciWindowMem::Open(root_.Root(), {kEhci1, kEhci2}, {}, &error), nullptr);
  // The message has to give a command that can be used as it stands, with the function's full
  // address and the complete path of the driver's unbind file under the root in use.
  for (const std::string& part :
       {std::string("BAR 0 of 0000:00:1a.0"), std::string("the driver ehci-pci holds"),
        std::string("CONFIG_IO_STRICT_DEVMEM"),
        "echo 0000:00:1a.0 > " + root_.Full("sys/bus/pci/drivers/ehci-pci/unbind"),
        std::string("iomem=relaxed")})
    EXPECT_NE(error.find(part), std::string::npos) << part << " in: " << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);

  // Without a driver bound nothing is said of one.
  root_.Remove("sys/bus/pci/devices/0000:00:1a.0/driver");
  // The resource file is still missing, so opening fails as before and only the wording may
  // change. The same string is passed again, so the old message has to be replaced, not added to,
  // for the next check to hold.
  EXPECT_EQ(PciWindowMem::Open(root_.Root(), {kEhci1}, {}, &error), nullptr);
  EXPECT_EQ(error.find("driver"), std::string::npos) << error;
}

}  // namespace
