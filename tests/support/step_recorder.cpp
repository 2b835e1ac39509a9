/*
 * Runs a program over the simulated notebook through Recorded, which carries out each port, memory
 * and BIOS call, takes the virtual time on both sides and hands an Access to Note. Note passes it
 * to StepLog, or just its end time while steps are not kept, and then calls on_access. StepLog
 * holds bridge accesses back, as an open SPI transaction or a group of register writes, until
 * something ends them, so it has to be flushed before its steps are read. Its fold_ tells whether
 * the last step can still absorb what comes next.
 */
#include "tests/support/step_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "flash/driver.h"
#include "usb_legacy/portmute.h"

namespace test_support {

namespace {

constexpr uint16_t kBridgeFirst = 0x3F0;
constexpr uint16_t kBridgeLast = 0x3F4;
// A register number, counted from kBridgeFirst: the data register is port 0x3F4.
constexpr uint8_t kBridgeData = 4;
constexpr uint8_t kCarryBytes = 0xFD;
constexpr uint8_t kRdsr = 0x05;
constexpr uint8_t kRead = 0x03;
// What the status polls wait for: BUSY and WEL. The protection bits beside them are the
// part's state, not the program's.
constexpr uint8_t kPolledStatusBits = 0x03;
// Above this many answer bytes a transaction shows only their count.
constexpr std::size_t kAnswersShown = 4;

bool IsStatusPort(uint32_t port) { return port == 0x66 || port == 0x64; }
bool IsBridgePort(uint32_t port) { return port >= kBridgeFirst && port <= kBridgeLast; }

// Declared apart from its body because GCC takes the format attribute on a declaration only; with
// it the compiler checks the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf cuts a text at 95 characters, so texts of open length, such as a program's name or a
  // list of bytes, are joined outside this function.
  char text[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The writes with which every transaction opens: its chip select released, then
// register 4 set to carry bytes.
const std::vector<std::string>& TransactionOpening() {
  // These are compared with the texts AddBridge puts in group_, so they must keep its "%u=%02x"
  // form.
  static const std::vector<std::string> opening = {"3=0f", "2=ff", "0=00",
                                                   "1=fe", "4=00", "1=fd"};
  return opening;
}

}  // namespace

// Each new step ends the fold before it. A caller that starts a fold therefore sets fold_ after
// this call, and while a fold is on, steps_.back() is the step it belongs to.
void StepLog::Emit(std::string step) {
  steps_.push_back(std::move(step));
  fold_ = Fold::kNone;
}

void StepLog::Add(const Access& a) {
  const bool status_read = a.op == Access::kIn && a.width_bytes == 1 && IsStatusPort(a.where);
  const bool continues_poll =
      status_read && fold_ == Fold::kStatusPoll && poll_port_ == a.where;
  // Only time between two accesses counts: an end at 5000 and a start at 7500 give "wait 2ms".
  // What is pending on the bridge goes out first, to stand before the wait. The wait step also
  // ends an RDSR fold, whereas reads of the same status port fold across it.
  if (have_time_ && a.start_us - last_end_us_ >= 1000 && !continues_poll) {
    EndTransaction();
    EndGroup();
    Emit(Format("wait %" PRIu64 "ms", (a.start_us - last_end_us_) / 1000));
  }
  have_time_ = true;
  last_end_us_ = a.end_us;

  // Only byte accesses are taken as the bridge's; a wider one at the same ports is shown as a
  // plain in or out.
  const bool bridge = (a.op == Access::kIn || a.op == Access::kOut) && a.width_bytes == 1 &&
                       IsBridgePort(a.where);
  if (bridge) {
    AddBridge(a);
    return;
  }
  // Pending bridge work came earlier than this access, so its step has to be added first.
  EndTransaction();
  EndGroup();
  const int bits = a.width_bytes * 8;
  switch (a.op) {
    case Access::kIn:
      if (status_read) {
        if (continues_poll) return;
        Emit(Format("poll %04x", a.where));
        fold_ = Fold::kStatusPoll;
        // Remembering the port makes a change from 0066 to 0064 start a new poll step.
        poll_port_ = a.where;
        return;
      }
      Emit(Format("in%d %04x", bits, a.where));
      return;
    case Access::kOut:
      // The value gets two digits a byte: a width of 4 gives "out32 0cf8 8000f880".
      Emit(Format("out%d %04x %0*x", bits, a.where, a.width_bytes * 2, a.value));
      return;
    case Access::kMemRead: Emit(Format("mr8 %08x", a.where)); return;
    case Access::kMemWrite: Emit(Format("mw8 %08x %02x", a.where, a.value)); return;
    case Access::kCursorType: Emit(Format("int10 01 %04x", a.value)); return;
    case Access::kCursorAt: Emit(Format("int10 02 %04x", a.value)); return;
    case Access::kCell:
      Emit(Format("int10 09 %02x %02x", a.value >> 8, a.value & 0xFF));
      return;
    case Access::kKey: Emit(Format("int16 00 %04x", a.value)); return;
    // The name is copied into the step, as a.text need not outlive the call.
    case Access::kExec: Emit(std::string("exec ") + (a.text != nullptr ? a.text : "")); return;
    case Access::kExit: Emit(Format("exit %d", static_cast<int>(a.value))); return;
  }
}

// Once register 1 holds kCarryBytes, the first byte written to the data register is the opcode,
// and later writes and reads there fill sent_ and answered_. An access to another register ends
// the transaction and joins group_.
void StepLog::AddBridge(const Access& a) {
  // Only the port poll ends here. RDSR and blank check folds are themselves made of bridge
  // accesses and have to last from one transaction to the next.
  if (fold_ == Fold::kStatusPoll) fold_ = Fold::kNone;
  const auto reg = static_cast<uint8_t>(a.where - kBridgeFirst);
  const auto value = static_cast<uint8_t>(a.value);
  if (a.op == Access::kIn) {
    if (reg == kBridgeData && in_transaction_) {
      answered_.push_back(value);
    } else {
      EndTransaction();
      group_.push_back(Format("%u>%02x", reg, value));
    }
    return;
  }
  if (reg == kBridgeData && carrying_) {
    if (in_transaction_) {
      sent_.push_back(value);
      return;
    }
    // The opcode: what went before it, less the opening of every transaction, is shown.
    const std::vector<std::string>& opening = TransactionOpening();
    const auto opening_size = static_cast<std::ptrdiff_t>(opening.size());
    // A write of register 3 starts a new group, so a group ending in the opening is nothing but
    // the opening. Dropping it leaves EndGroup nothing to emit, and so a fold survives into this
    // transaction. An opening that differs in one value is shown whole and ends the fold.
    if (group_.size() >= opening.size() &&
        std::equal(opening.begin(), opening.end(), group_.end() - opening_size))
      group_.resize(group_.size() - opening.size());
    EndGroup();
    in_transaction_ = true;
    opcode_ = value;
    sent_.clear();
    answered_.clear();
    return;
  }
  EndTransaction();
  if (reg == 3) EndGroup();
  // The opening's 1=fe turns carrying off, so that its 4=00 counts as a register write and not as
  // an opcode; 1=fd turns it on again.
  if (reg == 1) carrying_ = value == kCarryBytes;
  group_.push_back(Format("%u=%02x", reg, value));
}

// Turns the collected bytes into a step, or rewrites the last step when they continue its fold.
// With no transaction open it does nothing, so callers need not check.
void StepLog::EndTransaction() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  // Each further status read replaces the step: answers 03, 03 and 1c leave one "poll spi 05 >00",
  // since 1c masked with 03 is 00. An RDSR with any other count of bytes is shown as a plain
  // transaction.
  if (opcode_ == kRdsr && sent_.empty() && answered_.size() == 1) {
    const std::string step = Format("poll spi 05 >%02x", answered_[0] & kPolledStatusBits);
    if (fold_ == Fold::kSpiPoll) {
      steps_.back() = step;
    } else {
      Emit(step);
      fold_ = Fold::kSpiPoll;
    }
    return;
  }
  if (opcode_ == kRead && sent_.size() == 3 && answered_.size() == 1) {
    // The address is sent high byte first: 01 02 03 is 0x010203.
    const uint32_t address = uint32_t{sent_[0]} << 16 | uint32_t{sent_[1]} << 8 | sent_[2];
    // Only the very next address continues a check. Reads of ff at 0 and 1 and of 00 at 2 give
    // "blank check 0000-0002 >00"; a lone one-byte read shows the same address twice.
    const bool continues = fold_ == Fold::kBlankCheck && address == next_address_;
    if (!continues) first_address_ = address;
    std::string step =
        Format("blank check %04x-%04x >%02x", first_address_, address, answered_[0]);
    if (continues) {
      steps_.back() = std::move(step);
    } else {
      Emit(std::move(step));
    }
    // A byte that is not blank ends the check; a read after it starts a new one.
    fold_ = answered_[0] == 0xFF ? Fold::kBlankCheck : Fold::kNone;
    next_address_ = address + 1;
    return;
  }
  std::string step = Format("spi %02x", opcode_);
  for (uint8_t byte : sent_) step += Format(" <%02x", byte);
  if (answered_.size() > kAnswersShown) {
    step += Format(" >%zu bytes", answered_.size());
  } else {
    for (uint8_t byte : answered_) step += Format(" >%02x", byte);
  }
  Emit(step);
}

void StepLog::EndGroup() {
  if (group_.empty()) return;
  std::string step = "bridge";
  for (const std::string& write : group_) step += " " + write;
  group_.clear();
  Emit(step);
}

// At most one of the two is pending: an opcode ends the group before it opens a transaction, and
// whatever joins the group ends the transaction first.
void StepLog::Flush() {
  EndTransaction();
  EndGroup();
}

// The program gets the recorder for ports, memory, video and keys, but the delay, screen and DOS
// of sim_ directly. A delay therefore shows only as a gap in virtual time, and writes to the
// screen leave no step.
StepRecorder::StepRecorder(const sim::Profile& profile)
    : sim_(profile),
      machine_{Hardware{recorded_, sim_.delay}, recorded_, recorded_, sim_.screen, sim_.dos,
               sim_.signals} {
  // The child runs in-process on the same notebook and through the same recorder, as it
  // runs on the same machine.
  sim_.dos.SetProgramRunner([this](const std::string& program) {
    // Another name fails the test, yet the child still runs and its steps are still recorded.
    EXPECT_EQ(program, "PORTMUTE.EXE");
    Note({.op = Access::kExec, .start_us = Now(), .end_us = Now(), .text = program.c_str()});
    const int code = portmute::PortmuteMain(recorded_, recorded_, recorded_);
    Note({.op = Access::kExit, .value = static_cast<uint32_t>(code), .start_us = Now(),
          .end_us = Now()});
    return code;
  });
}

int StepRecorder::Run(const std::vector<uint8_t>& image) {
  const std::string path = dir_.WriteFile("image.bin", image);
  const char* argv[] = {"kestravo", path.c_str()};
  return kestravo::KestravoRun(machine_, 2, argv);
}

int StepRecorder::RunWithoutArgument() {
  const char* argv[] = {"kestravo"};
  return kestravo::KestravoRun(machine_, 1, argv);
}

// Called directly and not through the program runner, so no exec or exit step appears.
int StepRecorder::RunPortmute() { return portmute::PortmuteMain(recorded_, recorded_, recorded_); }

// Flushing closes a transaction that is still open. Call this between transactions, or the next
// byte carried is taken for a new opcode.
const std::vector<std::string>& StepRecorder::Steps() {
  log_.Flush();
  return log_.Steps();
}

// Going off closes what is pending; otherwise bytes from before the gap would be joined with bytes
// from after it.
void StepRecorder::Keep(bool keep) {
  if (keep_ && !keep) log_.Flush();
  keep_ = keep;
}

void StepRecorder::Note(const Access& access) {
  if (keep_) {
    log_.Add(access);
  } else {
    log_.Pass(access);
  }
  // Called last, and also while no steps are kept. The access is already done, so what the hook
  // changes in the notebook is met by the next access.
  if (on_access) on_access(access);
}

void StepRecorder::Recorded::NoteBridge(uint16_t port, uint32_t value) {
  if (port == kBridgeFirst + 1) {
    carrying_ = value == kCarryBytes;
  } else if (port == kBridgeFirst + kBridgeData && carrying_) {
    // Cleared after one byte, so that on_spi_opcode is called once for each setting of register 1.
    // StepLog keeps a flag of its own, which stays set for the bytes that follow.
    carrying_ = false;
    if (owner_.on_spi_opcode) owner_.on_spi_opcode(static_cast<uint8_t>(value));
  }
}

// The clock is read on both sides of the access, so time that passes inside it is not taken for a
// wait of the program.
template <typename T>
T StepRecorder::Recorded::Read(uint16_t port) {
  const uint64_t start_us = owner_.Now();
  const T value = PortIn<T>(owner_.sim_.nb.Io(), port);
  owner_.Note({.op = Access::kIn, .width_bytes = sizeof(T), .where = port, .value = value,
               .start_us = start_us, .end_us = owner_.Now()});
  return value;
}

template <typename T>
void StepRecorder::Recorded::Write(uint16_t port, T value) {
  // Has to come before PortOut, so that a hook can change the notebook before the opcode arrives
  // there.
  if constexpr (sizeof(T) == 1) NoteBridge(port, value);
  const uint64_t start_us = owner_.Now();
  PortOut<T>(owner_.sim_.nb.Io(), port, value);
  owner_.Note({.op = Access::kOut, .width_bytes = sizeof(T), .where = port, .value = value,
               .start_us = start_us, .end_us = owner_.Now()});
}

uint8_t StepRecorder::Recorded::Read8(uint32_t address) {
  const uint64_t start_us = owner_.Now();
  const uint8_t value = owner_.sim_.nb.Mem().Read8(address);
  owner_.Note({.op = Access::kMemRead, .where = address, .value = value, .start_us = start_us,
               .end_us = owner_.Now()});
  return value;
}

void StepRecorder::Recorded::Write8(uint32_t address, uint8_t value) {
  const uint64_t start_us = owner_.Now();
  owner_.sim_.nb.Mem().Write8(address, value);
  owner_.Note({.op = Access::kMemWrite, .where = address, .value = value, .start_us = start_us,
               .end_us = owner_.Now()});
}

void StepRecorder::Recorded::SetCursorType(uint8_t start, uint8_t end) {
  const uint64_t start_us = owner_.Now();
  owner_.sim_.video.SetCursorType(start, end);
  owner_.Note({.op = Access::kCursorType, .value = uint32_t{start} << 8 | end,
               .start_us = start_us, .end_us = owner_.Now()});
}

void StepRecorder::Recorded::SetCursorPosition(uint8_t column, uint8_t row) {
  const uint64_t start_us = owner_.Now();
  owner_.sim_.video.SetCursorPosition(column, row);
  // Packed row first: row 2, column 5 is 0x0205.
  owner_.Note({.op = Access::kCursorAt, .value = uint32_t{row} << 8 | column,
               .start_us = start_us, .end_us = owner_.Now()});
}

void StepRecorder::Recorded::WriteCharAttr(uint8_t character, uint8_t attribute) {
  const uint64_t start_us = owner_.Now();
  owner_.sim_.video.WriteCharAttr(character, attribute);
  owner_.Note({.op = Access::kCell, .value = uint32_t{character} << 8 | attribute,
               .start_us = start_us, .end_us = owner_.Now()});
}

uint16_t StepRecorder::Recorded::ReadKey() {
  const uint64_t start_us = owner_.Now();
  const uint16_t key = owner_.sim_.keys.ReadKey();
  owner_.Note({.op = Access::kKey, .value = key, .start_us = start_us, .end_us = owner_.Now()});
  return key;
}

}  // namespace test_support

// The overrides, made here where Read and Write are, with Read and Write of each width.
template uint8_t test_support::StepRecorder::Recorded::Read<uint8_t>(uint16_t);
template uint16_t test_support::StepRecorder::Recorded::Read<uint16_t>(uint16_t);
template uint32_t test_support::StepRecorder::Recorded::Read<uint32_t>(uint16_t);
template void test_support::StepRecorder::Recorded::Write<uint8_t>(uint16_t, uint8_t);
template void test_support::StepRecorder::Recorded::Write<uint16_t>(uint16_t, uint16_t);
template void test_support::StepRecorder::Recorded::Write<uint32_t>(uint16_t, uint32_t);
// Pairs with the extern template in the header, which keeps other files from making these members
// themselves; without this line they would not link.
template class PortForwarding<test_support::StepRecorder::Recorded>;
