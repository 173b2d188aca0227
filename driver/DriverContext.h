// What the whole DXE driver shares: the Boot Services table saved at entry, where the instance
// runs (and, inside SMRAM, the SMM System Table and the SMRAM map), and the cached lookup of the
// PCD protocol. Everything here is set by the entry before any other part of the driver runs.
#pragma once

#include "common/Protocol/Pcd.h"
#include "common/Protocol/SmmBase2.h"
#include "common/SystemTable.h"

// Where an instance of the image runs. An instance that cannot tell (the SMM core answered
// nothing it could trust), or that lies in SMRAM but cannot have the SMM System Table or learn
// where SMRAM lies, takes no part in the boot: DXE code must not call it, and it could not serve
// SMM callers safely.
#define DRIVER_OUTSIDE_SMRAM 0
#define DRIVER_IN_SMRAM 1
#define DRIVER_PLACE_UNKNOWN 2

extern "C" {
// Set from the System Table as the entry's first action; every Boot Services call goes through it.
extern EFI_BOOT_SERVICES* DriverBootServices;

// One of the DRIVER_ values above; outside SMRAM until the entry has asked.
extern UINT8 DriverPlace;

// The SMM System Table in the instance of the image that the SMM core loaded into SMRAM; NULL in
// every other instance. SMRAM is closed to DXE code, so that instance serves SMM callers only.
extern EFI_SMM_SYSTEM_TABLE2* DriverSmst;

// Asks the SMM core where this instance runs (SMM Base2: InSmm, then GetSmstLocation) and, inside
// SMRAM, learns the SMRAM map (SMM Access2). Run by the entry before anything is registered.
VOID LearnWhereDriverRuns(VOID);

// TRUE when [Address, Address + Length) lies wholly outside SMRAM. Code outside SMRAM cannot
// reach SMRAM, so for every instance but the one in SMRAM this always holds; that one checks the
// range against the SMRAM map (which it has: without one it would not count as in SMRAM).
BOOLEAN IsOutsideSmram(UINT64 Address, UINT64 Length);

// TRUE when [Address, Address + Length), at most a page, lies wholly in SMRAM as the map gives it.
// Asked by the instance in SMRAM only.
BOOLEAN IsInsideSmram(UINT64 Address, UINT64 Length);

// The PCD protocol, looked up once found; NULL (and searched again) while none is installed.
PCD_PROTOCOL* GetPcdProtocol(VOID);
// What GetPcdProtocol found: for code that runs only once it has.
extern PCD_PROTOCOL* CachedPcdProtocol;
}
