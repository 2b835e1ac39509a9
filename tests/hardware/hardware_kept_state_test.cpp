// The legacy state the kernel owns, kept across a run on the real machine: the 8259's mask
// bits and the 8042's command byte, taken as found just before the run's first write that
// can change them and put back at its end. The machine here is the virtual notebook's
// 8259 pair and 8042, reached through their ports as the backend reaches the real ones.
#include "platform/hardware_kept_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim_services.h"
#include "sim/kbc8042.h"
#include "sim/pic8259.h"
#include "sim/notebook.h"
#include "tests/support/recording_port_io.h"

namespace {

using platform::KeptLegacyState;
using sim::Kbc8042;

constexpr uint16_t PIC1_IMR = 0x21;
constexpr uint16_t PIC2_IMR = 0xA1;
constexpr uint16_t KBC_DATA = 0x60;
constexpr uint16_t KBC_COMMAND = 0x64;

// Whether a note says why the accesses after it are made, rather than what was put back.
bool SaysWhy(const std::string& note) {
  return note.rfind("reading ", 0) == 0 || note.rfind("putting back ", 0) == 0;
}

struct Machine {
  // Every byte access of the keeper's goes into the log among its notes, as the backend's
  // trace has them.
  explicit Machine(const sim::Profile& profile = {}) : nb(profile), io(nb.Io()), delay(nb) {
    io.Watch([this](const test_support::PortAccess& access) {
      if (access.width_bytes == 1) log.push_back(access.Text());
    });
  }

  KeptLegacyState Keeper() {
    return KeptLegacyState(io, delay,
                           [this](const std::string& line) {
                             if (!SaysWhy(line)) notes.push_back(line);
                             log.push_back("note " + line);
                           },
                           {{PIC1_IMR, 0x02}, {PIC2_IMR, 0x10}}, true);
  }
  // What a program does to the controller, with the handshake a program makes.
  void KbcWait() {
    for (int reads = 0; reads < 20000 && (nb.Io().In8(KBC_COMMAND) & Kbc8042::KBC_STATUS_IBF); ++reads) {
    }
  }
  void KbcCommand(uint8_t command) {
    KbcWait();
    nb.Io().Out8(KBC_COMMAND, command);
  }
  void SetCommandByte(uint8_t value) {
    KbcCommand(0x60);
    KbcWait();
    nb.Io().Out8(KBC_DATA, value);
    KbcWait();
  }

  sim::Notebook nb;
  // The keeper's accesses and all its notes, in order.
  std::vector<std::string> log;
  test_support::RecordingPortIo io;
  platform::SimDelay delay;
  // What was put back, or could not be.
  std::vector<std::string> notes;
};

TEST(KeptLegacyState, WhatTheRunChangedGoesBackAsTheRunFoundIt) {
  Machine m;
  m.nb.Io().Out8(PIC1_IMR, 0xFA);  // the kernel's: IRQ1 masked, the timer open
  m.nb.Io().Out8(PIC2_IMR, 0xEF);  // IRQ12 open
  m.SetCommandByte(0x61);          // the mouse interface disabled, as SeaBIOS leaves it
  KeptLegacyState keeper = m.Keeper();

  // The run: masks both lines, sends a controller command, and at its normal end unmasks
  // IRQ1; its byte to the mouse enables the mouse interface on q35's controller. Meanwhile
  // the kernel masks the timer's line, which is none of the run's.
  keeper.BeforeWrite(PIC1_IMR, 1);
  m.nb.Io().Out8(PIC1_IMR, 0xFA);
  keeper.BeforeWrite(PIC2_IMR, 1);
  m.nb.Io().Out8(PIC2_IMR, 0xFF);
  keeper.BeforeWrite(KBC_COMMAND, 1);
  m.SetCommandByte(0x41);
  m.nb.Io().Out8(PIC1_IMR, 0xF9);
  keeper.PutBack();

  EXPECT_EQ(m.nb.Pic().MasterMask(), 0xFB) << "IRQ1 masked again, the timer as the kernel left it";
  EXPECT_EQ(m.nb.Pic().SlaveMask(), 0xEF) << "IRQ12 open again";
  EXPECT_EQ(m.nb.Kbc().CommandByte(), 0x61);
  ASSERT_EQ(m.notes.size(), 3u);
  EXPECT_NE(m.notes[0].find("port 0x21"), std::string::npos) << m.notes[0];
  EXPECT_NE(m.notes[2].find("command byte"), std::string::npos) << m.notes[2];

  const size_t writes = m.io.Writes().size();
  keeper.PutBack();
  EXPECT_EQ(m.io.Writes().size(), writes) << "put back once";
}

// A probe writes nothing: nothing is taken, nothing put back, no controller command sent.
// A run that leaves everything as it found it gets nothing written back either, only the
// command byte read again to compare.
TEST(KeptLegacyState, NothingIsSentForWhatTheRunDidNotChange) {
  for (bool run_writes : {false, true}) {
    SCOPED_TRACE(run_writes ? "a run that puts back what it changed" : "a probe");
    Machine m;
    KeptLegacyState keeper = m.Keeper();
    if (run_writes) {
      keeper.BeforeWrite(PIC1_IMR, 1);
      m.nb.Io().Out8(PIC1_IMR, m.nb.Pic().MasterMask());
      keeper.BeforeWrite(KBC_COMMAND, 1);
      m.KbcCommand(0xAD);
      m.KbcCommand(0xAE);
    }
    EXPECT_EQ(m.io.PortsWritten(), run_writes ? std::vector<uint16_t>{KBC_COMMAND} : std::vector<uint16_t>{})
        << "the command byte read before the run's first command";
    m.io.Clear();
    keeper.PutBack();
    EXPECT_EQ(m.io.PortsWritten(), run_writes ? std::vector<uint16_t>{KBC_COMMAND} : std::vector<uint16_t>{})
        << "and read again at the end, nothing written back";
    EXPECT_TRUE(m.notes.empty()) << m.notes.front();
  }
}

// Each access of the keeper's comes after a note that says why it is made, so that the
// trace tells the backend's own accesses from the program's; what it put back is said
// after the write.
TEST(KeptLegacyState, ANoteSaysWhyBeforeTheAccessesItMakes) {
  Machine m;
  m.nb.Io().Out8(PIC1_IMR, 0xFA);
  KeptLegacyState keeper = m.Keeper();
  keeper.BeforeWrite(PIC1_IMR, 1);
  m.nb.Io().Out8(PIC1_IMR, 0xF8);
  keeper.BeforeWrite(PIC1_IMR, 1);  // taken once
  keeper.BeforeWrite(0x62, 1);      // nothing kept there
  keeper.BeforeWrite(KBC_COMMAND, 1);
  keeper.PutBack();
  // Polls of the controller's status folded: their count is the controller's timing.
  std::vector<std::string> log;
  for (const std::string& line : m.log)
    if (log.empty() || line != log.back()) log.push_back(line);
  const std::vector<std::string> expected = {
      "note reading port 0x21 as the run finds it, to put its kept bits back at the end",
      "in8 0021 fa",
      "note reading the 8042's command byte as the run finds it, before the run's first "
      "controller command, to put it back at the end",
      "in8 0064 14",
      "out8 0064 20",
      "in8 0064 1e",
      "in8 0064 1d",
      "in8 0060 47",
      "note putting back what the run found: the kept state is read again, and what differs "
      "is written back",
      "in8 0021 f8",
      "out8 0021 fa",
      "note put back port 0x21 as the run found it: 0xF8 -> 0xFA",
      "in8 0064 1c",
      "out8 0064 20",
      "in8 0064 1e",
      "in8 0064 1d",
      "in8 0060 47",
  };
  EXPECT_EQ(log, expected);
}

// The command byte is left alone when it cannot be read safely: a byte waits in the output
// buffer (it would be taken for the answer), or the controller takes no command.
TEST(KeptLegacyState, ACommandByteThatCannotBeReadIsLeftAlone) {
  struct Case {
    const char* name;
    sim::Profile profile;
    bool byte_waiting;
  };
  sim::Profile stuck;
  stuck.faults.kbc_stuck = true;
  const Case cases[] = {{"a byte waiting", {}, true}, {"a controller that takes nothing", stuck, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.profile);
    if (c.byte_waiting) m.KbcCommand(0x20);  // its answer left unread
    KeptLegacyState keeper = m.Keeper();
    keeper.BeforeWrite(KBC_COMMAND, 1);
    const size_t writes = m.io.Writes().size();
    keeper.PutBack();
    EXPECT_EQ(m.io.Writes().size(), writes) << "no command byte written back";
    ASSERT_EQ(m.notes.size(), 1u);
    EXPECT_NE(m.notes[0].find("could not be read"), std::string::npos) << m.notes[0];
  }
}

}  // namespace
