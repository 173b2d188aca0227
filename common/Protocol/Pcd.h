// The PCD protocol: dynamic platform configuration values by token number. The driver uses its
// 64-bit read (fifth member) and 64-bit write (nineteenth member).
#pragma once

#include "common/Guid.h"
#include "common/TableHeader.h"

// Gives the driver typed access to two slots of the PCD protocol, found through this GUID. The
// structure has no table header, so a slot's offset is simply its index times the pointer size: on
// x64 Get64 lies at 4 * 8 = 32 and Set64 at 18 * 8 = 144. The placeholders between them hold those
// positions.
inline constexpr EFI_GUID gPcdProtocolGuid = MakeGuid("11B34006-D85B-4D0A-A290-D5A571310EF7");

// Returns the value itself, so there is no status by which a caller could tell a failed read from
// a stored value; only the write reports one.
typedef UINT64(EFIAPI* PCD_PROTOCOL_GET64)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI* PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);

typedef struct {
  EFI_UNUSED_SERVICE SetSku;
  EFI_UNUSED_SERVICE Get8;
  EFI_UNUSED_SERVICE Get16;
  EFI_UNUSED_SERVICE Get32;
  PCD_PROTOCOL_GET64 Get64;
  EFI_UNUSED_SERVICE GetPtr;
  EFI_UNUSED_SERVICE GetBool;
  EFI_UNUSED_SERVICE GetSize;
  EFI_UNUSED_SERVICE Get8Ex;
  EFI_UNUSED_SERVICE Get16Ex;
  EFI_UNUSED_SERVICE Get32Ex;
  EFI_UNUSED_SERVICE Get64Ex;
  EFI_UNUSED_SERVICE GetPtrEx;
  EFI_UNUSED_SERVICE GetBoolEx;
  EFI_UNUSED_SERVICE GetSizeEx;
  EFI_UNUSED_SERVICE Set8;
  EFI_UNUSED_SERVICE Set16;
  EFI_UNUSED_SERVICE Set32;
  PCD_PROTOCOL_SET64 Set64;
  EFI_UNUSED_SERVICE SetPtr;
  EFI_UNUSED_SERVICE SetBool;
  EFI_UNUSED_SERVICE Set8Ex;
  EFI_UNUSED_SERVICE Set16Ex;
  EFI_UNUSED_SERVICE Set32Ex;
  EFI_UNUSED_SERVICE Set64Ex;
  EFI_UNUSED_SERVICE SetPtrEx;
  EFI_UNUSED_SERVICE SetBoolEx;
  EFI_UNUSED_SERVICE CallbackOnSet;
  EFI_UNUSED_SERVICE CancelCallback;
  EFI_UNUSED_SERVICE GetNextToken;
  EFI_UNUSED_SERVICE GetNextTokenSpace;
} PCD_PROTOCOL;

static_assert(offsetof(PCD_PROTOCOL, Get64) == 4 * sizeof(VOID*), "Get64 is the fifth member");
static_assert(offsetof(PCD_PROTOCOL, Set64) == 18 * sizeof(VOID*), "Set64 is the nineteenth member");
static_assert(sizeof(PCD_PROTOCOL) == 31 * sizeof(VOID*), "PCD_PROTOCOL has 31 members");
