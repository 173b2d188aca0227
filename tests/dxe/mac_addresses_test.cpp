// Slot 4: the MAC addresses behind the two bridges, compared access by access with the platform's
// log, on both runners.
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "dxe_fixture.h"

namespace {

using sim::Access;
namespace status = sim::status;

// Checks which PCI and memory accesses the MAC address service makes, in order, and where the
// addresses it finds end up. Each case changes a sim::Board, startAndRun takes a copy of it, and
// the same board then yields both the expected accesses and the expected bytes, so the change has
// to come before the start. The service reads a bridge's bus-number register and, if there is a
// usable secondary bus, visits functions 0 and 1 of device 0 on it before going on to the next
// bridge.
class DxeMacAddresses : public dxe_testing::DxeDriver {};

using Mac = std::array<std::uint8_t, 6>;

using testing_support::ExpectedAccesses;

constexpr sim::PciAddress kBridge0{0, 3, 0}, kBridge1{0, 3, 2};

// One controller function read out: Command saved and opened, BAR0, six bytes, Command back.
ExpectedAccesses& controller(ExpectedAccesses& e, std::uint8_t bus, std::uint8_t function,
                             const sim::NicFunctionBoard& nic) {
  const sim::PciAddress address{bus, 0, function};
  const auto command = static_cast<std::uint8_t>(nic.command);
  e.configRead(address, 0x04, 1, command).configWrite(address, 0x04, 1, 0x07);
  e.configRead(address, 0x10, 4, nic.bar0);
  for (unsigned i = 0; i < 6; ++i)
    e.mmioRead((nic.bar0 & ~0xFu) + 0x5400 + i, 1, nic.mac[i]);
  return e.configWrite(address, 0x04, 1, command);
}

// Bus-number register of a bridge: primary 0, then its secondary and subordinate bus.
std::uint32_t busNumbers(const sim::BridgeBoard& bridge) {
  // Taking the larger bus as subordinate keeps the range valid on a board that raises only
  // secondaryBus. With both at 5 the register reads 0x00050500.
  return std::max(bridge.subordinateBus, bridge.secondaryBus) << 16 | bridge.secondaryBus << 8;
}

struct MacCase {
  const char* name;
  std::function<void(sim::Board&)> configure;
  std::function<ExpectedAccesses(const sim::Board&)> expected;
  // Which destinations receive a MAC: PrimaryRecord bytes 4-9, MacAddress[0], [1], [2].
  std::array<bool, 4> filled;
};

TEST_P(DxeMacAddresses, ReadsEachControllerFunctionBehindEachBridge) {
  const MacCase cases[] = {
      {"default board",
       [](sim::Board&) {},
       [](const sim::Board& b) {
         ExpectedAccesses e;
         const auto& [first, second] = b.bridges;
         controller(e.configRead(kBridge0, 0x18, 4, busNumbers(first)), first.secondaryBus, 0, first.nic[0]);
         controller(e, first.secondaryBus, 1, first.nic[1]);
         controller(e.configRead(kBridge1, 0x18, 4, busNumbers(second)), second.secondaryBus, 0, second.nic[0]);
         return controller(e, second.secondaryBus, 1, second.nic[1]);
       },
       {true, true, true, true}},
      {"both bridges without a secondary bus",
       [](sim::Board& b) {
         for (auto& bridge : b.bridges)
           bridge.secondaryBus = bridge.subordinateBus = 0;
       },
       [](const sim::Board&) {
         return ExpectedAccesses().configRead(kBridge0, 0x18, 4, 0).configRead(kBridge1, 0x18, 4, 0);
       },
       {false, false, false, false}},
      {"0:3.0 without a bus, 0:3.2 on bus 5, a Command of 0x46 kept",
       [](sim::Board& b) {
         b.bridges[0].secondaryBus = b.bridges[0].subordinateBus = 0;
         b.bridges[1].secondaryBus = b.bridges[1].subordinateBus = 5;
         b.bridges[1].nic[0].command = 0x0046;
       },
       [](const sim::Board& b) {
         ExpectedAccesses e;
         e.configRead(kBridge0, 0x18, 4, busNumbers(b.bridges[0]));
         e.configRead(kBridge1, 0x18, 4, busNumbers(b.bridges[1]));
         return controller(controller(e, 5, 0, b.bridges[1].nic[0]), 5, 1, b.bridges[1].nic[1]);
       },
       {false, false, true, true}},
      {"bridge 0:3.0 absent",
       [](sim::Board& b) { b.bridges[0].present = false; },
       [](const sim::Board& b) {
         ExpectedAccesses e;
         const auto& second = b.bridges[1];
         e.configRead(kBridge0, 0x18, 4, 0xFFFF'FFFF).configRead(kBridge1, 0x18, 4, busNumbers(second));
         controller(e, second.secondaryBus, 0, second.nic[0]);
         return controller(e, second.secondaryBus, 1, second.nic[1]);
       },
       {false, false, true, true}},
      {"function 1 behind 0:3.2 absent",
       [](sim::Board& b) { b.bridges[1].nic[1].present = false; },
       [](const sim::Board& b) {
         ExpectedAccesses e;
         const auto& [first, second] = b.bridges;
         controller(e.configRead(kBridge0, 0x18, 4, busNumbers(first)), first.secondaryBus, 0, first.nic[0]);
         controller(e, first.secondaryBus, 1, first.nic[1]);
         controller(e.configRead(kBridge1, 0x18, 4, busNumbers(second)), second.secondaryBus, 0, second.nic[0]);
         return e.configRead({second.secondaryBus, 0, 1}, 0x04, 1, 0xFF);
       },
       {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board;
    c.configure(board);
    startAndRun(board);
    const std::uint64_t primary = callerData(16, 0xEE), list = callerData(24, 0xEE);
    EXPECT_EQ(callSlot(4, {primary, list}), status::success);
    EXPECT_TRUE(c.expected(board).metBy(platform->log().entries()));

    const std::array<const sim::NicFunctionBoard*, 4> sources = {
        &board.bridges[0].nic[0], &board.bridges[0].nic[1], &board.bridges[1].nic[0],
        &board.bridges[1].nic[1]};
    const std::array<std::uint64_t, 4> destinations = {primary + 4, list + 1, list + 7, list + 13};
    for (unsigned i = 0; i < 4; ++i) {
      const auto got = memory().bytes(destinations[i], 6);
      const std::vector<std::uint8_t> want =
          c.filled[i] ? std::vector(sources[i]->mac.begin(), sources[i]->mac.end())
                      : std::vector<std::uint8_t>(6, 0xEE);
      EXPECT_EQ(got, want) << "destination " << i;
    }
    EXPECT_EQ(memory().bytes(primary, 4), std::vector<std::uint8_t>(4, 0xEE));
    EXPECT_EQ(memory().bytes(primary + 10, 6), std::vector<std::uint8_t>(6, 0xEE));
    EXPECT_EQ(memory().load<std::uint8_t>(list), 3u) << "MacCount is 3 whatever was found";
    EXPECT_EQ(memory().bytes(list + 19, 5), std::vector<std::uint8_t>(5, 0xEE));

    // Every controller function is left with the Command value it had.
    for (const auto& bridge : board.bridges)
      for (std::uint8_t f = 0; f < 2; ++f)
        if (bridge.present && bridge.secondaryBus != 0 && bridge.nic[f].present)
          EXPECT_EQ(platform->bus().configRead({bridge.secondaryBus, 0, f}, 0x04, 2),
                    bridge.nic[f].command);
  }
}

// The literal addresses, independently of the helpers above: bridge 0:3.0's bus-number
// register, then a BAR with its type bits set, read from its block at offset 0x5400.
TEST_P(DxeMacAddresses, BarTypeBitsAreMaskedOffBeforeTheMacOffsetIsAdded) {
  sim::Board board;
  // The low four bits, 0xC, mark a 64-bit prefetchable BAR. With them masked off the MAC lies at
  // 0xF7E05400; left in, they would move the reads to 0xF7E0540C.
  board.bridges[0].nic[0].bar0 = 0xF7E0'000C;
  board.bridges[0].nic[0].mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  startAndRun(board);
  const std::uint64_t primary = callerData(16, 0), list = callerData(19, 0);
  callSlot(4, {primary, list});
  const auto& log = platform->log().entries();
  ASSERT_GE(log.size(), 2u);
  // Port 0xCF8 takes the configuration address: the enable bit 31, device 3 shifted left by 11
  // (0x1800) and register 0x18 make 0x80001818.
  EXPECT_EQ(log[0], Access::portWrite(0xCF8, 4, 0x8000'1818));
  // Configuration goes through ports, so keeping only memory reads leaves the MAC bytes, those of
  // the first function in front.
  std::vector<std::uint64_t> reads;
  for (const auto& a : log)
    if (a.kind == Access::Kind::mmioRead)
      reads.push_back(a.address);
  ASSERT_GE(reads.size(), 6u);
  EXPECT_EQ(std::vector(reads.begin(), reads.begin() + 6),
            (std::vector<std::uint64_t>{0xF7E0'5400, 0xF7E0'5401, 0xF7E0'5402, 0xF7E0'5403,
                                        0xF7E0'5404, 0xF7E0'5405}));
  EXPECT_EQ(memory().bytes(primary + 4, 6),
            (std::vector<std::uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

INSTANTIATE_ON_BOTH_RUNNERS(DxeMacAddresses);

} // namespace
