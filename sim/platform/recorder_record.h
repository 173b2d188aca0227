// The boot-script recorder's state record, as every module that carries the recorder shares it
// behind PCD tokens 55 (the boot-time record) and 56 (the SMRAM record): the host's one reading
// of its 16 bytes. The platform follows it to the table it names, the trace and the attacker
// find the table through it, and the tests read it back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

#pragma pack(push, 1)
struct RecorderRecord {
  std::uint64_t scriptAddress; // the table; 0 while none exists
  std::uint32_t usedLength;    // header and entries, without the terminator
  std::uint16_t pageCount;
  std::uint8_t isLocked;
  std::uint8_t isSmmCopy;
  bool operator==(const RecorderRecord&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(RecorderRecord) == 16);
static_assert(offsetof(RecorderRecord, usedLength) == 8 &&
              offsetof(RecorderRecord, pageCount) == 12 &&
              offsetof(RecorderRecord, isLocked) == 14 &&
              offsetof(RecorderRecord, isSmmCopy) == 15);

} // namespace sim
