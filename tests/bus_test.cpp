/*
 * Checks what the simulated notebook's bus answers where no device responds, and how its PCI
 * address port latches.
 */
#include <gtest/gtest.h>

#include "sim/notebook.h"

namespace {

TEST(Bus, UnclaimedPortsReadAllOnesAndEveryAccessCostsAMicrosecond) {
  sim::Notebook notebook{sim::Profile{}};
  uint64_t start = notebook.Clock().NowUs();
  EXPECT_EQ(notebook.Io().In8(0x0300), 0xFF);
  EXPECT_EQ(notebook.Io().In16(0x0300), 0xFFFF);
  EXPECT_EQ(notebook.Io().In32(0x0300), 0xFFFFFFFFu);
  EXPECT_EQ(notebook.Mem().Read8(0xFEB00000u), 0xFF);
  // Three port reads and one memory read: the width does not change the cost.
  EXPECT_EQ(notebook.Clock().NowUs() - start, 4u);
}

TEST(PciHost, AbsentFunctionReadsAllOnesAndAddressLatchesOnlyDwords) {
  sim::Notebook notebook{sim::Profile{}};
  PortIo& io = notebook.Io();
  io.Out32(0xCF8, 0x80070000u);  // bus 7: nothing there
  EXPECT_EQ(io.In32(0xCF8), 0x80070000u);
  EXPECT_EQ(io.In32(0xCFC), 0xFFFFFFFFu);
  // A byte write must leave the latched address alone.
  io.Out8(0xCF8, 0x00);
  EXPECT_EQ(io.In32(0xCF8), 0x80070000u);
}

}  // namespace
