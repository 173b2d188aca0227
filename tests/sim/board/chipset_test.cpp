// The chipset's LPC bridge 0:31.0: a fixed header identity, the two registers the DXE driver sets
// up with the board's power-on values, nothing else of its device-specific space.
#include <gtest/gtest.h>

#include "sim/platform/platform.h"
#include "support/expected_accesses.h"
#include "support/violations.h"

namespace {

using testing_support::ExpectedAccesses;

TEST(Chipset, HeaderIdentityIsFixedAndItsRegistersStartFromTheBoard) {
  sim::Board board;
  board.chipset.baseRegister = 0x0401;
  board.chipset.controlRegister = 0x05;
  sim::Platform platform(board);
  // Identification, class and header type do not change whatever is written.
  platform.mmioWrite(0x800F'8000, 4, 0);
  platform.mmioWrite(0x800F'8008, 4, 0);
  platform.mmioWrite(0x800F'800C, 4, 0);
  EXPECT_EQ(platform.mmioRead(0x800F'8000, 4), 0x3A18'8086u);
  EXPECT_EQ(platform.mmioRead(0x800F'8008, 4), 0x0601'0000u) << "an ISA bridge";
  EXPECT_EQ(platform.mmioRead(0x800F'800E, 1), 0x80u) << "a multi-function device";
  EXPECT_EQ(platform.mmioRead(0x800F'8040, 2), 0x0401u);
  EXPECT_EQ(platform.mmioRead(0x800F'8044, 1), 0x05u);
  platform.mmioWrite(0x800F'8044, 1, 0x85);
  EXPECT_EQ(platform.mmioRead(0x800F'8044, 1), 0x85u);
  const auto hardware = platform.log().hardware();
  EXPECT_TRUE(ExpectedAccesses()
                  .mmioWrite(0x800F'8044, 1, 0x85)
                  .reaching("00:1F.0 reg 0x044 (ACPI_CNTL)")
                  .mmioRead(0x800F'8044, 1, 0x85)
                  .reaching("00:1F.0 reg 0x044 (ACPI_CNTL)")
                  .metBy({hardware.end() - 2, hardware.end()}));
  platform.resetDevices();
  EXPECT_EQ(platform.mmioRead(0x800F'8044, 1), 0x05u) << "power-on state again";
}

TEST(Chipset, RegistersItDoesNotHaveAreViolations) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  EXPECT_EQ(platform.mmioRead(0x800F'8048, 4), 0xFFFF'FFFFu);
  platform.mmioWrite(0x800F'8042, 2, 0x1234); // the word after the ACPI base
  ASSERT_EQ(platform.violations().size(), 2u);
  EXPECT_NE(
      platform.violations()[0].find("32-bit read of 00:1F.0 reg 0x048: no register at offset 0x48"),
      std::string::npos)
      << platform.violations()[0];
  EXPECT_NE(platform.violations()[1].find("16-bit write of 0x1234 to 00:1F.0 reg 0x042"),
            std::string::npos)
      << platform.violations()[1];
}

} // namespace
