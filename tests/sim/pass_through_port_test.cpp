// A pass-through root: dev/port alone, the notebook's EC and super-I/O answering their own
// ports and every other port read and written on the machine's port file (here a plain
// file in the test's own directory, standing for the machine's /dev/port).

#include "sim/tool/pass_through_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/ec_device.h"
#include "sim/kbc8042.h"
#include "sim/legacy_usb.h"
#include "sim/lpc_bridge.h"
#include "sim/notebook.h"
#include "sim/pic8259.h"
#include "sim/pm_io_block.h"
#include "sim/super_io.h"
#include "sim/tool/serve_root.h"
#include "sim/tool/sim_cli.h"
#include "tests/support/image_files.h"
#include "tests/support/text_files.h"

namespace {

using test_support::TempDirectory;

constexpr uint8_t kMachineFill = 0xA5;  // what the machine's ports read before any write
constexpr size_t kPortSpace = 0x10000;

// The machine's port file, every byte kMachineFill, open for reading and writing.
struct MachinePorts {
  MachinePorts() {
    path = dir.WriteFile("port", std::vector<uint8_t>(kPortSpace, kMachineFill));
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~MachinePorts() {
    if (fd >= 0) ::close(fd);
  }
  uint8_t At(uint16_t port) const {
    uint8_t byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, port), 1);
    return byte;
  }
  TempDirectory dir;
  std::string path;
  int fd = -1;
};

// A notebook served as a pass-through root in the process, with a real-time clock the test
// moves.
struct PassThrough {
  explicit PassThrough(const sim::Profile& profile = sim::Profile{})
      : notebook(profile), port(notebook, machine.fd), root(notebook, port, [this] { return real_us; }) {}

  uint8_t In(uint16_t at) {
    uint8_t byte = 0;
    EXPECT_EQ(root.Read("dev/port", at, &byte, 1), 1) << at;
    return byte;
  }
  void Out(uint16_t at, uint8_t byte) { EXPECT_EQ(root.Write("dev/port", at, &byte, 1), 1) << at; }
  void Wait(uint64_t us) { real_us += us; }

  uint64_t real_us = 1'000'000;
  MachinePorts machine;
  sim::Notebook notebook;
  sim::PassThroughPort port;
  sim::ServedRoot root;
};

// The root holds dev/port and nothing else: /proc and /sys are the machine's own.
TEST(PassThroughRoot, ServesThePortDeviceAlone) {
  PassThrough served;
  EXPECT_EQ(served.root.List(""), std::vector<std::string>{"dev"});
  EXPECT_EQ(served.root.List("dev"), std::vector<std::string>{"port"});
  ASSERT_TRUE(served.root.Stat("dev/port"));
  EXPECT_TRUE(served.root.Stat("dev/port")->direct_io);
  EXPECT_FALSE(served.root.Stat("proc/ioports"));
  EXPECT_TRUE(served.root.Functions().empty());
}

// Which ports are the notebook's, on either configuration pair; the others are the
// machine's, the 8042, the 8259 pair and the PCI ports among them.
TEST(PassThroughRoot, TheNotebooksPortsAreItsEcAndItsConfigurationPair) {
  struct Case {
    bool superio_alt;
    uint16_t port;
    bool notebook;
  };
  const Case cases[] = {
      {false, 0x62, true},    {false, 0x66, true},    {false, 0x2E, true},
      {false, 0x2F, true},    {false, 0x3322, false}, {false, 0x60, false},
      {false, 0x64, false},   {false, 0x21, false},   {false, 0xA1, false},
      {false, 0x63, false},   {false, 0xCF8, false},  {false, 0x3F0, false},
      {true, 0x62, true},     {true, 0x66, true},     {true, 0x3322, true},
      {true, 0x3323, true},   {true, 0x2E, false},    {true, 0x2F, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "alt " << c.superio_alt << " port 0x" << std::hex << c.port);
    sim::Profile profile;
    profile.superio_alt = c.superio_alt;
    PassThrough served(profile);
    EXPECT_EQ(served.port.NotebookPort(c.port), c.notebook);
  }
}

// A write to a machine port lands in the port file at that offset and a read returns what
// is there; the notebook's devices never see it.
TEST(PassThroughRoot, AMachinePortIsReadAndWrittenOnThePortFile) {
  PassThrough served;
  for (const uint16_t at : {uint16_t{0x21}, uint16_t{0x60}, uint16_t{0x64}, uint16_t{0x80},
                            uint16_t{0x3F8}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(served.In(at), kMachineFill);
    served.Out(at, static_cast<uint8_t>(at ^ 0x3C));
    EXPECT_EQ(served.machine.At(at), static_cast<uint8_t>(at ^ 0x3C));
    EXPECT_EQ(served.In(at), static_cast<uint8_t>(at ^ 0x3C));
  }
  // The notebook's 8042 and 8259 saw none of the bytes written to the machine's ports.
  sim::Notebook untouched(sim::Profile{});
  EXPECT_EQ(served.notebook.Pic().SaveState(), untouched.Pic().SaveState());
  EXPECT_EQ(served.notebook.Kbc().SaveState(), untouched.Kbc().SaveState());
}

// The EC answers at 0x62/0x66 as on the notebook, in real time; the port file there is left
// as it was.
TEST(PassThroughRoot, TheEcPortsAreAnsweredByTheNotebooksEc) {
  PassThrough served;
  EXPECT_EQ(served.In(0x66), 0x00) << "the EC's status: no byte waiting, nothing taken";
  served.Out(0x66, 0x93);  // the firmware version
  EXPECT_EQ(served.In(0x66) & 0x02, 0x02) << "IBF until the firmware takes the byte";
  served.Wait(100);
  EXPECT_EQ(served.In(0x66) & 0x03, 0x01) << "taken, and the answer's first byte waits";
  std::string version;
  for (int i = 0; i < 8; ++i) {
    const uint8_t byte = served.In(0x62);
    if (byte == '$') break;
    version += static_cast<char>(byte);
    served.Wait(100);
  }
  EXPECT_EQ(version, "02.15");
  EXPECT_EQ(served.machine.At(0x62), kMachineFill);
  EXPECT_EQ(served.machine.At(0x66), kMachineFill);
}

// One access over several ports is cut where the owner changes: 0x66 is the EC's cycle,
// the bytes on either side of it accesses of the port file.
TEST(PassThroughRoot, AnAccessOverBothKindsOfPortGoesEachToItsOwner) {
  PassThrough served;
  const std::vector<uint8_t> bytes = {0x13, 0x14, 0x15, 0xDC, 0x17};
  ASSERT_EQ(served.root.Write("dev/port", 0x63, bytes.data(), bytes.size()), 5);
  for (uint16_t at = 0x63; at < 0x68; ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(served.machine.At(at), at == 0x66 ? kMachineFill : bytes[at - 0x63]);
  }
  served.Wait(100);
  std::vector<uint8_t> read(8);
  ASSERT_EQ(served.root.Read("dev/port", 0x60, read.data(), read.size()), 8);
  EXPECT_EQ(read[0], kMachineFill);
  EXPECT_EQ(read[3], 0x13);
  EXPECT_EQ(read[5], 0x15);
  EXPECT_EQ(read[6] & 0x02, 0x00) << "the EC's status (the byte taken), not the file's byte";
  EXPECT_EQ(read[7], 0x17);
  EXPECT_TRUE(served.notebook.Ec().InFlashUpdateMode()) << "the EC took 0xDC on 0x66";
}

// The machine's doubleword cycles, recorded; a read answers the last value written there.
struct RecordedDwordCycles final : sim::DwordCycles {
  int In32(uint16_t port, uint32_t& value) override {
    cycles.push_back({'i', port, 0});
    value = last.count(port) > 0 ? last[port] : 0x0F02203Bu;
    return 0;
  }
  int Out32(uint16_t port, uint32_t value) override {
    cycles.push_back({'o', port, value});
    last[port] = value;
    return 0;
  }
  struct Cycle {
    char kind;
    uint16_t port;
    uint32_t value;
    bool operator==(const Cycle&) const = default;
  };
  std::vector<Cycle> cycles;
  std::map<uint16_t, uint32_t> last;
};

// Four bytes at a doubleword boundary of the machine's ports are one doubleword cycle where
// the machine makes them (SMI_EN takes no other); any other access is the file's.
TEST(PassThroughRoot, FourBytesAtADoublewordAreOneCycleOfTheMachine) {
  MachinePorts machine;
  sim::Notebook notebook(sim::Profile{});
  RecordedDwordCycles dword;
  sim::PassThroughPort port(notebook, machine.fd, &dword);
  sim::ServedRoot root(notebook, port, [] { return uint64_t{1'000'000}; });
  const std::vector<uint8_t> smi_en = {0x21, 0x00, 0x00, 0x00};
  ASSERT_EQ(root.Write("dev/port", 0x630, smi_en.data(), 4), 4);
  std::vector<uint8_t> read(4);
  ASSERT_EQ(root.Read("dev/port", 0x630, read.data(), 4), 4);
  EXPECT_EQ(read, smi_en);
  using Cycle = RecordedDwordCycles::Cycle;
  EXPECT_EQ(dword.cycles, (std::vector<Cycle>{{'o', 0x630, 0x21}, {'i', 0x630, 0}}));
  EXPECT_EQ(machine.At(0x630), kMachineFill) << "the cycle never touched the file";
  // Not at a doubleword, or not four bytes: the file's, as byte cycles are.
  ASSERT_EQ(root.Write("dev/port", 0x632, smi_en.data(), 4), 4);
  ASSERT_EQ(root.Write("dev/port", 0x640, smi_en.data(), 2), 2);
  ASSERT_EQ(root.Read("dev/port", 0x634, read.data(), 3), 3);
  EXPECT_EQ(dword.cycles.size(), 2u);
  EXPECT_EQ(machine.At(0x632), 0x21);
  EXPECT_EQ(machine.At(0x640), 0x21);
  // Four bytes over the EC's port are the EC's byte and the file's three, never a cycle.
  ASSERT_EQ(root.Read("dev/port", 0x64, read.data(), 4), 4);
  EXPECT_EQ(dword.cycles.size(), 2u);
  EXPECT_EQ(read[0], kMachineFill);
  EXPECT_EQ(read[2], 0x00) << "the EC's status";
}

// The SPI bridge's registers are the notebook's once its configuration maps them, and only
// there: before, 0x3F0-0x3F4 are the machine's.
TEST(PassThroughRoot, TheBridgeRegistersAreTheNotebooksWhereTheyAreMapped) {
  for (const bool alt : {false, true}) {
    SCOPED_TRACE(alt);
    sim::Profile profile;
    profile.superio_alt = alt;
    PassThrough served(profile);
    served.Out(0x3F3, 0x0F);
    EXPECT_EQ(served.machine.At(0x3F3), 0x0F) << "not mapped yet: the machine's port";
    const uint16_t index = alt ? 0x3322 : 0x2E;
    const std::pair<uint8_t, uint8_t> setup[] = {
        {sim::SuperIo::REG_LDN, sim::SuperIo::kBridgeLdn}, {sim::SuperIo::REG_ACTIVATE, 0x01},
        {sim::SuperIo::REG_BASE_HI, 0x03}, {sim::SuperIo::REG_BASE_LO, 0xF0}};
    for (const auto& [reg, value] : setup) {
      served.Out(index, reg);
      served.Out(static_cast<uint16_t>(index + 1), value);
    }
    ASSERT_EQ(served.notebook.SuperIoChip().BridgeMappedAt(), 0x3F0)
        << "the notebook's decoding forwards the floppy range while it serves";
    served.Out(0x3F3, 0x5A);
    EXPECT_EQ(served.notebook.SuperIoChip().BridgeRegister(3), 0x5A);
    EXPECT_EQ(served.machine.At(0x3F3), 0x0F) << "the bridge's now: the file keeps its byte";
    served.Out(0x3F5, 0x33);
    EXPECT_EQ(served.machine.At(0x3F5), 0x33) << "past the five registers: the machine's";
  }
}

// While it serves, the notebook's chipset stands aside for the machine's: its LPC bridge
// forwards every range and its legacy-USB SMI is off. Put back, both are as found.
TEST(PassThroughRoot, TheNotebooksDecodingAndLegacyUsbArePutBackAsFound) {
  sim::Notebook found(sim::Profile{});
  const nlohmann::json lpc_found = found.Lpc().SaveState();
  const nlohmann::json pm_found = found.Pm().SaveState();
  ASSERT_TRUE(found.LegacyUsb().Active());
  ASSERT_FALSE(found.Lpc().Decodes(0x2E));

  PassThrough served;
  EXPECT_TRUE(served.notebook.Lpc().Decodes(0x2E));
  EXPECT_TRUE(served.notebook.Lpc().Decodes(0x3F0));
  EXPECT_TRUE(served.notebook.Lpc().Decodes(0x3322));
  EXPECT_FALSE(served.notebook.LegacyUsb().Active());
  served.Wait(5'000);
  served.Out(0x66, 0xDC);  // flash-update mode: the SMI would now take the EC's answers
  served.Wait(5'000);
  (void)served.In(0x66);
  EXPECT_EQ(served.notebook.LegacyUsb().SmiCount(), 0u);

  served.port.PutBack();
  EXPECT_EQ(served.notebook.Lpc().SaveState(), lpc_found);
  EXPECT_EQ(served.notebook.Pm().SaveState(), pm_found);
  EXPECT_TRUE(served.notebook.LegacyUsb().Active());
  served.port.PutBack();  // a second time changes nothing
  EXPECT_EQ(served.notebook.Lpc().SaveState(), lpc_found);
}

// The command line: --pass-through with --fail is a usage error (the gates are the
// machine's); a port file that is missing, or a FIFO, is refused with one line.
TEST(PassThroughCommand, APortFileThatCannotServeIsRefused) {
  TempDirectory dir;
  std::ostringstream new_out, new_err;
  ASSERT_EQ(sim::RunSimCli({"new", dir.Path() + "/nb"}, new_out, new_err), sim::kSimCliOk)
      << new_err.str();
  ::mkdir((dir.Path() + "/mnt").c_str(), 0700);
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir((dir.Path() + "/portdir").c_str(), 0700);
  struct Case {
    std::string port_file;
    std::string line;
  };
  const Case cases[] = {
      {dir.Path() + "/none",
       dir.Path() + "/none: cannot be opened for reading and writing: No such file or directory"},
      {fifo, fifo + ": not a port device or a regular file"},
      {dir.Path() + "/portdir",
       dir.Path() + "/portdir: cannot be opened for reading and writing: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_file);
    std::ostringstream out, err;
    EXPECT_EQ(sim::RunSimCli({"serve-root", "--pass-through", c.port_file, dir.Path() + "/nb",
                              dir.Path() + "/mnt"},
                             out, err),
              sim::kSimCliFailed);
    EXPECT_EQ(err.str(), "kestravo-sim: " + c.line + "\n");
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  EXPECT_EQ(sim::RunSimCli({"serve-root", "--pass-through", dir.Path() + "/none", "--fail",
                            "rights", dir.Path() + "/nb", dir.Path() + "/mnt"},
                           out, err),
            sim::kSimCliBadUsage);
}

}  // namespace
