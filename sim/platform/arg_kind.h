// The kinds of argument and result that platform services and module functions take, as their
// firmware prototypes declare them. The calling conventions place and mask each by its kind.
#pragma once

#include <cstdint>

namespace sim {

enum class ArgKind : std::uint8_t {
  u8,    // UINT8, BOOLEAN: only the low 8 bits are meaningful
  u16,   // UINT16
  u32,   // UINT32 and enums
  uintn, // UINTN, pointers, handles: 4 bytes on IA-32, 8 on x64
  u64,   // UINT64, EFI_PHYSICAL_ADDRESS: two stack slots on IA-32
};

// What an argument means, where the access log can name it: a pointer to a GUID (named by the
// GUID it points to when the call is made) or a PCD token number.
enum class ArgRole : std::uint8_t { value, guid, pcdToken };

} // namespace sim
