// GetMemoryMap (the fifth Boot Services member) and its descriptor: the probe asks the firmware
// which memory type the recorder's pages really have.
#pragma once

#include "common/SystemTable.h"

typedef struct {
  UINT32 Type; // an EFI_MEMORY_TYPE
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;

static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR is 40 bytes");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8 &&
                  offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24 &&
                  offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32,
              "EFI_MEMORY_DESCRIPTOR field offsets");

// The firmware's descriptors may be longer than this record; walk them by DescriptorSize.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                               UINTN* DescriptorSize, UINT32* DescriptorVersion);

static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == BOOT_SERVICES_SLOT(4),
              "GetMemoryMap is the fifth Boot Services member");
