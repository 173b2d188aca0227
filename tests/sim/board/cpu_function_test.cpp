// The CPU configuration-register function (15:5.2 on the default board): a header and the board's
// registers where their addresses put them. The CPU register access protocol that reaches the
// same registers by socket, instance and offset is tested with the services.
#include <gtest/gtest.h>

#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "support/expected_accesses.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;
using testing_support::ExpectedAccesses;

// A register's address alone decides its function and offset. 0x80F2A040 lies 0x00F2A040 into the
// space: bus 0x0F, device 5, function 2, offset 0x040. 0x80600100 is 06:00.0 offset 0x100, so a
// second function comes into being for it.
TEST(CpuFunction, RegistersLieWhereTheirAddressesPutThem) {
  sim::Board board;
  // The first three numbers come back in the log as CPU 1/0/0x12000040, next to the configuration
  // address that was really accessed.
  board.cpuRegisters.registers.push_back({1, 0, 0x1200'0040, 0x80F2'A040, 0x1111'2222, true});
  board.cpuRegisters.registers.push_back({0, 2, 0x1200'0000, 0x8060'0100, 0x3333'4444, true});
  sim::Platform platform(board);
  EXPECT_EQ(platform.mmioRead(0x80F2'A000, 4), 0x3CF4'8086u);
  EXPECT_EQ(platform.mmioRead(0x80F2'A480, 4), 0x4C00'0000u);
  EXPECT_EQ(platform.mmioRead(0x80F2'A040, 4), 0x1111'2222u);
  EXPECT_EQ(platform.mmioRead(0x8060'0100, 4), 0x3333'4444u) << "a second function, 06:00.0";
  // Offset 0x0A is the upper half of the class dword, so this reads the class and subclass without
  // the revision and interface bytes.
  EXPECT_EQ(platform.mmioRead(0x8060'000A, 2), 0x0880u) << "a system peripheral";
  platform.mmioWrite(0x80F2'A480, 4, 0x4C03'18C6);
  const auto hardware = platform.log().hardware();
  EXPECT_TRUE(ExpectedAccesses()
                  .mmioRead(0x80F2'A000, 4, 0x3CF4'8086)
                  .reaching("0F:05.2 reg 0x000 (VENDOR_ID/DEVICE_ID)")
                  .mmioRead(0x80F2'A480, 4, 0x4C00'0000)
                  .reaching("0F:05.2 reg 0x480 (CPU 0/1/0x12004A80)")
                  .mmioRead(0x80F2'A040, 4, 0x1111'2222)
                  .reaching("0F:05.2 reg 0x040 (CPU 1/0/0x12000040)")
                  .mmioRead(0x8060'0100, 4, 0x3333'4444)
                  .reaching("06:00.0 reg 0x100 (CPU 0/2/0x12000000)")
                  .mmioRead(0x8060'000A, 2, 0x0880)
                  .mmioWrite(0x80F2'A480, 4, 0x4C03'18C6)
                  .metBy(hardware));
  platform.resetDevices();
  // The write of 0x4C0318C6 above is undone, and the board's value for the register is back.
  EXPECT_EQ(platform.bus().configRead({0x0F, 5, 2}, 0x480, 4), 0x4C00'0000u) << "power-on again";
}

TEST(CpuFunction, AFunctionThatDoesNotAnswerReadsAllOnes) {
  sim::Board board;
  // The flag sits on a register but silences its whole function: the header at offset 0 reads all
  // ones as well as the register at 0x480, and the bus reports the function as not present.
  board.cpuRegisters.registers.front().functionPresent = false;
  sim::Platform platform(board);
  EXPECT_EQ(platform.mmioRead(0x80F2'A000, 4), 0xFFFF'FFFFu);
  EXPECT_EQ(platform.mmioRead(0x80F2'A480, 4), 0xFFFF'FFFFu);
  EXPECT_FALSE(platform.bus().present({0x0F, 5, 2}));
}

} // namespace
