// Slot 8: the policy record, byte for byte, on both runners; the flag derivation's handling of
// modes the board does not know, on the host.
#include <vector>

#include "dxe_fixture.h"

namespace {

namespace status = sim::status;

class DxePolicyFill : public dxe_testing::DxeDriver {};

constexpr std::size_t kRecordSize = 2426;

// The record after the call, from the board's list of the 59 bytes it ends up holding.
std::vector<std::uint8_t> expectedRecord(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> record(size, fill);
  for (unsigned offset : {11,   13,   15,   17,   21,   22,   24,   26,   28,   592,  593,  2253,
                          2255, 2256, 2257, 2259, 2261, 2264, 2266, 2267, 2268, 2270, 2272, 2406,
                          2408, 2409, 2410, 2412, 2414, 2417, 2419, 2420, 2421, 2423, 2425})
    record[offset] = 1;
  record[2413] = record[2424] = 0;
  record[584] = record[585] = 4;
  record[588] = record[589] = 3;
  const std::pair<unsigned, std::uint16_t> words[] = {
      {56, 14}, {60, 15}, {64, 16}, {68, 3}, {76, 4}, {78, 6}, {82, 5}, {86, 1}, {90, 2}};
  for (auto [offset, value] : words) {
    record[offset] = value & 0xFF;
    record[offset + 1] = value >> 8;
  }
  return record;
}

TEST_P(DxePolicyFill, WritesTheFiftyNineBytesAndNothingElseEveryTime) {
  startAndRun();
  // A few bytes past the record's end show that nothing is written beyond it.
  const std::size_t size = kRecordSize + 8;
  const std::uint64_t record = callerData(size, 0xAA);
  const auto expected = expectedRecord(size, 0xAA);
  for (int call = 1; call <= 2; ++call) {
    EXPECT_EQ(callSlot(8, {record}), status::success);
    const auto got = memory().bytes(record, size);
    std::vector<std::size_t> wrong;
    for (std::size_t i = 0; i < size; ++i)
      if (got[i] != expected[i])
        wrong.push_back(i);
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

TEST_P(DxePolicyFill, FlagsFollowOnlyTheModesTheBoardKnows) {
  if (!onHost())
    GTEST_SKIP() << "module internals are reachable on the host runner only";
  const DeriveCase cases[] = {
      {1, 1, 3, {{19, 1}, {21, 1}}, {{19, 1}, {20, 0}, {21, 1}}},
      {0, 0, 4, {{4, 1}, {5, 1}, {6, 1}}, {{4, 1}, {5, 1}, {6, 1}}},
      {0, 0, 3, {}, {}},
      {1, 0, 4, {}, {}},
      {0, 1, 0, {}, {}},
      {2, 0, 4, {}, {}},
  };
  startAndRun();
  const std::uint64_t derive = dxe->symbol(*driver, "DerivePolicyFlags");
  for (const auto& c : cases) {
    const std::uint64_t first = callerData(22, 0xAA), second = callerData(22, 0xAA);
    std::vector<sim::ArgKind> kinds = {sim::ArgKind::u8, sim::ArgKind::u8, sim::ArgKind::u8,
                                       sim::ArgKind::uintn, sim::ArgKind::uintn};
    std::vector<std::uint64_t> args = {c.group, c.entry, c.mode, first, second};
    dxe->call(*driver, derive, args, kinds, sim::ArgKind::uintn);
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

} // namespace
