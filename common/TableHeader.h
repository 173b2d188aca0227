// EFI_TABLE_HEADER, the header of the UEFI and PI service tables.
#pragma once

#include "common/Base.h"

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// A member of a service table that this system never calls; kept so that every member that is
// called sits at its standard offset.
typedef VOID(EFIAPI* EFI_UNUSED_SERVICE)(VOID);
