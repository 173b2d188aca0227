// What the whole DXE driver shares: the Boot Services table saved at entry, and the cached
// lookup of the PCD protocol.
#pragma once

#include "common/Protocol/Pcd.h"
#include "common/SystemTable.h"

extern "C" {
// Set from the System Table as the entry's first action; every Boot Services call goes through it.
extern EFI_BOOT_SERVICES* DriverBootServices;

// The PCD protocol, looked up once found; NULL (and searched again) while none is installed.
PCD_PROTOCOL* GetPcdProtocol(VOID);
}
