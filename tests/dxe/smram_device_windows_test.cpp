// Device windows that code outside SMM can move: a controller's BAR (anyone may program it) and
// the register address the CPU register access protocol answers (the protocol lies outside
// SMRAM). The instance in SMRAM must never read or write SMRAM through them: slot 4 skips a
// controller function whose MAC window lies in SMRAM, and slot 9 drops a request whose
// configuration page lies there. On both runners.
#include <algorithm>

#include "support/smram_driver.h"

namespace {

namespace status = sim::status;
using dxe_testing::kSmramBase;
using dxe_testing::kSmramEnd;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFill = 0xEE;
constexpr std::uint64_t kMacWindow = 0x5400;           // the MAC bytes from BAR0
constexpr std::uint32_t kRegisterOffset = 0x1200'4A80; // slot 9's register

class SmramDeviceWindows : public dxe_testing::SmramDriver {
protected:
  sim::Bus& pci() { return p().platform.bus(); }
  // The device reads of the log from `from` on whose address lies in [base, base + size).
  std::vector<std::uint64_t> mmioReads(std::size_t from) {
    std::vector<std::uint64_t> addresses;
    const auto& log = p().platform.log().entries();
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].kind == sim::Access::Kind::mmioRead)
        addresses.push_back(log[i].address);
    return addresses;
  }
};

// Another agent moved bridge 0's first controller function so that its MAC window lies in SMRAM.
// The instance in SMRAM leaves that function's bytes as the caller put them, restores its
// Command register all the same, and reads the other three functions.
TEST_P(SmramDeviceWindows, MacAddressesSkipAFunctionWhoseWindowLiesInSmram) {
  struct BarCase {
    const char* name;
    std::uint32_t bar0;
  };
  const BarCase cases[] = {
      {"at the start of SMRAM", static_cast<std::uint32_t>(kSmramBase) | 0xC},
      {"in SMRAM's last register block",
       static_cast<std::uint32_t>(kSmramEnd - sim::kNicRegisterBlockSize) | 0xC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBoth();
    const auto& bridge = p().platform.board().bridges[0];
    const sim::PciAddress moved{bridge.secondaryBus, 0, 0};
    pci().configWrite(moved, 0x10, 4, c.bar0);
    const std::uint32_t command = pci().configRead(moved, 0x04, 1);

    const std::uint64_t primary = p().callerData(10, kFill), list = p().callerData(19, kFill);
    const std::size_t from = p().platform.log().entries().size();
    EXPECT_EQ(callSlot(*smram, 4, {primary, list}), status::success);

    EXPECT_EQ(memory().bytes(primary, 10), Bytes(10, kFill)) << "the skipped function's bytes";
    Bytes expectedList = {3};
    const auto& bridges = p().platform.board().bridges;
    for (const auto* nic : {&bridges[0].nic[1], &bridges[1].nic[0], &bridges[1].nic[1]})
      expectedList.insert(expectedList.end(), nic->mac.begin(), nic->mac.end());
    EXPECT_EQ(memory().bytes(list, 19), expectedList);
    EXPECT_EQ(pci().configRead(moved, 0x04, 1), command) << "its Command register restored";
    const auto reads = mmioReads(from);
    EXPECT_EQ(reads.size(), 18u) << "six bytes of each of the three other functions";
    for (std::uint64_t address : reads)
      EXPECT_FALSE(address >= kSmramBase && address < kSmramEnd) << std::hex << address;
    EXPECT_EQ(std::count(reads.begin(), reads.end(), (c.bar0 & ~0xFu) + kMacWindow), 0);
  }
}

// The register access protocol answers an address whose configuration page lies in SMRAM: the
// request is dropped before the presence read, so nothing is read, written or recorded. The
// ordinary instance's next request, answered as the board has it, goes through as before.
TEST_P(SmramDeviceWindows, CpuRegisterDropsARequestWhoseConfigurationPageLiesInSmram) {
  const std::uint64_t addresses[] = {
      kSmramBase + 0x480,                // SMRAM's first page
      sim::map::kSmramPoolBase + 0x0A80, // the first page of its second region
      kSmramEnd - 0x1000 + 0xFFC,        // the last dword of its last page
  };
  for (std::uint64_t address : addresses) {
    SCOPED_TRACE(::testing::Message() << std::hex << address);
    startBoth();
    const std::uint32_t before = p().cpu->value(0, 1, kRegisterOffset);
    // The one answer of the protocol to the next call: an address in SMRAM.
    p().platform.inject(
        {"GetRegisterAddress", address, p().platform.callCount("GetRegisterAddress") + 1});
    const std::size_t from = p().platform.log().entries().size();
    EXPECT_EQ(callSlot(*smram, 9, {0, 0}, {sim::ArgKind::uintn, sim::ArgKind::u8}),
              status::success);
    std::vector<std::string> calls;
    for (std::size_t i = from; i < p().platform.log().entries().size(); ++i) {
      const auto& entry = p().platform.log().entries()[i];
      if (entry.kind == sim::Access::Kind::call)
        calls.push_back(entry.name);
      else
        EXPECT_FALSE(entry.isHardware()) << "no device access: " << sim::describe(entry);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"LocateProtocol", "GetRegisterAddress"}));
    EXPECT_EQ(p().cpu->value(0, 1, kRegisterOffset), before);

    EXPECT_EQ(callSlot(*ordinary, 9, {0, 0}, {sim::ArgKind::uintn, sim::ArgKind::u8}),
              status::success);
    EXPECT_EQ(p().cpu->value(0, 1, kRegisterOffset), (before & 0xFFF0'0000u) | 0x0003'18C6u);
  }
}

INSTANTIATE_ON_BOTH_RUNNERS(SmramDeviceWindows);

} // namespace
