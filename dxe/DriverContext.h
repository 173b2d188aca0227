// What the whole DXE driver shares: the Boot Services table saved at entry, where the instance
// runs, and the cached lookup of the PCD protocol.
#pragma once

#include "common/Protocol/Pcd.h"
#include "common/Protocol/SmmBase2.h"
#include "common/SystemTable.h"

extern "C" {
// Set from the System Table as the entry's first action; every Boot Services call goes through it.
extern EFI_BOOT_SERVICES* DriverBootServices;

// The SMM System Table in the instance of the image that the SMM core loaded into SMRAM, as the
// recorder's start-up learns it; NULL in every other instance. SMRAM is closed to DXE code, so
// that instance serves SMM callers only.
extern EFI_SMM_SYSTEM_TABLE2* DriverSmst;

// The PCD protocol, looked up once found; NULL (and searched again) while none is installed.
PCD_PROTOCOL* GetPcdProtocol(VOID);
}
