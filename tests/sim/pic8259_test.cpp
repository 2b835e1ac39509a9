#include "sim/pic8259.h"

#include <gtest/gtest.h>

#include "sim/notebook.h"

namespace {

TEST(Pic8259, PowersOnWithTheKeyboardAndMouseLinesOpen) {
  sim::Notebook nb{sim::Profile{}};
  uint8_t master = nb.Io().In8(0x21);
  uint8_t slave = nb.Io().In8(0xA1);
  EXPECT_EQ(master & 0x02, 0);  // IRQ1
  EXPECT_EQ(master & 0x04, 0);  // IRQ2, the cascade that IRQ12 goes through
  EXPECT_EQ(slave & 0x10, 0);   // IRQ12
  EXPECT_EQ(master, sim::Pic8259::kPowerOnMasterMask);
  EXPECT_EQ(slave, sim::Pic8259::kPowerOnSlaveMask);
}

TEST(Pic8259, MaskRegistersReadBackWhatWasWrittenIndependently) {
  sim::Notebook nb{sim::Profile{}};
  nb.Io().Out8(0x21, 0x5A);
  nb.Io().Out8(0xA1, 0xC3);
  nb.Io().Out8(0x20, 0x20);  // end of interrupt: no effect on the masks
  nb.Io().Out8(0xA0, 0x0B);  // OCW3, read the in-service register
  EXPECT_EQ(nb.Io().In8(0x21), 0x5A);
  EXPECT_EQ(nb.Io().In8(0xA1), 0xC3);
  EXPECT_EQ(nb.Io().In8(0xA0), 0x00);  // nothing in service
}

TEST(Pic8259, InitialisationWordsAreNotTakenForMasks) {
  sim::Notebook nb{sim::Profile{}};
  // The BIOS's sequence for the master: ICW1 edge-triggered, cascaded, ICW4 needed; vector
  // base 0x08; the slave on IRQ2; 8086 mode. ICW1 clears the mask.
  nb.Io().Out8(0x20, 0x11);
  nb.Io().Out8(0x21, 0x08);
  nb.Io().Out8(0x21, 0x04);
  nb.Io().Out8(0x21, 0x01);
  EXPECT_EQ(nb.Io().In8(0x21), 0x00);
  nb.Io().Out8(0x21, 0xFB);
  EXPECT_EQ(nb.Io().In8(0x21), 0xFB);
  // Single mode without ICW4: only ICW2 follows.
  nb.Io().Out8(0xA0, 0x12);
  nb.Io().Out8(0xA1, 0x70);
  nb.Io().Out8(0xA1, 0xEF);
  EXPECT_EQ(nb.Io().In8(0xA1), 0xEF);
}

TEST(Pic8259, MasksSurviveSaveAndLoadAndPowerOnResetsThem) {
  sim::Notebook nb{sim::Profile{}};
  nb.Io().Out8(0x21, 0xBA);
  nb.Io().Out8(0xA1, 0x9E);
  nlohmann::json state = nb.Pic().SaveState();
  EXPECT_EQ(state, (nlohmann::json{{"master_mask", "0xba"}, {"slave_mask", "0x9e"}}));
  sim::Notebook other{sim::Profile{}};
  other.Pic().LoadState(state);
  EXPECT_EQ(other.Io().In8(0x21), 0xBA);
  EXPECT_EQ(other.Io().In8(0xA1), 0x9E);
  other.PowerOn();
  EXPECT_EQ(other.Io().In8(0x21), sim::Pic8259::kPowerOnMasterMask);
}

}  // namespace
