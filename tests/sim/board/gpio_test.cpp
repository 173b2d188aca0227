// The GPIO block behind ports 0x530-0x53B: three dword registers with the board's power-on values,
// the level an input, dword accesses only, nothing beyond the block.
#include <gtest/gtest.h>

#include "sim/board/gpio.h"
#include "sim/platform/platform.h"
#include "support/expected_accesses.h"
#include "support/violations.h"

namespace {

using testing_support::ExpectedAccesses;

// The three board values are enable0, enable1 and level, at ports 0x530, 0x534 and 0x538. They
// differ from one another, so a mix-up of the order would show.
TEST(Gpio, RegistersStartFromTheBoardAndTheLevelIgnoresWrites) {
  sim::Board board;
  board.gpio = {0x11, 0x22, 0x0000'8000};
  sim::Platform platform(board);
  EXPECT_EQ(platform.portRead(0x530, 4), 0x11u);
  platform.portWrite(0x534, 4, 0xA5A5'0000);
  // Zero would clear the 0x8000 if the level took writes. The write still appears in the log as
  // one that reached the register.
  platform.portWrite(0x538, 4, 0);
  EXPECT_EQ(platform.portRead(0x534, 4), 0xA5A5'0000u);
  EXPECT_EQ(platform.portRead(0x538, 4), 0x8000u) << "an input: writes leave it";
  EXPECT_TRUE(ExpectedAccesses()
                  .portRead(0x530, 4, 0x11)
                  .reaching("GPIO enable0")
                  .portWrite(0x534, 4, 0xA5A5'0000)
                  .reaching("GPIO enable1")
                  .portWrite(0x538, 4, 0)
                  .reaching("GPIO level")
                  .portRead(0x534, 4, 0xA5A5'0000)
                  .reaching("GPIO enable1")
                  .portRead(0x538, 4, 0x8000)
                  .reaching("GPIO level")
                  .metBy(platform.log().hardware()));
  // Registers are numbered by dword: (0x534 - 0x530) / 4 = 1. The device holds the same value that
  // the port read returned.
  EXPECT_EQ(platform.bus().portDevice<sim::GpioDevice>().reg(1), 0xA5A5'0000u);
}

// The ranges decide the message. Two bytes at 0x536 stay inside enable1 but are too narrow; four
// at 0x532 end at 0x535, in the next register; four at 0x53A end at 0x53D, beyond the last port
// 0x53B. Port 0x53C is outside the block, so there the bus reports it and not the GPIO device.
TEST(Gpio, OtherWidthsAndPortsAreViolations) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const struct {
    const char* name;
    std::uint16_t port;
    unsigned width;
    bool write;
    const char* message;
  } cases[] = {
      {"a byte of a register", 0x530, 1, false,
       "8-bit read of port 0x530 (GPIO): enable0 takes 32-bit accesses"},
      {"a word write", 0x536, 2, true,
       "16-bit write of 0x0 to port 0x536 (GPIO): enable1 takes 32-bit accesses"},
      {"a dword across two registers", 0x532, 4, false, "crosses from enable0 into enable1"},
      {"a dword past the block", 0x53A, 4, false, "runs past the registers"},
      {"the port after the block", 0x53C, 4, false, "32-bit read of unmodelled I/O port 0x053C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Platform platform;
    // A write returns nothing to compare, so that case rests on the violation and on the register
    // check at the end.
    if (c.write)
      platform.portWrite(c.port, c.width, 0);
    else
      EXPECT_EQ(platform.portRead(c.port, c.width),
                c.width == 4 ? 0xFFFF'FFFFu : (1u << (8 * c.width)) - 1);
    ASSERT_EQ(platform.violations().size(), 1u);
    EXPECT_NE(platform.violations()[0].find(c.message), std::string::npos)
        << platform.violations()[0];
    // The default board's enable0 is 1. This read comes after the violation count, so it cannot
    // disturb it.
    EXPECT_EQ(platform.portRead(0x530, 4), 1u) << "the registers are as they were";
  }
}

} // namespace
