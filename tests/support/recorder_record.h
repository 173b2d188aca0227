// The recorder's 16-byte state record as the tests read it from memory.
#pragma once

#include <cstdint>

namespace testing_support {

#pragma pack(push, 1)
struct RecorderRecord {
  std::uint64_t scriptAddress;
  std::uint32_t usedLength;
  std::uint16_t pageCount;
  std::uint8_t isLocked;
  std::uint8_t isSmmCopy;
  bool operator==(const RecorderRecord&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(RecorderRecord) == 16);

} // namespace testing_support
