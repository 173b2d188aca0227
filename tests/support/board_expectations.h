// What the modules promise to hand out, written from their interface descriptions and
// independently of the modules' own constants: the board table and the filled policy record.
// Shared by the module scenarios and the randomised boots' reference model.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace testing_support {

inline std::vector<std::uint8_t> expectedBoardTable() {
  const std::uint8_t major[] = {0, 0, 1, 1}, minor[] = {0, 1, 0, 1};
  const std::uint8_t narrow3[20] = {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
  std::vector<std::uint8_t> table;
  for (int r = 0; r < 4; ++r) {
    table.insert(table.end(), {major[r], 0x07, 0x00, 0x2E, minor[r]});
    table.insert(table.end(), {0x08, 0x28, 0x32, 0x00, 0x02, 0x01, 0x41, 0x05});
    for (int e = 0; e < 20; ++e)
      table.insert(table.end(), {0x3F, 0x35, 0x35, 0x2B});
    for (int e = 0; e < 20; ++e)
      table.push_back(r == 0 ? 1 : r == 1 ? 2 : r == 2 ? 0 : narrow3[e]);
  }
  return table;
}

// A policy record of `size` bytes filled with `fill`, after the policy fill: the 59 bytes it
// ends up holding, everything else as the caller left it.
inline std::vector<std::uint8_t> expectedPolicyRecord(std::size_t size, std::uint8_t fill) {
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

} // namespace testing_support
