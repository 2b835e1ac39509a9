// A whole flash on the real machine's backend, against a fake system root whose byte
// cycles a virtual notebook answers: the backend's gates, claims, locks, kept state and
// trace are the real machine's, the EC, the 8042, the 8259s and the flash behind them the
// notebook's. The run must end as on the notebook itself, the image in the flash, and its
// trace must be the notebook's apart from what the backend adds by design.
//
// What reaches the notebook:
// - byte cycles through the port device's PortFile (the fake root's dev/port is opened and
//   locked, never read or written);
// - configuration space through the LPC bridge's sysfs config file, as the backend reaches
//   it on a machine: the file holds the bytes of the notebook's bridge, and after each
//   access of the program's to the configuration ports a change of the decode registers
//   (0x80-0x87) in it is handed to the bridge, which opens the LPC decode for the devices
//   behind it as the chipset would;
// - time: the backend's clock is the notebook's virtual clock, so that every cycle costs
//   the microsecond it costs on the notebook and a wait is the same virtual wait.
// The child program (PORTMUTE) is not started: both runs look for it in an empty
// directory (its exit line says -1), and the notebooks have no USB controllers, so that
// nothing depends on it. The notebook saves and reads itself back around a child, as it
// does for a child that runs; the machine's notebook is saved and read back at the same
// points (the session's Save and Reload), so that both go through the same round trip.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "common/text_screen.h"
#include "flash/driver.h"
#include "flash/kbc_control.h"
#include "flash/kestravo_needs.h"
#include "flash/machine.h"
#include "platform/hardware_backend.h"
#include "platform/session.h"
#include "platform/sim_services.h"
#include "sim/kbc8042.h"
#include "sim/lpc_bridge.h"
#include "sim/notebook.h"
#include "sim/pic8259.h"
#include "tests/support/backend_trace.h"
#include "tests/support/hardware_fake_root.h"
#include "tests/support/run_recorder.h"
#include "tests/support/sim_machine.h"
#include "tests/support/text_files.h"

namespace {

using test_support::FakeSystemRoot;
using test_support::TempDirectory;

constexpr const char* kLpcConfig = "sys/bus/pci/devices/0000:00:1f.0/config";
constexpr uint8_t kDecodeRegisters = 0x80;  // LPC_IO_DEC, LPC_EN and GEN1_DEC: 8 bytes

// The LPC bridge's configuration space as its sysfs file shows it.
std::vector<uint8_t> ConfigBytes(sim::PciFunction& function) {
  std::vector<uint8_t> bytes(256);
  for (unsigned reg = 0; reg < bytes.size(); reg += 4) {
    const uint32_t dword = function.ConfigRead(static_cast<uint8_t>(reg));
    for (unsigned i = 0; i < 4; ++i) bytes[reg + i] = static_cast<uint8_t>(dword >> (8 * i));
  }
  return bytes;
}

// A machine ready for a run, as hardware_run_test lays it out: root, no lockdown, no
// driver on the ports, on mains power; the port device a file nothing reads; the LPC
// bridge's config file the notebook's bridge.
void LayOutReadyMachine(const FakeSystemRoot& root, sim::Notebook& nb) {
  root.Write("proc/self/status", "Name:\tkestravo\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n");
  root.WriteBytes("dev/port", std::vector<uint8_t>(0x10000, 0x00));
  root.Write("sys/kernel/security/lockdown", "[none] integrity confidentiality\n");
  root.Write("proc/ioports", "0000-0cf7 : PCI Bus 0000:00\n0cf8-0cff : PCI conf1\n");
  root.Write("proc/interrupts", "  0:  16  IO-APIC   2-edge      timer\n");
  root.Write("sys/class/power_supply/AC/type", "Mains\n");
  root.Write("sys/class/power_supply/AC/online", "1\n");
  root.WriteBytes(kLpcConfig, ConfigBytes(nb.Lpc()));
  root.Write("sys/class/dmi/id/sys_vendor", "KESTRAVO\n");
  root.Write("sys/class/dmi/id/product_name", "Virtual notebook\n");
}

// The byte cycles of the port device, answered by the notebook's bus (the bus itself: the
// notebook's own trace stays closed).
class NotebookPortFile : public platform::PortFile {
 public:
  explicit NotebookPortFile(sim::Notebook& nb) : nb_(nb) {}
  uint8_t In8(uint16_t port) override {
    ++cycles;
    return nb_.RawBus().In8(port);
  }
  void Out8(uint16_t port, uint8_t value) override {
    ++cycles;
    nb_.RawBus().Out8(port, value);
  }
  uint64_t cycles = 0;

 private:
  sim::Notebook& nb_;
};

// The chipset's part in configuration space: a change the kernel made to the decode
// registers in the LPC bridge's config file is handed to the notebook's bridge, after
// every access of the program's to the configuration ports.
class DecodeFollower : public PortIo {
 public:
  DecodeFollower(PortIo& io, sim::Notebook& nb, const std::string& config_path)
      : io_(io), nb_(nb), config_fd_(::open(config_path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(config_fd_, 0) << config_path;
    (void)DecodeBytes(seen_);
  }
  ~DecodeFollower() override {
    if (config_fd_ >= 0) ::close(config_fd_);
  }
  DecodeFollower(const DecodeFollower&) = delete;
  DecodeFollower& operator=(const DecodeFollower&) = delete;

  uint8_t In8(uint16_t port) override { return After(port, io_.In8(port)); }
  uint16_t In16(uint16_t port) override { return After(port, io_.In16(port)); }
  uint32_t In32(uint16_t port) override { return After(port, io_.In32(port)); }
  void Out8(uint16_t port, uint8_t value) override {
    io_.Out8(port, value);
    (void)After(port, 0);
  }
  void Out16(uint16_t port, uint16_t value) override {
    io_.Out16(port, value);
    (void)After(port, 0);
  }
  void Out32(uint16_t port, uint32_t value) override {
    io_.Out32(port, value);
    (void)After(port, 0);
  }

  int decode_changes = 0;

 private:
  using Decode = std::array<uint8_t, 8>;
  template <typename T>
  T After(uint16_t port, T value) {
    if (port >= 0xCF8 && port <= 0xCFF) FollowDecode();
    return value;
  }
  bool DecodeBytes(Decode& bytes) const {
    return ::pread(config_fd_, bytes.data(), bytes.size(), kDecodeRegisters) ==
           static_cast<ssize_t>(bytes.size());
  }
  void FollowDecode() {
    Decode now{};
    if (!DecodeBytes(now) || now == seen_) return;
    seen_ = now;
    ++decode_changes;
    for (unsigned dword = 0; dword < 2; ++dword) {
      uint32_t value = 0;
      for (unsigned i = 0; i < 4; ++i) value |= uint32_t{now[4 * dword + i]} << (8 * i);
      nb_.Lpc().ConfigWrite(static_cast<uint8_t>(kDecodeRegisters + 4 * dword), value, 0x0F);
    }
  }

  PortIo& io_;
  sim::Notebook& nb_;
  int config_fd_;
  Decode seen_{};
};

// The backend the session runs on: the real machine's, with the machine's notebook saved
// and read back where the session saves and reloads its machine.
class MirroredBackend : public platform::Backend {
 public:
  MirroredBackend(std::unique_ptr<platform::HardwareBackend> backend, sim::Notebook& nb,
                  const std::string& config_path)
      : backend_(std::move(backend)), nb_(nb), decode_(backend_->Io(), nb, config_path) {}
  PortIo& Io() override { return decode_; }
  PhysMem& Mem() override { return backend_->Mem(); }
  ::Delay& Delay() override { return backend_->Delay(); }
  TextPage& Page() override { return backend_->Page(); }
  tracing::Trace& GetTrace() override { return backend_->GetTrace(); }
  std::deque<uint16_t>* KeyQueue() override { return backend_->KeyQueue(); }
  bool VirtualTime() const override { return backend_->VirtualTime(); }
  void SetTick(uint64_t interval_us, std::function<void(uint64_t now_us)> tick) override {
    backend_->SetTick(interval_us, std::move(tick));
  }
  bool Save(std::string* error) override { return nb_.Save(error) && backend_->Save(error); }
  bool Reload(std::string* error) override { return nb_.Reload(error) && backend_->Reload(error); }
  std::vector<std::string> ChildEnvironment() override { return backend_->ChildEnvironment(); }
  std::vector<std::string> ChildArguments() override { return backend_->ChildArguments(); }
  void Release() override { backend_->Release(); }
  void PutBackKept() override { backend_->PutBackKept(); }
  void SetPortWatch(std::function<void(const platform::PortAccess&)> watch) override {
    backend_->SetPortWatch(std::move(watch));
  }
  std::vector<int> ChildDescriptors() override { return backend_->ChildDescriptors(); }

  int DecodeChanges() const { return decode_.decode_changes; }

 private:
  std::unique_ptr<platform::HardwareBackend> backend_;
  sim::Notebook& nb_;
  DecodeFollower decode_;
};

sim::Profile NotebookProfile(const char* preset) {
  sim::Profile profile = test_support::MakeProfile(preset);
  // No USB controllers: no legacy emulation for PORTMUTE to stop (it is not run).
  profile.absent = {"ehci1", "ehci2"};
  return profile;
}

struct RunOutcome {
  int status = -1;
  std::string message;  // row 13 from column 4, as long as "Flash Completely !"
  std::string trace;
};

constexpr const char* kCompleted = "Flash Completely !";

// kestravo's whole run on a session, the image at image_path, the child looked for in
// programs (empty).
RunOutcome RunKestravo(std::unique_ptr<platform::Session> session, const std::string& image_path,
                       const std::string& trace_path, const std::function<void()>& before_end = {}) {
  RunOutcome outcome;
  EXPECT_TRUE(session);
  if (!session) return outcome;
  TextScreen screen(session->Page());
  kestravo::Machine machine{{session->Io(), session->Delay()}, session->Keys(), session->Video(),
                            screen, session->Dos(), session->Signals()};
  const char* argv[] = {"kestravo", image_path.c_str()};
  outcome.status = session->Finish(kestravo::KestravoRun(machine, 2, argv));
  outcome.message = test_support::CellsText(session->Page(), 13, 4,
                                            3 + static_cast<int>(std::strlen(kCompleted)));
  if (before_end) before_end();
  session.reset();
  outcome.trace = test_support::ReadText(trace_path);
  return outcome;
}

platform::SessionOptions QuietOptions(const std::string& trace_path, const std::string& programs) {
  platform::SessionOptions options;
  options.use_terminal = false;
  options.print_page = false;
  options.trace_file = trace_path;
  options.program_dir = programs;
  return options;
}

// The same run on the notebook itself, the reference.
RunOutcome RunOnTheNotebook(const TempDirectory& temp, const char* preset,
                            const std::string& image_path) {
  const std::string dir = temp.Path() + "/notebook";
  std::string error;
  {
    auto nb = sim::Notebook::Create(dir, NotebookProfile(preset), false, &error);
    EXPECT_TRUE(nb) << error;
    if (!nb) return {};
  }
  platform::SessionOptions options =
      QuietOptions(temp.Path() + "/notebook_trace.log", temp.Path() + "/programs");
  options.machine.notebook_dir = dir;
  auto session = platform::Session::Open(options, &error);
  EXPECT_TRUE(session) << error;
  return RunKestravo(std::move(session), image_path, *options.trace_file);
}

using test_support::ProgramLines;

size_t CountStarting(const std::vector<std::string>& lines, const std::string& start) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.rfind(start, 0) == 0;
  return count;
}

class HardwareFlash : public testing::TestWithParam<const char*> {};

TEST_P(HardwareFlash, AWholeFlashOnTheBackendEndsAsOnTheNotebook) {
  const char* preset = GetParam();
  TempDirectory temp;
  ASSERT_EQ(::mkdir((temp.Path() + "/programs").c_str(), 0755), 0);
  const std::vector<uint8_t> image = test_support::MarkedImage(65536);
  const std::string image_path = temp.WriteFile("image.bin", image);

  const RunOutcome reference = RunOnTheNotebook(temp, preset, image_path);
  ASSERT_EQ(reference.status, kestravo::kExitCompleted) << "the notebook's own run";
  ASSERT_EQ(reference.message, kCompleted);

  // The machine behind the fake root: a notebook of the same make, in the test's directory.
  // Made, then opened as a program run opens it: powered on.
  std::string error;
  const std::string machine_dir = temp.Path() + "/machine";
  ASSERT_TRUE(sim::Notebook::Create(machine_dir, NotebookProfile(preset), false, &error)) << error;
  auto nb = sim::Notebook::Open(machine_dir, true, &error);
  ASSERT_TRUE(nb) << error;
  std::fill_n(nb->Flash().Data(), sim::FlashStorage::kSize, uint8_t{0x5A});
  FakeSystemRoot root;
  LayOutReadyMachine(root, *nb);
  NotebookPortFile port_file(*nb);
  const uint8_t masks_found[] = {nb->Pic().MasterMask(), nb->Pic().SlaveMask()};
  platform::SimDelay clock(*nb);
  platform::HardwareChoice choice;
  choice.enabled = true;
  choice.root = root.Path();
  auto backend = platform::HardwareBackend::Open(choice, kestravo::KestravoNeeds(), &error, &clock,
                                                 nullptr, &port_file);
  ASSERT_TRUE(backend) << error;
  const std::string trace_path = temp.Path() + "/hardware_trace.log";
  auto mirrored = std::make_unique<MirroredBackend>(std::move(backend), *nb, root.Full(kLpcConfig));
  const MirroredBackend& machine = *mirrored;
  int decode_changes = 0;
  const RunOutcome run = RunKestravo(
      platform::Session::Start(QuietOptions(trace_path, temp.Path() + "/programs"), std::move(mirrored)),
      image_path, trace_path, [&] { decode_changes = machine.DecodeChanges(); });

  EXPECT_EQ(run.status, kestravo::kExitCompleted);
  EXPECT_EQ(run.message, kCompleted);
  const std::vector<uint8_t> padded = test_support::PaddedImage(image);
  EXPECT_TRUE(std::equal(padded.begin(), padded.end(), nb->Flash().Data())) << "the flash holds the image";
  const std::string flash_file = test_support::ReadText(temp.Path() + "/machine/flash.bin");
  EXPECT_TRUE(flash_file.size() == padded.size() &&
              std::equal(padded.begin(), padded.end(), flash_file.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
      << "and flash.bin, written through";
  EXPECT_GT(port_file.cycles, 65536u);
  EXPECT_EQ(nb->Pic().MasterMask() & 0x02, masks_found[0] & 0x02) << "IRQ1 as the run found it";
  EXPECT_EQ(nb->Pic().SlaveMask() & 0x10, masks_found[1] & 0x10) << "IRQ12 as the run found it";
  EXPECT_EQ(decode_changes, 2) << "LpcDecodeOpen's two writes reached the bridge";
  EXPECT_EQ(root.ReadBytes("dev/port"), std::vector<uint8_t>(0x10000, 0x00))
      << "every cycle went to the notebook";

  // The backend's trace is the notebook's, line for line once expanded, apart from its
  // notes and its own reads; the kept state's accesses are there as access lines.
  const std::vector<std::string> expected = ProgramLines(reference.trace);
  const std::vector<std::string> lines = ProgramLines(run.trace);
  ASSERT_GT(expected.size(), 65536u);
  EXPECT_EQ(lines.size(), expected.size());
  size_t first_difference = 0;
  while (first_difference < std::min(lines.size(), expected.size()) &&
         lines[first_difference] == expected[first_difference])
    ++first_difference;
  // Under a running system the run's end differs by design: the keyboard and IRQ1 are put
  // back before the EC's final command, which is the very last write. Up to there the lines
  // are the notebook's; after it, the same lines in that order.
  EXPECT_GE(first_difference + 64, expected.size())
      << "first difference at line " << first_difference << ": "
      << (first_difference < lines.size() ? lines[first_difference] : "(none)") << " vs "
      << (first_difference < expected.size() ? expected[first_difference] : "(none)");
  if (first_difference < std::min(lines.size(), expected.size())) {
    std::vector<std::string> tail(lines.begin() + static_cast<std::ptrdiff_t>(first_difference), lines.end());
    std::vector<std::string> expected_tail(expected.begin() + static_cast<std::ptrdiff_t>(first_difference),
                                           expected.end());
    std::sort(tail.begin(), tail.end());
    std::sort(expected_tail.begin(), expected_tail.end());
    EXPECT_EQ(tail, expected_tail);
  }
  const auto last_write = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
    return line.rfind("out", 0) == 0 || line.rfind("mw", 0) == 0;
  });
  ASSERT_NE(last_write, lines.rend());
  EXPECT_EQ(*last_write, "out8 0066 95") << "the EC's final command is the last write";
  EXPECT_EQ(CountStarting(expected, "exec PORTMUTE"), 1u);
  EXPECT_EQ(CountStarting(expected, "exit -1"), 1u) << "the child could not be started";

  const std::vector<std::string> trace_lines = test_support::Lines(run.trace);
  EXPECT_LT(trace_lines.size(), test_support::Lines(reference.trace).size()) << "reads folded";
  auto after = [&](const std::string& note) {
    for (size_t i = 0; i + 1 < trace_lines.size(); ++i)
      if (trace_lines[i].find(" note " + note) != std::string::npos)
        return trace_lines[i + 1].substr(trace_lines[i + 1].find(' ') + 1);
    return std::string("(no such note)");
  };
  EXPECT_EQ(after("reading port 0x21 as the run finds it").substr(0, 9), "in8 0021 ");
  EXPECT_EQ(after("reading port 0xA1 as the run finds it").substr(0, 9), "in8 00a1 ");
  EXPECT_EQ(after("reading the 8042's command byte as the run finds it").substr(0, 9), "in8 0064 ");
  EXPECT_EQ(after("putting back what the run found").substr(0, 9), "in8 0021 ");
}

// On the real machine the backend puts back, over its port device, what kestravo's needs
// say it keeps: the 8042's command byte (which q35's controller changes when a byte goes to
// the mouse) and the 8259's IRQ12 mask (a run masks the mouse's line and never unmasks it),
// both as the run found them, with IRQ1 as the kernel left it.
TEST(HardwareFlashKept, TheCommandByteAndIrq12GoBackAsTheRunFoundThem) {
  std::string error;
  sim::Notebook nb{NotebookProfile("sst")};
  // The machine as the kernel and its firmware left it: IRQ12 open, IRQ1 masked behind the
  // IO-APIC, the mouse interface disabled.
  nb.Io().Out8(0x21, 0xFA);
  nb.Io().Out8(0xA1, 0xEF);
  platform::SimDelay nb_clock(nb);
  Hardware direct{nb.Io(), nb_clock};
  (void)kestravo::SendKbcCommand(direct, 0x60);
  ASSERT_TRUE(kestravo::WaitKbcInputEmpty(direct));
  nb.Io().Out8(0x60, 0x61);
  ASSERT_TRUE(kestravo::WaitKbcInputEmpty(direct));
  ASSERT_EQ(nb.Kbc().CommandByte(), 0x61);

  FakeSystemRoot root;
  LayOutReadyMachine(root, nb);
  NotebookPortFile port_file(nb);
  platform::SimDelay clock(nb);
  platform::HardwareChoice choice;
  choice.enabled = true;
  choice.root = root.Path();
  auto backend = platform::HardwareBackend::Open(choice, kestravo::KestravoNeeds(), &error, &clock,
                                                 nullptr, &port_file);
  ASSERT_TRUE(backend) << error;
  // The run, through the backend: both lines masked, a new command byte (the mouse
  // interface enabled, as a byte to the mouse leaves it), IRQ1 unmasked at its end.
  Hardware hw{backend->Io(), backend->Delay()};
  (void)kestravo::MaskKeyboardIrq(hw.io);
  (void)kestravo::MaskMouseIrq(hw.io);
  (void)kestravo::SendKbcCommand(hw, 0x60);
  ASSERT_TRUE(kestravo::WaitKbcInputEmpty(hw));
  hw.io.Out8(0x60, 0x41);
  ASSERT_TRUE(kestravo::WaitKbcInputEmpty(hw));
  kestravo::UnmaskKeyboardIrq(hw.io);
  ASSERT_EQ(nb.Kbc().CommandByte(), 0x41);
  ASSERT_EQ(nb.Pic().SlaveMask() & 0x10, 0x10) << "IRQ12 masked by the run";
  ASSERT_EQ(nb.Pic().MasterMask() & 0x02, 0x00) << "IRQ1 unmasked by the run";

  backend->PutBackKept();
  EXPECT_EQ(nb.Kbc().CommandByte(), 0x61) << "the command byte as the run found it";
  EXPECT_EQ(nb.Pic().SlaveMask(), 0xEF) << "IRQ12 open again";
  EXPECT_EQ(nb.Pic().MasterMask(), 0xFA) << "IRQ1 masked again, as the kernel keeps it";
  EXPECT_EQ(root.ReadBytes("dev/port"), std::vector<uint8_t>(0x10000, 0x00))
      << "every cycle went to the notebook";
}

// The kernel's control of the EC's GPE, as sysfs shows it: the word written decides what a
// read then says.
class FakeGpeControl : public platform::GpeControl {
 public:
  explicit FakeGpeControl(std::vector<std::string>& words) : words_(words) {}
  std::optional<std::string> Read() override {
    return std::string("       0  EN     enabled      ") + (masked_ ? "masked\n" : "unmasked\n");
  }
  bool Write(std::string_view word, std::string*) override {
    words_.emplace_back(word);
    if (word == "mask") masked_ = true;
    if (word == "unmask") masked_ = false;
    return true;
  }
  std::string Name() const override { return "gpe16"; }

 private:
  std::vector<std::string>& words_;
  bool masked_ = false;
};

// Beside the kernel's ACPI EC driver, as acknowledged: the EC's GPE is masked before the
// run's first write and unmasked before the final command, after the LPC decode registers
// are put back and before the machine's files are synced; the final command is the last
// write of all.
TEST(HardwareFlashSharedEc, TheGpeIsMaskedForTheRunAndTheFinalCommandComesLast) {
  TempDirectory temp;
  ASSERT_EQ(::mkdir((temp.Path() + "/programs").c_str(), 0755), 0);
  const std::vector<uint8_t> image = test_support::MarkedImage(65536);
  const std::string image_path = temp.WriteFile("image.bin", image);
  std::string error;
  const std::string machine_dir = temp.Path() + "/machine";
  ASSERT_TRUE(sim::Notebook::Create(machine_dir, NotebookProfile("generic"), false, &error)) << error;
  auto nb = sim::Notebook::Open(machine_dir, true, &error);
  ASSERT_TRUE(nb) << error;
  FakeSystemRoot root;
  LayOutReadyMachine(root, *nb);
  root.Write("proc/ioports",
             "0000-0cf7 : PCI Bus 0000:00\n  0062-0062 : PNP0C09:00\n    0062-0062 : EC data\n"
             "  0066-0066 : PNP0C09:00\n    0066-0066 : EC cmd\n0cf8-0cff : PCI conf1\n");
  std::vector<uint8_t> ecdt(82, 0x00);
  const char signature[] = "ECDT";
  std::copy(signature, signature + 4, ecdt.begin());
  ecdt[64] = 0x16;
  root.WriteBytes("sys/firmware/acpi/tables/ECDT", ecdt);
  root.Write("sys/firmware/acpi/interrupts/gpe16", "       0  EN     enabled      unmasked\n");
  const std::vector<uint8_t> decode_found = root.ReadBytes(kLpcConfig);
  NotebookPortFile port_file(*nb);
  platform::SimDelay clock(*nb);
  platform::HardwareChoice choice;
  choice.enabled = true;
  choice.root = root.Path();
  // Refused without the acknowledgement, naming both ways on.
  EXPECT_FALSE(platform::HardwareBackend::Open(choice, kestravo::KestravoNeeds(), &error, &clock,
                                               nullptr, &port_file));
  EXPECT_NE(error.find("--share-acpi-ec"), std::string::npos) << error;
  EXPECT_NE(error.find("acpi=off"), std::string::npos) << error;
  choice.share_acpi_ec = true;
  std::vector<std::string> words;
  auto backend = platform::HardwareBackend::Open(
      choice, kestravo::KestravoNeeds(), &error, &clock, nullptr, &port_file,
      [&words](unsigned gpe) -> std::unique_ptr<platform::GpeControl> {
        EXPECT_EQ(gpe, 0x16u) << "the GPE from the ECDT";
        return std::make_unique<FakeGpeControl>(words);
      });
  ASSERT_TRUE(backend) << error;
  EXPECT_EQ(words, std::vector<std::string>{"mask"}) << "masked before the run begins";
  const std::string trace_path = temp.Path() + "/hardware_trace.log";
  auto mirrored = std::make_unique<MirroredBackend>(std::move(backend), *nb, root.Full(kLpcConfig));
  const RunOutcome run = RunKestravo(
      platform::Session::Start(QuietOptions(trace_path, temp.Path() + "/programs"), std::move(mirrored)),
      image_path, trace_path);
  EXPECT_EQ(run.status, kestravo::kExitCompleted);
  EXPECT_EQ(run.message, kCompleted);
  EXPECT_EQ(words, (std::vector<std::string>{"mask", "unmask"}));
  EXPECT_EQ(root.ReadBytes(kLpcConfig), decode_found) << "the decode registers put back";

  const std::vector<std::string> lines = test_support::Lines(run.trace);
  auto find = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  const size_t decode_back = find("note put back the configuration of 00:1f.0");
  const size_t unmasked = find("note the EC's GPE 0x16 is unmasked again");
  const size_t synced = find("note the machine is put back and its files synced");
  size_t final_command = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(" out") != std::string::npos || lines[i].find(" mw8 ") != std::string::npos)
      final_command = i;
  ASSERT_LT(final_command, lines.size());
  EXPECT_NE(lines[final_command].find(" out8 0066 95"), std::string::npos) << lines[final_command];
  EXPECT_LT(decode_back, unmasked);
  EXPECT_LT(unmasked, synced);
  EXPECT_LT(synced, final_command);
}

INSTANTIATE_TEST_SUITE_P(Presets, HardwareFlash, testing::Values("sst", "generic", "direct"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

}  // namespace
