// The driver's shared context: the Boot Services table, where the instance runs, the SMRAM map
// and the PCD protocol.
#include "driver/DriverContext.h"

#include "common/Protocol/SmmAccess2.h"

// Room for the SMRAM map: chipsets describe SMRAM in one to a few regions (TSEG, maybe split by
// its state, and the legacy ranges). A larger map is not taken at all: a part of SMRAM that the
// instance did not learn would pass for memory outside it.
#define SMRAM_MAP_ENTRIES 4

extern "C" {
EFI_BOOT_SERVICES* DriverBootServices;
UINT8 DriverPlace;
EFI_SMM_SYSTEM_TABLE2* DriverSmst;
PCD_PROTOCOL* CachedPcdProtocol;
// Kept in the instance's own data, which lies in SMRAM in the instance that needs it: the OS
// cannot rewrite it after the instance learnt it.
EFI_SMRAM_DESCRIPTOR SmramMap[SMRAM_MAP_ENTRIES];
UINTN SmramRegions;

PCD_PROTOCOL* GetPcdProtocol(VOID) {
  // Only a found instance is kept: whatever a failed search leaves in the variable is not
  // trusted, and the next call searches again.
  if (CachedPcdProtocol == NULL) {
    VOID* Interface;
    if (DriverBootServices->LocateProtocol((EFI_GUID*)&gPcdProtocolGuid, NULL, &Interface) ==
        EFI_SUCCESS)
      CachedPcdProtocol = (PCD_PROTOCOL*)Interface;
  }
  return CachedPcdProtocol;
}
}

// The SMRAM map as the chipset's SMM Access2 protocol gives it, while Boot Services still run;
// FALSE when there is none to be had.
static BOOLEAN LearnSmramMap(VOID) {
  EFI_SMM_ACCESS2_PROTOCOL* Access;
  UINTN Size = sizeof(SmramMap);
  if (EFI_ERROR(DriverBootServices->LocateProtocol((EFI_GUID*)&gEfiSmmAccess2ProtocolGuid, NULL,
                                                   (VOID**)&Access)) ||
      EFI_ERROR(Access->GetCapabilities(Access, &Size, SmramMap)))
    return FALSE;
  SmramRegions = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return SmramRegions != 0;
}

VOID LearnWhereDriverRuns(VOID) {
  // A PI core installs SMM Base2 before it loads any image into SMRAM: without it, this instance
  // runs outside SMRAM.
  EFI_SMM_BASE2_PROTOCOL* SmmBase;
  if (EFI_ERROR(DriverBootServices->LocateProtocol((EFI_GUID*)&gEfiSmmBase2ProtocolGuid, NULL,
                                                   (VOID**)&SmmBase)))
    return;
  // Unknown until the SMM core has answered; inside SMRAM, until the SMM System Table is had and
  // the SMRAM map learnt: code in SMM that cannot tell SMRAM from the rest cannot serve anyone.
  UINT8 Place = DRIVER_PLACE_UNKNOWN;
  BOOLEAN InSmram;
  EFI_SMM_SYSTEM_TABLE2* Smst;
  if (!EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram))) {
    Place = DRIVER_OUTSIDE_SMRAM;
    if (InSmram) {
      Place = DRIVER_PLACE_UNKNOWN;
      if (!EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst)) && LearnSmramMap()) {
        DriverSmst = Smst;
        Place = DRIVER_IN_SMRAM;
      }
    }
  }
  DriverPlace = Place;
}

BOOLEAN IsOutsideSmram(UINT64 Address, UINT64 Length) {
  if (DriverPlace == DRIVER_OUTSIDE_SMRAM)
    return TRUE;
  // Two ranges overlap when either starts inside the other; the differences are taken modulo
  // 2^64, so a range that wraps around the top of the address space is no way around the test.
  for (UINTN Index = 0; Index < SmramRegions; Index++) {
    UINT64 Start = SmramMap[Index].CpuStart;
    if (Start - Address < Length || Address - Start < SmramMap[Index].PhysicalSize)
      return FALSE;
  }
  return TRUE;
}

// SMRAM regions are whole pages, so a range of at most a page lies wholly in SMRAM when its first
// and its last byte do.
BOOLEAN IsInsideSmram(UINT64 Address, UINT64 Length) {
  return !IsOutsideSmram(Address, 1) && !IsOutsideSmram(Address + Length - 1, 1);
}
