// EFI_SMM_ACCESS2_PROTOCOL: the chipset's control of SMRAM. The driver asks it for the SMRAM map
// only: the instance that runs in SMRAM must know where SMRAM lies to refuse acting on it for a
// caller.
#pragma once

#include "common/Guid.h"

inline constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid = MakeGuid("C2702B74-800C-4131-8746-8FB5B89CE4AC");

// One region of SMRAM as the chipset decodes it.
typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;

static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "EFI_SMRAM_DESCRIPTOR is 32 bytes");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8 &&
                  offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16 &&
                  offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24,
              "EFI_SMRAM_DESCRIPTOR field offsets");

typedef struct _EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL* This,
                                                  UINTN* SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR* SmramMap);
typedef EFI_STATUS(EFIAPI* EFI_SMM_OPEN_CLOSE_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL* This);

struct _EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN_CLOSE_LOCK2 Open;
  EFI_SMM_OPEN_CLOSE_LOCK2 Close;
  EFI_SMM_OPEN_CLOSE_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24 &&
                  offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32 &&
                  offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33,
              "x64 layout of EFI_SMM_ACCESS2_PROTOCOL");
#endif
