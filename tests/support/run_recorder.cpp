/*
 * Runs the flashing program in-process on a simulated notebook and turns what it did into one
 * time-stamped log. Port accesses go through Io, which checks the time limit, lets the device act
 * and then files each write; key reads, child starts and gate calls reach the same log through
 * Note. After a run, the query methods search that log or parse it into EC requests. The log grows
 * across runs until ClearLog.
 */
#include "tests/support/run_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "flash/driver.h"
#include "usb_legacy/portmute.h"

namespace test_support {

bool IsRecordedPort(uint16_t port) {
  switch (port) {
    case 0x21: case 0xA1:  // 8259 masks
    case 0x60: case 0x64:  // 8042
    case 0x62: case 0x66:  // EC host interface
      return true;
    default:
      return false;
  }
}

void RecordingSignalGate::Hold(HeldWork /*work*/) {
  ++holds_;
  note_(RunEvent::kHold);
}

void RecordingSignalGate::Release() {
  ++releases_;
  note_(RunEvent::kRelease);
}

namespace {

// Thrown through the program under test to stop a run that passed its time limit.
struct VirtualTimeExceeded {};

}  // namespace

void RunRecorder::Io::Watch() {
  // Io checks this before it touches the device, so the access that trips the limit is neither
  // made nor logged. Reaching the limit exactly is still allowed.
  if (owner_.limit_us_ != 0 && owner_.sim_.nb.Clock().NowUs() > owner_.limit_us_)
    throw VirtualTimeExceeded{};
}

void RunRecorder::Io::Keep(uint16_t port, uint32_t value) {
  if (!IsRecordedPort(port)) {
    ++owner_.other_writes_;
    if (owner_.record_spi_) NoteBridge(port, value);
    return;
  }
  // The device has already taken the write and the event is in the log when on_out runs, so a
  // callback can inspect both.
  owner_.Note(RunEvent::kOut, port, value);
  if (owner_.on_out) owner_.on_out(port, value);
}

void RunRecorder::Io::NoteBridge(uint16_t port, uint32_t value) {
  if (port == 0x3F1) {
    // Any other value written here disarms the flag. Only the first data byte after arming counts
    // as the opcode: 0x3F1=FD, 0x3F4=9F, 0x3F4=00 records 9F alone.
    owner_.bridge_carrying_ = value == 0xFD;
  } else if (port == 0x3F4 && owner_.bridge_carrying_) {
    owner_.spi_opcodes_.push_back(static_cast<uint8_t>(value));
    owner_.bridge_carrying_ = false;
  }
}

uint16_t RunRecorder::Keys::ReadKey() {
  uint16_t key = owner_.sim_.keys.ReadKey();
  owner_.Note(RunEvent::kKey, 0, key);
  return key;
}

RunRecorder::RunRecorder(const sim::Profile& profile, Child child)
    : sim_(profile),
      machine_{Hardware{io_, sim_.delay}, keys_, sim_.video, sim_.screen, sim_.dos, signals_} {
  if (child == Child::kUnset) return;
  sim_.dos.SetProgramRunner([this, child](const std::string& program) {
    Note(RunEvent::kExec);
    EXPECT_EQ(program, "PORTMUTE.EXE");
    sim_.nb.GetTrace().Exec(program);
    if (on_exec) on_exec();
    if (child == Child::kCannotStart) return -1;
    // The child gets the notebook's own ports instead of io_, so its writes also bypass the time
    // limit, on_out and on_in8.
    return portmute::PortmuteMain(sim_.nb.Io(), sim_.nb.Mem(), sim_.video);
  });
}

void RunRecorder::Note(RunEvent::Kind kind, uint16_t port, uint32_t value) {
  log_.push_back({kind, port, value, sim_.nb.Clock().NowUs()});
}

int RunRecorder::Run(const std::vector<uint8_t>& image) {
  return RunPath(dir_.WriteFile("image.bin", image));
}

int RunRecorder::RunPath(const std::string& path) {
  const char* argv[] = {"kestravo", path.c_str()};
  try {
    return kestravo::KestravoRun(machine_, 2, argv,
                                 backup_path.empty() ? nullptr : backup_path.c_str());
  } catch (const VirtualTimeExceeded&) {
    ADD_FAILURE() << "the run passed " << limit_us_ << " us of virtual time";
    return -1;
  }
}

namespace {

// The letter of an EC command byte and how many parameter bytes follow it on the command
// port.
char RequestLetter(uint8_t command, int& parameters) {
  parameters = 0;
  switch (command) {
    case 0x93: return 'V';
    case 0x92: return 'N';
    case 0x80: return 'C';
    case 0xDC: return 'D';
    case 0xFE: return 'X';
    case 0x04: return 'M';
    case 0x95: return 'F';
    case 0x01: parameters = 4; return 'E';
    case 0x02: parameters = 4; return 'P';
    case 0x03: parameters = 1; return 'R';
    default: return '?';
  }
}

}  // namespace

std::vector<std::size_t> RunRecorder::EcRequestIndices() const {
  std::vector<std::size_t> starts;
  int parameters_left = 0;
  for (std::size_t i = 0; i < log_.size(); ++i) {
    const RunEvent& e = log_[i];
    if (e.kind != RunEvent::kOut || e.port != 0x66) continue;
    // Parameters are skipped by count, since one may equal a command byte: 01 00 80 00 00 04 is E
    // with four parameters and then M, and the 80 is not taken for C. A log cleared in the middle
    // of a request would therefore be misread.
    if (parameters_left > 0) {
      --parameters_left;
      continue;
    }
    starts.push_back(i);
    (void)RequestLetter(static_cast<uint8_t>(e.value), parameters_left);
  }
  return starts;
}

std::vector<EcRequest> RunRecorder::EcRequests() const {
  std::vector<EcRequest> requests;
  int parameters_left = 0;
  for (const RunEvent& e : log_) {
    if (e.kind != RunEvent::kOut || e.port != 0x66) continue;
    const auto byte = static_cast<uint8_t>(e.value);
    if (parameters_left > 0) {
      --parameters_left;
      // parameters_left is above zero only after a request was pushed, so back() has an element.
      requests.back().bytes.push_back(byte);
      continue;
    }
    requests.push_back({RequestLetter(byte, parameters_left), {byte}});
  }
  return requests;
}

std::string RunRecorder::EcOutline() const {
  std::string outline;
  for (const EcRequest& request : EcRequests()) outline.push_back(request.letter);
  return outline;
}

bool RunRecorder::Matches(const RunEvent& e, RunEvent::Kind kind, uint16_t port,
                          uint32_t value) {
  if (e.kind != kind) return false;
  // Port and value matter for kOut alone; Count(kKey) counts every key read, whatever its value.
  return kind != RunEvent::kOut || (e.port == port && e.value == value);
}

std::size_t RunRecorder::First(RunEvent::Kind kind, uint16_t port, uint32_t value) const {
  for (std::size_t i = 0; i < log_.size(); ++i)
    if (Matches(log_[i], kind, port, value)) return i;
  return log_.size();
}

std::size_t RunRecorder::Last(RunEvent::Kind kind, uint16_t port, uint32_t value) const {
  // The test comes before the decrement, so index 0 is still visited and an empty log ends the
  // loop at once.
  for (std::size_t i = log_.size(); i-- > 0;)
    if (Matches(log_[i], kind, port, value)) return i;
  return log_.size();
}

std::size_t RunRecorder::Count(RunEvent::Kind kind, uint16_t port, uint32_t value) const {
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const RunEvent& e) {
    return Matches(e, kind, port, value);
  }));
}

std::vector<uint8_t> RunRecorder::FlashCells() {
  const uint8_t* data = sim_.nb.Flash().Data();
  return std::vector<uint8_t>(data, data + sim::FlashStorage::kSize);
}

std::vector<uint8_t> MarkedImage(std::size_t size, const Markers& markers) {
  std::vector<uint8_t> image = FilledImage(size);
  // Every 251st byte differs, so that a byte read back from the wrong address shows.
  for (std::size_t i = 0; i < size; i += 251) image[i] = static_cast<uint8_t>(0x30 + i / 251 % 64);
  // Markers go in after the pattern and overwrite it where they meet. The image must reach past
  // the last marker or PutText throws: the defaults need 0x300 + 6 = 774 bytes.
  if (!markers.version.empty()) PutText(image, 0x0100, "VER:" + markers.version + "$");
  if (!markers.project.empty()) PutText(image, 0x0200, "PRJ:" + markers.project + "$");
  if (!markers.chip.empty()) PutText(image, 0x0300, markers.chip);
  return image;
}

std::vector<uint8_t> PaddedImage(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> padded = image;
  // resize also cuts, so an image larger than the flash would lose its tail.
  padded.resize(sim::FlashStorage::kSize, 0xFF);
  return padded;
}

sim::Profile MakeProfile(const std::string& preset, const std::vector<std::string>& faults) {
  sim::Profile profile;
  // A bad preset or fault name fails the test but still returns the profile, as EXPECT does not
  // stop the function.
  EXPECT_TRUE(sim::ApplyFlashPreset(profile.flash, preset)) << preset;
  for (const std::string& fault : faults)
    EXPECT_TRUE(sim::ParseFault(profile.faults, fault)) << fault;
  return profile;
}

}  // namespace test_support
