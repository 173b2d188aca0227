// Slots 3, 4 and 8 of the instance in SMRAM write into records their callers pass, and their
// callers lie outside SMRAM: a record that lies in SMRAM, or runs into it, would have SMM code
// write SMRAM for whoever called. Such a record is refused with EFI_ACCESS_DENIED before anything
// is written or any device touched; a record that ends just where SMRAM begins is served as
// ever. The ordinary instance serves every record outside SMRAM as before. On both runners.
#include <functional>

#include "support/smram_driver.h"
#include "support/board_expectations.h"

namespace {

namespace status = sim::status;
using dxe_testing::kSmramBase;
using dxe_testing::kSmramEnd;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFill = 0xEE;
constexpr std::size_t kPairSize = 10, kPrimarySize = 10, kMacListSize = 19, kPolicySize = 2426;

// Where a caller's record of `size` bytes lies, and whether the instance in SMRAM serves it.
struct Placement {
  const char* name;
  std::function<std::uint64_t(testing_support::DxePlatform&, std::size_t size)> address;
  bool served;
};
const Placement kPlacements[] = {
    {"in the caller's memory",
     [](testing_support::DxePlatform& p, std::size_t size) { return p.callerData(size, kFill); },
     true},
    {"ending where SMRAM begins",
     [](testing_support::DxePlatform&, std::size_t size) { return kSmramBase - size; }, true},
    {"running one byte into SMRAM",
     [](testing_support::DxePlatform&, std::size_t size) { return kSmramBase - size + 1; }, false},
    {"at the start of SMRAM", [](testing_support::DxePlatform&, std::size_t) { return kSmramBase; },
     false},
    {"in the SMM core's pool (SMRAM's second region)",
     [](testing_support::DxePlatform&, std::size_t) { return sim::map::kSmramPoolBase + 0x4'0000; },
     false},
    {"ending at SMRAM's last byte",
     [](testing_support::DxePlatform&, std::size_t size) { return kSmramEnd - size; }, false},
};

class SmramBuffers : public dxe_testing::SmramDriver {
protected:
  // A record placed as `where` says, filled so that a write shows.
  std::uint64_t place(const Placement& where, std::size_t size) {
    return record(where.address(p(), size), size, kFill);
  }
  // The device accesses of the last call.
  std::size_t deviceAccesses(std::size_t from) {
    const auto& log = p().platform.log().entries();
    std::size_t count = 0;
    for (std::size_t i = from; i < log.size(); ++i)
      count += log[i].isHardware() ? 1 : 0;
    return count;
  }
  // The default board's MAC addresses as slot 4 writes them: bytes 4-9 of the primary record,
  // then the list (count 3, three addresses).
  Bytes expectedPrimary() {
    Bytes bytes(kPrimarySize, kFill);
    const auto& mac = p().platform.board().bridges[0].nic[0].mac;
    std::copy(mac.begin(), mac.end(), bytes.begin() + 4);
    return bytes;
  }
  Bytes expectedMacList() {
    Bytes bytes = {3};
    const auto& bridges = p().platform.board().bridges;
    for (const auto* nic : {&bridges[0].nic[1], &bridges[1].nic[0], &bridges[1].nic[1]})
      bytes.insert(bytes.end(), nic->mac.begin(), nic->mac.end());
    return bytes;
  }
};

TEST_P(SmramBuffers, ClearPairRefusesARecordThatTouchesSmram) {
  for (const auto& where : kPlacements) {
    SCOPED_TRACE(where.name);
    startBoth();
    const std::uint64_t pair = place(where, kPairSize);
    EXPECT_EQ(callSlot(*smram, 3, {pair}), where.served ? status::success : status::accessDenied);
    EXPECT_EQ(memory().bytes(pair, kPairSize),
              where.served ? Bytes(kPairSize, 0) : Bytes(kPairSize, kFill));
  }
}

TEST_P(SmramBuffers, FillPolicyRefusesARecordThatTouchesSmram) {
  for (const auto& where : kPlacements) {
    SCOPED_TRACE(where.name);
    startBoth();
    const std::uint64_t policy = place(where, kPolicySize);
    EXPECT_EQ(callSlot(*smram, 8, {policy}), where.served ? status::success : status::accessDenied);
    EXPECT_EQ(memory().bytes(policy, kPolicySize),
              where.served ? testing_support::expectedPolicyRecord(kPolicySize, kFill)
                           : Bytes(kPolicySize, kFill));
  }
}

// Either record of slot 4 in SMRAM refuses the call: neither is written, no device is touched.
TEST_P(SmramBuffers, MacAddressesRefuseEitherRecordThatTouchesSmram) {
  for (bool placedIsPrimary : {true, false})
    for (const auto& where : kPlacements) {
      SCOPED_TRACE(std::string(where.name) + (placedIsPrimary ? ": primary record" : ": MAC list"));
      startBoth();
      const std::uint64_t primary =
          placedIsPrimary ? place(where, kPrimarySize) : p().callerData(kPrimarySize, kFill);
      const std::uint64_t list =
          placedIsPrimary ? p().callerData(kMacListSize, kFill) : place(where, kMacListSize);
      const std::size_t from = p().platform.log().entries().size();
      EXPECT_EQ(callSlot(*smram, 4, {primary, list}),
                where.served ? status::success : status::accessDenied);
      if (where.served) {
        EXPECT_EQ(memory().bytes(primary, kPrimarySize), expectedPrimary());
        EXPECT_EQ(memory().bytes(list, kMacListSize), expectedMacList());
      } else {
        EXPECT_EQ(memory().bytes(primary, kPrimarySize), Bytes(kPrimarySize, kFill));
        EXPECT_EQ(memory().bytes(list, kMacListSize), Bytes(kMacListSize, kFill));
        EXPECT_EQ(deviceAccesses(from), 0u) << "refused before any device was touched";
      }
    }
}

// The ordinary instance runs outside SMRAM, where SMRAM is closed to it anyway: every record
// outside SMRAM is served, the one that ends where SMRAM begins included.
TEST_P(SmramBuffers, OrdinaryInstanceServesEveryRecordOutsideSmram) {
  for (const auto& where : kPlacements) {
    if (!where.served)
      continue;
    SCOPED_TRACE(where.name);
    startBoth();
    const std::uint64_t pair = place(where, kPairSize);
    EXPECT_EQ(callSlot(*ordinary, 3, {pair}), status::success);
    EXPECT_EQ(memory().bytes(pair, kPairSize), Bytes(kPairSize, 0));

    startBoth();
    const std::uint64_t policy = place(where, kPolicySize);
    EXPECT_EQ(callSlot(*ordinary, 8, {policy}), status::success);
    EXPECT_EQ(memory().bytes(policy, kPolicySize),
              testing_support::expectedPolicyRecord(kPolicySize, kFill));

    startBoth();
    const std::uint64_t primary = p().callerData(kPrimarySize, kFill);
    const std::uint64_t list = place(where, kMacListSize);
    EXPECT_EQ(callSlot(*ordinary, 4, {primary, list}), status::success);
    EXPECT_EQ(memory().bytes(list, kMacListSize), expectedMacList());
  }
}

INSTANTIATE_ON_BOTH_RUNNERS(SmramBuffers);

} // namespace
