#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/pci_config.h"
#include "platform/bios_services.h"
#include "sim/bus6_function.h"
#include "sim/ec_device.h"
#include "sim/ehci.h"
#include "sim/legacy_usb.h"
#include "sim/notebook.h"
#include "sim/pm_io_block.h"
#include "tests/support/recording_port_io.h"
#include "usb_legacy/portmute.h"
#include "usb_legacy/portmute_needs.h"

namespace {

using sim::EhciController;

// One port or memory cycle as the program made it.
struct Access {
  std::string op;
  uint32_t address;
  bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Access& a) {
  return out << a.op << " " << std::hex << a.address;
}

// The program's cycles as the recorder kept them, each as its operation and address.
std::vector<Access> Accesses(const test_support::RecordingPortIo& bus) {
  std::vector<Access> accesses;
  for (const test_support::PortAccess& access : bus.Log()) {
    const std::string text = access.Text(false);
    accesses.push_back({text.substr(0, text.find(' ')), access.port});
  }
  return accesses;
}

sim::Profile WithAbsent(std::set<std::string> absent) {
  sim::Profile profile;
  profile.absent = std::move(absent);
  return profile;
}

void FillPage(TextPage& page) {
  for (TextPage::Cell& cell : page.cells) cell = {'.', 0x1F};
}

TEST(Portmute, WritesTheStatusLineAndClearsExactlyTheNamedBits) {
  sim::Notebook nb{sim::Profile{}};
  FillPage(nb.Page());
  platform::TextPageVideo video(nb.Page(), nb.GetTrace());

  const uint32_t port1[2] = {nb.Ehci(0).PortSc(1), nb.Ehci(1).PortSc(1)};
  const uint32_t port2[2] = {nb.Ehci(0).PortSc(2), nb.Ehci(1).PortSc(2)};
  const uint32_t reg_e0 = nb.Bus6().RegE0();
  const uint32_t smi_en = nb.Pm().SmiEn();
  // The power-on state gives every change something to show.
  for (uint32_t portsc : port1) {
    ASSERT_TRUE(portsc & EhciController::PORTSC_PED);
    ASSERT_TRUE(portsc & EhciController::PORTSC_CSC);
  }
  ASSERT_EQ(reg_e0 & 0xF000u, 0xF000u);
  ASSERT_NE(reg_e0 & 0x0F00u, 0x0F00u);
  ASSERT_TRUE(smi_en & 0x08u);
  ASSERT_NE(smi_en & 0x07000000u, 0u);
  ASSERT_TRUE(nb.LegacyUsb().Active());

  // A second run repeats the same writes and finds the bits already clear.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(portmute::PortmuteMain(nb.Io(), nb.Mem(), video), 0);

    for (int i = 0; i < 2; ++i) {
      // Port Enabled written as 0; the change bits that were set are cleared by the same
      // write-back; everything else is as it was.
      EXPECT_EQ(nb.Ehci(i).PortSc(1),
                port1[i] & ~(EhciController::PORTSC_PED | EhciController::PORTSC_CSC |
                             EhciController::PORTSC_PEDC | EhciController::PORTSC_OCC));
      EXPECT_EQ(nb.Ehci(i).PortSc(2), port2[i]);
    }
    EXPECT_EQ(nb.Bus6().RegE0(), (reg_e0 & 0xFFFF00FFu) | 0x00000F00u);
    EXPECT_EQ(nb.Pm().SmiEn(), smi_en & ~0x07000008u);
    EXPECT_EQ(nb.Pci().ConfigAddress(), 0x8000F840u);
    EXPECT_FALSE(nb.LegacyUsb().Active());

    const std::string status = "Disable USB Port ";
    for (int column = 0; column < TextPage::kColumns; ++column) {
      const TextPage::Cell& cell = nb.Page().At(column, 12);
      const bool in_text = column >= 3 && column < 3 + static_cast<int>(status.size());
      EXPECT_EQ(cell.character, in_text ? status[static_cast<size_t>(column - 3)] : '.')
          << column;
      EXPECT_EQ(cell.attribute, in_text ? 0x0E : 0x1F) << column;
    }
    EXPECT_EQ(nb.Page().cursor_column, 20);
    EXPECT_EQ(nb.Page().cursor_row, 12);
  }
}

// The bytes of the CONFIG_ADDRESS writes, in order, and the cycles in between: nothing is
// read back, and nothing is derived from a base that is not there.
struct SequenceCase {
  const char* name;
  std::set<std::string> absent;
  std::function<void(sim::Notebook&)> setup;
  bool ehci_base[2];  // a usable memory base reads back from BAR0
  bool pm_base;       // a usable I/O base reads back from PMBASE
};

TEST(Portmute, RegisterSequenceLeavesOutStepsWithoutABase) {
  const auto none = [](sim::Notebook&) {};
  const std::vector<SequenceCase> cases = {
      {"all present", {}, none, {true, true}, true},
      {"first EHCI absent", {"ehci1"}, none, {false, true}, true},
      {"second EHCI absent", {"ehci2"}, none, {true, false}, true},
      {"bus 6 absent", {"bus6"}, none, {true, true}, true},
      {"LPC bridge absent", {"lpc"}, none, {true, true}, false},
      {"all absent", {"ehci1", "ehci2", "bus6", "lpc"}, none, {false, false}, false},
      {"BAR0 and PMBASE of 0",
       {},
       [](sim::Notebook& nb) {
         PciWrite32(nb.Io(), 0x8000E810u, 0);
         PciWrite32(nb.Io(), 0x8000F840u, 0);
       },
       {true, false},
       false},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Notebook nb{WithAbsent(c.absent)};
    c.setup(nb);
    const uint32_t bases[2] = {nb.Ehci(0).MemBase(), nb.Ehci(1).MemBase()};
    platform::TextPageVideo video(nb.Page(), nb.GetTrace());
    test_support::RecordingPortIo bus(nb.Io(), nb.Mem());

    EXPECT_EQ(portmute::PortmuteMain(bus, bus, video), 0);

    std::vector<Access> want;
    for (int i = 0; i < 2; ++i) {
      want.push_back({"out32", CONFIG_ADDRESS});
      want.push_back({"in32", CONFIG_DATA});
      if (c.ehci_base[i]) {
        want.push_back({"mr8", bases[i] + 0x64});
        want.push_back({"mw8", bases[i] + 0x64});
      }
    }
    // Bus 6 is written whether or not anything answers there.
    want.insert(want.end(), {{"out32", CONFIG_ADDRESS},
                             {"in32", CONFIG_DATA},
                             {"out32", CONFIG_ADDRESS},
                             {"out32", CONFIG_DATA}});
    want.push_back({"out32", CONFIG_ADDRESS});
    want.push_back({"in32", CONFIG_DATA});
    if (c.pm_base) {
      for (uint32_t port : {0x430u, 0x433u}) {
        want.push_back({"in8", port});
        want.push_back({"out8", port});
      }
    }
    EXPECT_EQ(Accesses(bus), want);
    EXPECT_EQ(bus.ValuesWritten(CONFIG_ADDRESS), (std::vector<uint32_t>{0x8000D010u, 0x8000E810u,
                                                            0x800600E0u, 0x800600E0u,
                                                            0x8000F840u}));
    // The status line is the only output, present or absent.
    EXPECT_EQ(nb.Page().At(3, 12).character, 'D');
    EXPECT_EQ(nb.Page().At(19, 12).character, ' ');
  }
}

// A real machine's run makes only the steps of its plan: a step left out makes no cycle at
// all (not even the read of its base), the others are the sequence's own, in its order.
// What comes back is the steps made: those planned that found a base.
TEST(Portmute, APlanLeavesOutItsStepsWithoutACycleAndSaysWhatWasMade) {
  using portmute::SwitchOffPlan;
  struct Case {
    const char* name;
    SwitchOffPlan plan;
    std::set<std::string> absent;
    SwitchOffPlan made;
  };
  const Case cases[] = {
      {"every step", {}, {}, {}},
      {"no first EHCI step", {false, true, true, true}, {}, {false, true, true, true}},
      {"no second EHCI step", {true, false, true, true}, {}, {true, false, true, true}},
      {"no bus 6 write", {true, true, false, true}, {}, {true, true, false, true}},
      {"no SMI_EN step", {true, true, true, false}, {}, {true, true, true, false}},
      {"no step at all", {false, false, false, false}, {}, {false, false, false, false}},
      {"every step, the first EHCI and the LPC bridge absent", {}, {"ehci1", "lpc"},
       {false, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Notebook nb{WithAbsent(c.absent)};
    FillPage(nb.Page());
    const uint32_t bases[2] = {nb.Ehci(0).MemBase(), nb.Ehci(1).MemBase()};
    const uint32_t reg_e0 = nb.Bus6().RegE0();
    const uint32_t smi_en = nb.Pm().SmiEn();
    platform::TextPageVideo video(nb.Page(), nb.GetTrace());
    test_support::RecordingPortIo bus(nb.Io(), nb.Mem());

    EXPECT_EQ(portmute::PortmuteRun(bus, bus, video, c.plan), c.made);

    std::vector<Access> want;
    std::vector<uint32_t> addresses;
    const bool ehci[2] = {c.plan.ehci1, c.plan.ehci2};
    const bool made[2] = {c.made.ehci1, c.made.ehci2};
    for (int i = 0; i < 2; ++i) {
      if (!ehci[i]) continue;
      addresses.push_back(i == 0 ? 0x8000D010u : 0x8000E810u);
      want.insert(want.end(), {{"out32", CONFIG_ADDRESS}, {"in32", CONFIG_DATA}});
      if (made[i]) want.insert(want.end(), {{"mr8", bases[i] + 0x64}, {"mw8", bases[i] + 0x64}});
    }
    if (c.plan.bus6) {
      addresses.insert(addresses.end(), {0x800600E0u, 0x800600E0u});
      want.insert(want.end(), {{"out32", CONFIG_ADDRESS},
                               {"in32", CONFIG_DATA},
                               {"out32", CONFIG_ADDRESS},
                               {"out32", CONFIG_DATA}});
    }
    if (c.plan.smi) {
      addresses.push_back(0x8000F840u);
      want.insert(want.end(), {{"out32", CONFIG_ADDRESS}, {"in32", CONFIG_DATA}});
      if (c.made.smi)
        for (uint32_t port : {0x430u, 0x433u}) want.insert(want.end(), {{"in8", port}, {"out8", port}});
    }
    EXPECT_EQ(Accesses(bus), want);
    EXPECT_EQ(bus.ValuesWritten(CONFIG_ADDRESS), addresses);
    if (!c.plan.ehci1 && c.absent.count("ehci1") == 0) {
      EXPECT_TRUE(nb.Ehci(0).PortSc(1) & EhciController::PORTSC_PED) << "port 1 stays on";
    }
    EXPECT_EQ(nb.Bus6().RegE0(), c.plan.bus6 ? (reg_e0 & 0xFFFF00FFu) | 0x00000F00u : reg_e0);
    if (c.absent.count("lpc") == 0) {
      EXPECT_EQ(nb.Pm().SmiEn(), c.plan.smi ? smi_en & ~0x07000008u : smi_en);
    }
    // The status line is written whatever the plan.
    EXPECT_EQ(nb.Page().At(3, 12).character, 'D');
    EXPECT_EQ(nb.Page().At(3, 12).attribute, 0x0E);
  }
}

// What a real machine's run claims and maps follows its plan: a function whose step is left
// out is neither mapped nor asked about, and without the SMI_EN step no PM block port is
// claimed.
TEST(Portmute, TheNeedsOfARunNameOnlyWhatItsPlanReaches) {
  using portmute::SwitchOffPlan;
  const PciFunction ehci1{0, 0x1A, 0}, ehci2{0, 0x1D, 0}, lpc{0, 0x1F, 0};
  struct Case {
    SwitchOffPlan plan;
    std::vector<PciFunction> functions;
    std::vector<PciFunction> expected;
    uint16_t pm_bytes;
  };
  const Case cases[] = {
      {{}, {ehci1, ehci2}, {ehci1, ehci2, lpc}, 4},
      {{true, false, false, true}, {ehci1}, {ehci1, lpc}, 4},
      {{false, true, true, false}, {ehci2}, {ehci2}, 0},
      {{false, false, false, false}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    const HardwareNeeds needs = portmute::PortmuteNeeds(c.plan);
    EXPECT_EQ(needs.functions, c.functions);
    std::vector<PciFunction> expected;
    for (const ExpectedFunction& e : needs.expected_functions) expected.push_back(e.function);
    EXPECT_EQ(expected, c.expected);
    EXPECT_EQ(needs.pm_bytes, c.pm_bytes);
    EXPECT_EQ(needs.pm_dword_register, c.pm_bytes != 0);
  }
}

// The EC host handshake as the flash utility does it: wait for IBF clear, then write.
void EcCommand(PortIo& io, uint8_t byte, uint16_t port = 0x66) {
  for (int polls = 0; (io.In8(0x66) & 0x02) && polls < 100; ++polls) {
  }
  io.Out8(port, byte);
}

// An answer waiting in EC_DATA while the frames of the next few milliseconds pass: the
// legacy emulation's SMI takes it only while the EC is in flash-update mode, and only until
// PORTMUTE has run.
TEST(Portmute, StopsTheLegacyEmulationTakingEcAnswersInFlashUpdateMode) {
  struct Case {
    const char* name;
    bool flash_mode;
    bool portmute_first;
    bool stolen;
  };
  const std::vector<Case> cases = {
      {"normal mode, identity read", false, false, false},
      {"flash-update mode, maker code read", true, false, true},
      {"flash-update mode after PORTMUTE", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Notebook nb{sim::Profile{}};
    PortIo& io = nb.Io();
    platform::TextPageVideo video(nb.Page(), nb.GetTrace());
    if (c.portmute_first) {
      ASSERT_EQ(portmute::PortmuteMain(io, nb.Mem(), video), 0);
    }
    uint8_t answer = nb.GetProfile().chip_byte;
    if (c.flash_mode) {
      EcCommand(io, 0xDC);
      EcCommand(io, 0x04);
      answer = nb.GetProfile().flash.jedec[0];
    } else {
      EcCommand(io, 0x80);
      EcCommand(io, 0xDE, 0x62);
    }
    ASSERT_EQ(nb.Ec().InFlashUpdateMode(), c.flash_mode);
    int polls = 0;
    while (!(io.In8(0x66) & 0x01) && ++polls < 100) {
    }
    ASSERT_LT(polls, 100) << "the EC did not answer";
    nb.Clock().Advance(3000);

    EXPECT_EQ(nb.LegacyUsb().BytesStolen(), c.stolen ? 1u : 0u);
    EXPECT_EQ((io.In8(0x66) & 0x01) != 0, !c.stolen);
    if (!c.stolen) {
      EXPECT_EQ(io.In8(0x62), answer);
    }
  }
}

}  // namespace
