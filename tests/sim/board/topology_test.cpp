// The board's topology is data, checked as the platform is built: two devices at one place, or a
// BAR's window over anything the address decoder serves first or over another window, is bad
// input with the reason.
#include <gtest/gtest.h>

#include <functional>

#include "sim/platform/platform.h"

namespace {

// Each device is moved, then looked for at its new place and missed at the old one, so a position
// fixed in the code would be caught.
TEST(Topology, TheDefaultBoardPlacesEachDeviceWhereItsDescriptionSays) {
  sim::Board board;
  board.chipset.function = {0, 30, 1};
  board.bridges[0].device = 7;
  board.gpio.port = 0x600;
  sim::Platform platform(board);
  EXPECT_TRUE(platform.bus().present({0, 30, 1}));
  EXPECT_FALSE(platform.bus().present({0, 31, 0}));
  EXPECT_TRUE(platform.bus().present({0, 7, 0}));
  EXPECT_FALSE(platform.bus().present({0, 3, 0}));
  // The controller's bus comes from the bridge's secondary bus number and not from the bridge's
  // own position, so moving the bridge to device 7 leaves the controller at bus 2.
  EXPECT_TRUE(platform.bus().present({2, 0, 1})) << "its controller still behind it";
  // The level is 8 bytes into the block, so it moves with the base to 0x608.
  EXPECT_EQ(platform.portRead(0x608, 4), 0x8000u);
}

// A few reasons worked out: 0x80200480 is 02:00.0 offset 0x480, where a controller already sits;
// 0x80F2A03C is offset 0x3C, below the end of the header at 0x40; 12 GPIO ports from 0xCF0 end at
// 0xCFB, past 0xCF8; and 12 from 0xFFFC go beyond 0xFFFF.
TEST(Topology, BadBoardsAreRefusedWithTheReason) {
  const struct {
    const char* name;
    // Changes one thing on an otherwise default board, so the reason in the message can only come
    // from that change.
    std::function<void(sim::Board&)> change;
    const char* reason;
  } cases[] = {
      {"a BAR over SMRAM", [](sim::Board& b) { b.bridges[0].nic[0].bar0 = 0x7F00'000C; },
       "overlaps SMRAM"},
      {"a BAR over boot-services memory",
       [](sim::Board& b) { b.bridges[0].nic[0].bar0 = 0x1000'000C; },
       "overlaps boot-services memory"},
      {"a BAR over PEI memory", [](sim::Board& b) { b.bridges[0].nic[0].bar0 = 0x0010'000C; },
       "overlaps PEI memory"},
      {"a BAR over ACPI NVS", [](sim::Board& b) { b.bridges[1].nic[1].bar0 = 0x7E00'000C; },
       "overlaps ACPI NVS memory"},
      {"a BAR over the configuration space",
       [](sim::Board& b) { b.bridges[0].nic[0].bar0 = 0x8000'000C; },
       "overlaps the PCI Express configuration space"},
      {"a BAR over flash", [](sim::Board& b) { b.bridges[0].nic[0].bar0 = 0xFF00'000C; },
       "overlaps flash"},
      {"a BAR over another", [](sim::Board& b) { b.bridges[0].nic[0].bar0 = 0xF7E1'000C; },
       "network controller 02:00.1 registers at 0xF7E20000 overlaps network controller 02:00.0 "
       "registers at 0xF7E10000"},
      {"two bridges at one function", [](sim::Board& b) { b.bridges[1].function = 0; },
       "two devices at PCI 00:03.0"},
      {"two bridges onto one bus",
       [](sim::Board& b) { b.bridges[1].secondaryBus = b.bridges[0].secondaryBus; },
       "two devices at PCI 02:00.0"},
      {"the chipset on a bridge",
       [](sim::Board& b) {
         // 00:03.2 is where the default board has its second bridge.
         b.chipset.function = {0, 3, 2};
       },
       "two devices at PCI 00:03.2"},
      {"a CPU register on a controller",
       [](sim::Board& b) { b.cpuRegisters.registers[0].address = 0x8020'0480; },
       "two devices at PCI 02:00.0"},
      {"a CPU register in the header",
       [](sim::Board& b) { b.cpuRegisters.registers[0].address = 0x80F2'A03C; },
       "CPU register address 0x80F2A03C lies in the function's configuration header"},
      {"a CPU register off a dword",
       [](sim::Board& b) { b.cpuRegisters.registers[0].address = 0x80F2'A482; },
       "CPU register address 0x80F2A482 is no dword of the configuration space"},
      {"a CPU register outside the configuration space",
       [](sim::Board& b) { b.cpuRegisters.registers[0].address = 0x7000'0000; },
       "is no dword of the configuration space"},
      {"two CPU registers at one address",
       [](sim::Board& b) { b.cpuRegisters.registers.push_back(b.cpuRegisters.registers[0]); },
       "two CPU registers at 0x80F2A480"},
      {"the GPIO block over the configuration ports", [](sim::Board& b) { b.gpio.port = 0xCF0; },
       "GPIO at ports 0xCF0-0xCFB overlaps PCI configuration at 0xCF8-0xCFF"},
      {"the GPIO block past the I/O space", [](sim::Board& b) { b.gpio.port = 0xFFFC; },
       "runs past the I/O space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new board for each case, since the changes would otherwise pile up and an earlier one
    // could be reported first.
    sim::Board board;
    c.change(board);
    try {
      sim::Platform platform(board);
      // Reached only when the constructor does not throw. An exception of another type passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << "the board was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      // Searching backwards from position 0 can match only at the very start, so this demands the
      // prefix, not just its presence somewhere in the text.
      EXPECT_EQ(std::string(error.what()).rfind("board: ", 0), 0u) << error.what();
    }
  }
}

} // namespace
