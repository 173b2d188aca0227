// The PCI model: configuration mechanism #1, the memory-mapped configuration space, the
// controllers' register blocks, absent hardware, reset.
#include <gtest/gtest.h>

#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;

constexpr std::uint32_t select(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                               std::uint8_t reg) {
  return 0x8000'0000u | bus << 16 | device << 11 | function << 8 | reg;
}

TEST(Pci, MechanismOneReachesEachByteLaneOfTheSelectedDword) {
  sim::Platform platform;
  platform.portWrite(0xCF8, 4, select(0, 31, 0, 0x00));
  EXPECT_EQ(platform.portRead(0xCFC, 4), 0x3A18'8086u);
  EXPECT_EQ(platform.portRead(0xCFE, 2), 0x3A18u);
  EXPECT_EQ(platform.portRead(0xCFD, 1), 0x80u);
  // A byte write lands in its lane and leaves the others.
  platform.portWrite(0xCF8, 4, select(0, 31, 0, 0x40));
  // Lane 1 of the dword at 0x40 is register byte 0x41. The low byte 0x01 was there already, so the
  // dword becomes 0x0401.
  platform.portWrite(0xCFD, 1, 0x04);
  EXPECT_EQ(platform.portRead(0xCFC, 4), 0x0000'0401u);
  EXPECT_EQ(platform.pci().addressLatch(), select(0, 31, 0, 0x40));
  EXPECT_TRUE(platform.violations().empty());
}

// One byte goes in through memory and comes out through the port, then a word goes the other way.
// Both paths must end at the same storage.
TEST(Pci, MechanismOneAndMemoryMappedConfigurationShareTheRegisters) {
  sim::Platform platform;
  platform.mmioWrite(0x800F'8044, 1, 0x85);
  platform.portWrite(0xCF8, 4, select(0, 31, 0, 0x44));
  EXPECT_EQ(platform.portRead(0xCFC, 1), 0x85u);
  platform.portWrite(0xCFC, 2, 0x1234);
  EXPECT_EQ(platform.mmioRead(0x800F'8044, 2), 0x1234u);
  EXPECT_TRUE(platform.violations().empty());
}

TEST(Pci, AbsentFunctionsReadAllOnesAndIgnoreWrites) {
  sim::Board board;
  // Function 0 of the same controller stays, so the empty answer belongs to function 1 alone.
  board.bridges[1].nic[1].present = false;
  const std::uint8_t bus = board.bridges[1].secondaryBus;
  sim::Platform platform(board);
  platform.portWrite(0xCF8, 4, select(bus, 0, 1, 0x04));
  EXPECT_EQ(platform.portRead(0xCFC, 1), 0xFFu);
  // The write has nowhere to go. Reading the whole dword afterwards shows that no lane kept it.
  platform.portWrite(0xCFC, 1, 0x07);
  EXPECT_EQ(platform.portRead(0xCFC, 4), 0xFFFF'FFFFu);
  EXPECT_EQ(platform.mmioRead(0x8F00'0000, 4), 0xFFFF'FFFFu) << "bus 0xF0: nothing there";
  EXPECT_FALSE(platform.pci().present({bus, 0, 1}));
  EXPECT_TRUE(platform.violations().empty()) << "an empty slot is normal, not a fault";
}

TEST(Pci, MisusedPortsAndUnalignedAccessesAreViolations) {
  testing_support::ExpectViolations violationsAreTheSubject;
  // One platform serves all the accesses, so the violations add up. Six accesses are made and five
  // are reported.
  sim::Platform platform;
  platform.portRead(0xCFC, 4); // the latch is 0: enable bit clear
  // The one proper access of the six: it sets the enable bit and adds nothing to the count.
  platform.portWrite(0xCF8, 4, select(0, 31, 0, 0));
  platform.portWrite(0xCF8, 1, 0x80); // the address register is dword-only
  platform.portRead(0xCFE, 4);        // runs past the data dword
  platform.mmioRead(0x800F'8041, 2);  // configuration space takes aligned accesses
  platform.mmioRead(0x800F'8040, 8);
  EXPECT_EQ(platform.violations().size(), 5u);
}

TEST(Pci, BridgesReportTheirBusesAndControllersDecodeOnlyWithMemorySpaceOn) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Board board;
  // The controller's bus is taken from the bridge that it sits behind, so the functions of this
  // one are now found at 05:00.x.
  board.bridges[1].secondaryBus = 5;
  board.bridges[1].subordinateBus = 7;
  board.bridges[1].nic[0].bar0 = 0xF7C0'000C;
  board.bridges[1].nic[0].mac = {1, 2, 3, 4, 5, 6};
  sim::Platform platform(board);
  // Primary bus 0, secondary 5, subordinate 7: each in its own byte.
  EXPECT_EQ(platform.mmioRead(0x8001'A018, 4), 0x0007'0500u);
  // The default board's bridges have buses behind their controllers' bus, so that reading the
  // subordinate byte instead of the secondary one finds no controller.
  for (const auto& bridge : sim::Board{}.bridges) {
    // The two numbers must differ, or the check on the next line would look at the controller's
    // own bus and find it present.
    EXPECT_GT(bridge.subordinateBus, bridge.secondaryBus);
    EXPECT_FALSE(sim::Platform{}.pci().present({bridge.subordinateBus, 0, 0}));
  }
  EXPECT_EQ(platform.pci().configRead({5, 0, 0}, 0x10, 4), 0xF7C0'000Cu);

  // The address is inside BAR0's window, but the Command register is still 0, so the read counts
  // as a violation.
  platform.mmioRead(0xF7C0'5400, 1);
  EXPECT_EQ(platform.violations().size(), 1u) << "memory decoding is off at power-on";
  // Bit 1 of the Command register is memory space. After it is set the MAC reads out from the low
  // end, bytes 1 to 4 as 0x04030201.
  platform.pci().configWrite({5, 0, 0}, 0x04, 1, 0x02);
  EXPECT_EQ(platform.mmioRead(0xF7C0'5400, 4), 0x0403'0201u);
  EXPECT_EQ(platform.mmioRead(0xF7C0'5404, 2), 0x0605u);
  EXPECT_EQ(platform.violations().size(), 1u);

  // The list holds windows of other controllers too, so a single match on base and size is enough,
  // wherever it stands.
  bool listed = false;
  for (const auto& window : platform.mmioWindows())
    listed |= window.base == 0xF7C0'0000 && window.size == sim::kNicRegisterBlockSize;
  EXPECT_TRUE(listed) << "the emulator maps the windows it is told about";
}

TEST(Pci, ResetRestoresPowerOnState) {
  sim::Board board;
  board.chipset.controlRegister = 0x05;
  sim::Platform platform(board);
  platform.mmioWrite(0x800F'8044, 1, 0x85);
  platform.pci().configWrite({2, 0, 0}, 0x04, 2, 0x0007);
  platform.portWrite(0xCF8, 4, select(0, 3, 0, 0x18));
  // Resets the PCI model directly, not through the platform. The checks cover the three kinds of
  // state it holds: a chipset register, a controller's Command register and the address latch.
  platform.pci().reset();
  EXPECT_EQ(platform.mmioRead(0x800F'8044, 1), 0x05u);
  EXPECT_EQ(platform.pci().configRead({2, 0, 0}, 0x04, 2), 0u);
  EXPECT_EQ(platform.pci().addressLatch(), 0u);
}

TEST(Pci, BoardWithTwoDevicesAtOneAddressIsRefused) {
  sim::Board board;
  // With both bridges leading to one bus, function 0 of each controller would answer at the same
  // address. The platform's constructor throws, so no half-built board is ever used.
  board.bridges[1].secondaryBus = board.bridges[0].secondaryBus;
  EXPECT_THROW(sim::Platform{board}, std::invalid_argument);
}

} // namespace
