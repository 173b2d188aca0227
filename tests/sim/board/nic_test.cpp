// A network controller function: BAR0 places its register block, which answers only while the
// Command register's memory space bit is set; RAL0/RAH0 hold the MAC; a BAR write moves the
// window (the machines are told) and a reset puts it back.
#include <gtest/gtest.h>

#include "sim/platform/platform.h"
#include "support/expected_accesses.h"
#include "support/violations.h"

namespace {

using testing_support::ExpectedAccesses;

constexpr sim::PciAddress kNic{4, 0, 0}; // bridge 1's controller, function 0
// The block's base without the low bits of the register: BAR0 itself reads 0xF7C0000C, and the 0xC
// is not part of the address.
constexpr std::uint64_t kBlock = 0xF7C0'0000;

// Looks the window up in the platform's list without touching the device, so it adds no log entry
// or violation. Base and size must both match; a window of another size at the right base does not
// count.
bool windowAt(const sim::Platform& platform, std::uint64_t base) {
  for (const auto& window : platform.mmioWindows())
    if (window.base == base && window.size == sim::kNicRegisterBlockSize)
      return true;
  return false;
}

TEST(Nic, TheBlockAnswersWithTheMacOnlyWhileMemorySpaceIsOn) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Board board;
  // The bytes go in from the low end: RAL0 holds 1, 2, 3, 4 as 0x04030201, and the low word of
  // RAH0 holds 5, 6 as 0x0605. The top byte of RAH0 is 0x80, whatever the MAC.
  board.bridges[1].nic[0].mac = {1, 2, 3, 4, 5, 6};
  sim::Platform platform(board);
  EXPECT_EQ(platform.bus().configRead(kNic, 0x10, 4), 0xF7C0'000Cu);
  // The Command register starts with memory space off, so the window is claimed but the read gives
  // all ones and a violation.
  EXPECT_EQ(platform.mmioRead(kBlock + 0x5400, 1), 0xFFu);
  ASSERT_EQ(platform.violations().size(), 1u);
  EXPECT_NE(platform.violations()[0].find("memory decoding is off"), std::string::npos)
      << platform.violations()[0];
  platform.bus().configWrite(kNic, 0x04, 1, 0x02);
  EXPECT_EQ(platform.mmioRead(kBlock + 0x5400, 4), 0x0403'0201u);
  EXPECT_EQ(platform.mmioRead(kBlock + 0x5404, 2), 0x0605u);
  EXPECT_EQ(platform.mmioRead(kBlock + 0x5407, 1), 0x80u) << "the address valid bit";
  // Still the single violation from before the bit was set: the three reads since then were all
  // answered.
  EXPECT_EQ(platform.violations().size(), 1u);
  const auto hardware = platform.log().hardware();
  EXPECT_TRUE(ExpectedAccesses()
                  .mmioRead(kBlock + 0x5400, 1, 0xFF)
                  .reaching("04:00.0 BAR0+0x5400 (RAL0)")
                  .mmioRead(kBlock + 0x5400, 4, 0x0403'0201)
                  .reaching("04:00.0 BAR0+0x5400 (RAL0)")
                  .mmioRead(kBlock + 0x5404, 2, 0x0605)
                  .reaching("04:00.0 BAR0+0x5404 (RAH0)")
                  .mmioRead(kBlock + 0x5407, 1, 0x80)
                  .reaching("04:00.0 BAR0+0x5407 (RAH0)")
                  .metBy(hardware));
}

// The block keeps its registers apart. Four bytes at 0x5402 end at 0x5405, while RAL0 ends at
// 0x5403, so the access is refused instead of being put together from both.
TEST(Nic, UnmodelledOffsetsOfTheBlockAreViolations) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const struct {
    std::uint64_t offset;
    unsigned width;
    const char* message;
  } cases[] = {
      {0x0000, 4, "32-bit read of 04:00.0 BAR0+0x0: no register at offset 0x0"},
      {0x5408, 1, "no register at offset 0x5408"},
      {0x5402, 4, "crosses from RAL0 into RAH0"},
      {0x5400, 8, "RAL0 takes 8, 16 or 32-bit accesses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    sim::Platform platform;
    // Memory space has to be on first; otherwise each case would report that decoding is off and
    // never get as far as the offset.
    platform.bus().configWrite(kNic, 0x04, 1, 0x02);
    platform.mmioRead(kBlock + c.offset, c.width);
    ASSERT_EQ(platform.violations().size(), 1u);
    EXPECT_NE(platform.violations()[0].find(c.message), std::string::npos)
        << platform.violations()[0];
  }
}

TEST(Nic, ABarWriteMovesTheWindowAndResetPutsItBack) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  unsigned told = 0;
  // Counts the notifications, so the test can tell a change that moves a window from one that does
  // not.
  platform.onWindowsMoved([&] { return ++told, true; });
  EXPECT_TRUE(windowAt(platform, kBlock));
  // Through the CPU, as an OS would: mechanism #1, then the memory space bit.
  platform.portWrite(0xCF8, 4, sim::pci::configAddress(kNic, 0x10));
  // The low bits written as 0 read back as 0xC: only the address part of the BAR takes the write.
  platform.portWrite(0xCFC, 4, 0xE000'0000);
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(platform.bus().configRead(kNic, 0x10, 4), 0xE000'000Cu)
      << "the type bits are the hardware's";
  platform.bus().configWrite(kNic, 0x04, 1, 0x02);
  EXPECT_EQ(told, 1u) << "the Command register moves no window";
  EXPECT_TRUE(windowAt(platform, 0xE000'0000));
  EXPECT_FALSE(windowAt(platform, kBlock));
  // The first MAC byte of the default board answers at the new base, and without a violation.
  EXPECT_EQ(platform.mmioRead(0xE000'5400, 1), 0x00u);
  EXPECT_TRUE(platform.violations().empty());
  // The old base belongs to no device any more, so the message is the bus's own and not the one
  // about decoding being off.
  platform.mmioRead(kBlock + 0x5400, 1);
  ASSERT_EQ(platform.violations().size(), 1u) << "nothing answers where it was";
  EXPECT_NE(platform.violations()[0].find("unmodelled device address 0xF7C05400"),
            std::string::npos);

  // The upper half of the 64-bit BAR moves it too.
  platform.bus().configWrite(kNic, 0x14, 4, 0x1);
  EXPECT_EQ(told, 2u);
  EXPECT_TRUE(windowAt(platform, 0x1'E000'0000));

  platform.resetDevices();
  // Both halves of the BAR go back, yet the callback runs only once for the whole reset.
  EXPECT_EQ(told, 3u);
  EXPECT_TRUE(windowAt(platform, kBlock));
  EXPECT_EQ(platform.bus().configRead(kNic, 0x04, 2), 0u) << "decoding off again";
}

} // namespace
