// Slot 8: the policy record, byte for byte, on both runners; the flag derivation's handling of
// modes the board does not know, on the host.
#include <vector>

#include "dxe_fixture.h"
#include "support/board_expectations.h"

namespace {

namespace status = sim::status;

// Compares whole buffers with an expected image, not just the bytes that the policy service should
// set. Buffers start out filled with 0xAA, so a stray write and a missing one both show. Each test
// calls startAndRun first, because the buffers and the driver belong to the platform it creates.
class DxePolicyFill : public dxe_testing::DxeDriver {};

constexpr std::size_t kRecordSize = 2426;

using testing_support::expectedPolicyRecord;

TEST_P(DxePolicyFill, WritesTheFiftyNineBytesAndNothingElseEveryTime) {
  startAndRun();
  // A few bytes past the record's end show that nothing is written beyond it.
  const std::size_t size = kRecordSize + 8;
  const std::uint64_t record = callerData(size, 0xAA);
  const auto expected = expectedPolicyRecord(size, 0xAA);
  // The second call gets the record as the first left it and must arrive at the same bytes.
  for (int call = 1; call <= 2; ++call) {
    EXPECT_EQ(callSlot(8, {record}), status::success);
    const auto got = memory().bytes(record, size);
    std::vector<std::size_t> wrong;
    for (std::size_t i = 0; i < size; ++i)
      if (got[i] != expected[i])
        wrong.push_back(i);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(wrong.empty()) << "call " << call << ": " << wrong.size()
                               << " bytes differ, the first at offset " << wrong.front();
  }
  EXPECT_EQ(memory().bytes(record + 56, 2), (std::vector<std::uint8_t>{0x0E, 0x00}));
  EXPECT_TRUE(platform->log().entries().empty());
}

struct DeriveCase {
  std::uint8_t group, entry, mode;
  std::vector<std::pair<unsigned, std::uint8_t>> first, second; // offset in the table, value
};

class DxePolicyFillInternals : public DxePolicyFill {};

TEST_P(DxePolicyFillInternals, FlagsFollowOnlyTheModesTheBoardKnows) {
  // Where a list leaves an offset out, the table must keep 0xAA there: in the first case offset 20
  // is set to 0 in the second table but untouched in the first. Empty lists mean that neither
  // table is written, as for group 0, entry 0, which accepts mode 4 but not 3.
  const DeriveCase cases[] = {
      {1, 1, 3, {{19, 1}, {21, 1}}, {{19, 1}, {20, 0}, {21, 1}}},
      {0, 0, 4, {{4, 1}, {5, 1}, {6, 1}}, {{4, 1}, {5, 1}, {6, 1}}},
      {0, 0, 3, {}, {}},
      {1, 0, 4, {}, {}},
      {0, 1, 0, {}, {}},
  };
  startAndRun();
  for (const auto& c : cases) {
    // 22 bytes just cover the highest offset used, 21.
    const std::uint64_t first = callerData(22, 0xAA), second = callerData(22, 0xAA);
    internals().callEfi("DerivePolicyFlags", {c.group, c.entry, c.mode, first, second},
                        {sim::ArgKind::u8, sim::ArgKind::u8, sim::ArgKind::u8, sim::ArgKind::uintn,
                         sim::ArgKind::uintn},
                        sim::ArgKind::uintn);
    std::vector<std::uint8_t> wantFirst(22, 0xAA), wantSecond(22, 0xAA);
    for (auto [offset, value] : c.first)
      wantFirst[offset] = value;
    for (auto [offset, value] : c.second)
      wantSecond[offset] = value;
    EXPECT_EQ(memory().bytes(first, 22), wantFirst)
        << int(c.group) << "/" << int(c.entry) << "/" << int(c.mode);
    EXPECT_EQ(memory().bytes(second, 22), wantSecond)
        << int(c.group) << "/" << int(c.entry) << "/" << int(c.mode);
  }
}

INSTANTIATE_ON_BOTH_RUNNERS(DxePolicyFill);
INSTANTIATE_ON_HOST_RUNNER(DxePolicyFillInternals);

} // namespace
