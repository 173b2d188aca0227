// The bus as a whole: it decodes every port and address to the device the topology put there,
// reports what nothing decodes, lets empty slots read all ones, and resets every device to the
// board's power-on state.
#include <gtest/gtest.h>

#include "sim/board/config_ports.h"
#include "sim/board/gpio.h"
#include "sim/platform/platform.h"
#include "support/violations.h"

namespace {

using sim::pci::configAddress;

// Each case is one access that no device takes. The check is threefold: the value is all ones in
// the access's width, one violation carries the message, and the hardware log still holds the
// access.
TEST(Bus, AddressesThatNothingDecodesAreViolations) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const struct {
    const char* name;
    bool port;
    std::uint64_t address;
    unsigned width;
    const char* message;
  } cases[] = {
      {"a port of no device", true, 0x80, 1, "8-bit read of unmodelled I/O port 0x0080"},
      {"memory of no device", false, 0xF000'0000, 4,
       "32-bit read of unmodelled device address 0xF0000000"},
      {"eight bytes of configuration space", false, 0x800F'8040, 8,
       "64-bit read of configuration space at 0x800F8040: not a naturally aligned access of up to "
       "32 bits"},
      {"an unaligned word of configuration space", false, 0x800F'8041, 2,
       "not a naturally aligned access"},
      {"unaligned, where no function answers", false, 0x8F00'0001, 2,
       "not a naturally aligned access"},
  };
  // A new platform for each case keeps the counts of one below true, whatever an earlier case
  // reported or logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Platform platform;
    const std::uint64_t value =
        c.port ? platform.portRead(static_cast<std::uint16_t>(c.address), c.width)
               : platform.mmioRead(c.address, c.width);
    // A 16-bit read must give (1 << 16) - 1 = 0xFFFF. Eight bytes are handled apart because
    // shifting a 64-bit value by 64 is undefined in C++.
    EXPECT_EQ(value, c.width == 8 ? ~0ull : (1ull << (8 * c.width)) - 1);
    ASSERT_EQ(platform.violations().size(), 1u);
    EXPECT_NE(platform.violations()[0].find(c.message), std::string::npos)
        << platform.violations()[0];
    EXPECT_EQ(platform.log().hardware().size(), 1u) << "logged all the same";
  }
}

TEST(Bus, AbsentFunctionsReadAllOnesAndIgnoreWrites) {
  sim::Board board;
  // Only function 1 of the controller behind bridge 1 is taken away, so the bus is still in use
  // and absence is decided for each function.
  board.bridges[1].nic[1].present = false;
  const std::uint8_t bus = board.bridges[1].secondaryBus;
  sim::Platform platform(board);
  platform.portWrite(0xCF8, 4, configAddress({bus, 0, 1}, 0x04));
  EXPECT_EQ(platform.portRead(0xCFC, 1), 0xFFu);
  // The write must vanish: the dword read that follows is all ones in every lane, with no trace of
  // 0x07.
  platform.portWrite(0xCFC, 1, 0x07);
  EXPECT_EQ(platform.portRead(0xCFC, 4), 0xFFFF'FFFFu);
  // The offset into the memory-mapped space gives the bus in bits 27-20: 0x0F000000 >> 20 = 0xF0.
  EXPECT_EQ(platform.mmioRead(0x8F00'0000, 4), 0xFFFF'FFFFu) << "bus 0xF0: nothing there";
  EXPECT_FALSE(platform.bus().present({bus, 0, 1}));
  EXPECT_EQ(platform.log().hardware().back().target, "F0:00.0 reg 0x000") << "a place, no register";
  EXPECT_TRUE(platform.violations().empty()) << "an empty slot is normal, not a fault";
}

// What S3 suspend does: every device of the topology back to its power-on state.
TEST(Bus, ResetReturnsEveryDeviceToThePowerOnState) {
  // The board gets values of its own here, so the checks after the reset show a return to this
  // board's description.
  sim::Board board;
  board.chipset.controlRegister = 0x05;
  board.gpio.enable1 = 0x44;
  sim::Platform platform(board);
  const sim::PciAddress nic{2, 0, 0}, bridge{0, 3, 0}, cpu{0x0F, 5, 2};
  // From here to the reset each write moves one piece of state off its power-on value. Without
  // that the later checks would pass even if the reset did nothing.
  platform.portWrite(0x534, 4, 0x1234);
  platform.mmioWrite(0x800F'8044, 1, 0x85);
  platform.bus().configWrite(bridge, 0x1B, 1, 0x40);
  platform.bus().configWrite(nic, 0x04, 2, 0x0007);
  platform.bus().configWrite(nic, 0x10, 4, 0xE000'0000);
  platform.bus().configWrite(cpu, 0x480, 4, 0x1);
  platform.portWrite(0xCF8, 4, configAddress(bridge, 0x18));

  platform.resetDevices();
  EXPECT_EQ(platform.bus().portDevice<sim::GpioDevice>().reg(1), 0x44u);
  EXPECT_EQ(platform.bus().configRead({0, 31, 0}, 0x44, 1), 0x05u);
  // Byte by byte from the low end: primary bus 0, secondary 2, subordinate 3, and 0 again in the
  // top byte, where 0x40 was written through offset 0x1B.
  EXPECT_EQ(platform.bus().configRead(bridge, 0x18, 4), 0x0003'0200u);
  EXPECT_EQ(platform.bus().configRead(nic, 0x04, 2), 0u);
  EXPECT_EQ(platform.bus().configRead(nic, 0x10, 4), 0xF7E0'000Cu);
  EXPECT_EQ(platform.bus().configRead(cpu, 0x480, 4), 0x4C00'0000u);
  EXPECT_EQ(platform.bus().portDevice<sim::ConfigPorts>().addressLatch(), 0u);
}

TEST(Bus, TheModelsOwnAccessToARegisterNoFunctionHasIsAFaultOfTheModel) {
  sim::Platform platform;
  EXPECT_FALSE(platform.bus().decodes({0, 31, 0}, 0x48, 4));
  EXPECT_TRUE(platform.bus().decodes({0, 31, 0}, 0x44, 1));
  // This function is present but has no register at 0x48. A direct call to the bus throws, where
  // the same read through the CPU's address returns all ones and records a violation.
  EXPECT_THROW(platform.bus().configRead({0, 31, 0}, 0x48, 4), std::out_of_range);
  // Absence is settled before the register lookup, so the same offset on an empty bus gives all
  // ones and does not throw.
  EXPECT_EQ(platform.bus().configRead({0x30, 0, 0}, 0x48, 4), 0xFFFF'FFFFu) << "absent: all ones";
}

} // namespace
