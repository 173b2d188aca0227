/*
 * Checks MemCopy and MemZero for the bytes they change, the bytes they must leave alone and the
 * pointer they return. The copy cases run as parameters on one 64-byte buffer, so source and
 * destination can overlap; the zeroing test walks through lengths in a loop.
 */
#include "common/MemoryHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Offsets into the same 64-byte buffer; offset plus length must stay within 64 for both ends.
struct CopyCase {
  std::size_t destination;
  std::size_t source;
  std::size_t length;
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

class MemCopyTest : public ::testing::TestWithParam<CopyCase> {};

// Each case is checked against memmove, the reference for overlapping copies.
TEST_P(MemCopyTest, CopiesLikeMemmove) {
  const auto [destination, source, length] = GetParam();
  auto actual = pattern(64);
  auto expected = actual;
  std::memmove(expected.data() + destination, expected.data() + source, length);
  void* result = MemCopy(actual.data() + destination, actual.data() + source, length);
  EXPECT_EQ(result, actual.data() + destination);
  // Comparing all 64 bytes also catches writes outside the destination.
  EXPECT_EQ(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, MemCopyTest,
    ::testing::Values(CopyCase{0, 32, 0}, CopyCase{0, 32, 1}, CopyCase{0, 32, 7},
                      CopyCase{0, 32, 8}, CopyCase{0, 32, 23}, CopyCase{1, 40, 19},
                      // Source below an overlapping destination: must copy downward.
                      CopyCase{3, 0, 20}, CopyCase{1, 0, 9}, CopyCase{8, 0, 31},
                      // Source above an overlapping destination: upward copy is safe.
                      CopyCase{0, 3, 20}, CopyCase{0, 1, 9}, CopyCase{5, 13, 40},
                      // Adjacent, not overlapping.
                      CopyCase{16, 0, 16}, CopyCase{0, 16, 16},
                      // Same place.
                      CopyCase{4, 4, 12}));

TEST(MemZero, ClearsExactlyTheRangeForEveryTailLength) {
  // Lengths 0 to 19 meet every remainder of 8 at least twice. The range ends at byte 22 at most,
  // which leaves untouched bytes on both sides to check.
  for (std::size_t length = 0; length <= 19; ++length) {
    std::vector<std::uint8_t> bytes(32, 0xAA);
    void* result = MemZero(bytes.data() + 3, length);
    EXPECT_EQ(result, bytes.data() + 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const bool inside = i >= 3 && i < 3 + length;
      ASSERT_EQ(bytes[i], inside ? 0 : 0xAA) << "length " << length << ", byte " << i;
    }
  }
}

} // namespace
