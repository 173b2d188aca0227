// A PCI-to-PCI bridge on bus 0: its bus-number register names the buses behind it, and the
// controller functions the topology places behind it answer on its secondary bus.
#include <gtest/gtest.h>

#include "sim/platform/platform.h"
#include "support/violations.h"

namespace {

TEST(Bridge, ReportsItsBusesAndHasItsControllerBehindIt) {
  sim::Board board;
  board.bridges[1].secondaryBus = 5;
  board.bridges[1].subordinateBus = 7;
  sim::Platform platform(board);
  // Primary bus 0, secondary 5, subordinate 7: each in its own byte.
  EXPECT_EQ(platform.mmioRead(0x8001'A018, 4), 0x0007'0500u);
  EXPECT_EQ(platform.mmioRead(0x8001'A00E, 1), 0x81u) << "a type 1 header, multi-function";
  EXPECT_EQ(platform.mmioRead(0x8001'A00A, 2), 0x0604u) << "a PCI-to-PCI bridge";
  EXPECT_TRUE(platform.bus().present({5, 0, 0}));
  EXPECT_TRUE(platform.bus().present({5, 0, 1}));
  EXPECT_FALSE(platform.bus().present({4, 0, 0})) << "nothing where the default board had it";
  // The default board's bridges have buses behind their controllers' bus, so that reading the
  // subordinate byte instead of the secondary one finds no controller.
  for (const auto& bridge : sim::Board{}.bridges) {
    EXPECT_GT(bridge.subordinateBus, bridge.secondaryBus);
    EXPECT_FALSE(sim::Platform{}.bus().present({bridge.subordinateBus, 0, 0}));
  }
}

TEST(Bridge, ASubordinateBelowTheSecondaryReadsAsTheSecondary) {
  sim::Board board;
  board.bridges[0].subordinateBus = 0;
  sim::Platform platform(board);
  EXPECT_EQ(platform.bus().configRead({0, 3, 0}, 0x18, 4), 0x0002'0200u);
}

TEST(Bridge, AbsentOrUnconfiguredBridgesHideTheirControllers) {
  sim::Board board;
  board.bridges[0].present = false;
  board.bridges[1].secondaryBus = 0; // never configured: no bus behind it
  sim::Platform platform(board);
  EXPECT_EQ(platform.mmioRead(0x8001'8000, 4), 0xFFFF'FFFFu) << "an empty slot reads all ones";
  platform.mmioWrite(0x8001'8004, 2, 0x0007);
  EXPECT_FALSE(platform.bus().present({2, 0, 0}));
  EXPECT_EQ(platform.bus().configRead({0, 3, 2}, 0x18, 4), 0x0005'0000u) << "secondary bus 0";
  EXPECT_FALSE(platform.bus().present({4, 0, 0}));
}

} // namespace
