// The PI PEI Services table and the PPI descriptor, as far as the PEI module uses them.
#pragma once

#include "common/Guid.h"
#include "common/TableHeader.h"

// Describes the binary layout through which PEI code calls the PEI Foundation: a table header,
// then pointer-sized slots, of which three carry real prototypes. A caller reaches a service
// through the pointer to the table pointer and hands that same double pointer back as the first
// argument. PPIs travel as descriptors that pair a GUID with an interface pointer. The layout is
// fixed by the firmware on the other side, so slots may not be added, dropped or reordered; the
// assertions at the end stop the build if the checked ones move.
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef VOID* EFI_PEI_FILE_HANDLE;

#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
// Marks the last descriptor of a list, since InstallPpi receives no count. A list of one PPI
// therefore carries both flags: 0x80000000 | 0x00000010 = 0x80000010.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

typedef struct {
  UINTN Flags;
  EFI_GUID* Guid;
  VOID* Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                 const EFI_PEI_PPI_DESCRIPTOR* PpiList);
// Instance counts from zero among the PPIs that share the GUID, so 0 asks for the first.
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                const EFI_GUID* Guid, UINTN Instance,
                                                EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                                                VOID** Ppi);
// The table has no counterpart that frees pool; FreePages belongs to AllocatePages.
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES** PeiServices,
                                                   UINTN Size, VOID** Buffer);

struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_UNUSED_SERVICE NotifyPpi;
  EFI_UNUSED_SERVICE GetBootMode;
  EFI_UNUSED_SERVICE SetBootMode;
  EFI_UNUSED_SERVICE GetHobList;
  EFI_UNUSED_SERVICE CreateHob;
  EFI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_UNUSED_SERVICE FfsFindNextFile;
  EFI_UNUSED_SERVICE FfsFindSectionData;
  EFI_UNUSED_SERVICE InstallPeiMemory;
  EFI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE SetMem;
  EFI_UNUSED_SERVICE ReportStatusCode;
  EFI_UNUSED_SERVICE ResetSystem;
  VOID* CpuIo;
  VOID* PciCfg;
  EFI_UNUSED_SERVICE FfsFindFileByName;
  EFI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_UNUSED_SERVICE RegisterForShadow;
  EFI_UNUSED_SERVICE FindSectionData3;
  EFI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_UNUSED_SERVICE ResetSystem2;
  EFI_UNUSED_SERVICE FreePages;
};

#define PEI_SERVICES_SLOT(Member) (offsetof(EFI_PEI_SERVICES, Member))
static_assert(sizeof(EFI_TABLE_HEADER) + 28 * sizeof(VOID*) == sizeof(EFI_PEI_SERVICES),
              "EFI_PEI_SERVICES: header and 28 members");
static_assert(PEI_SERVICES_SLOT(InstallPpi) == 24 + 0 * sizeof(VOID*), "InstallPpi");
static_assert(PEI_SERVICES_SLOT(LocatePpi) == 24 + 2 * sizeof(VOID*), "LocatePpi");
// Slot 13 lies at 24 + 13 * 4 = 76 = 0x4C on IA-32, the figure asserted again below.
static_assert(PEI_SERVICES_SLOT(AllocatePool) == 24 + 13 * sizeof(VOID*), "AllocatePool");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 3 * sizeof(VOID*), "descriptor: three members");
#if defined(__i386__)
static_assert(PEI_SERVICES_SLOT(InstallPpi) == 0x18 && PEI_SERVICES_SLOT(AllocatePool) == 0x4C,
              "IA-32 offsets of InstallPpi and AllocatePool");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "the IA-32 descriptor is 12 bytes");
#endif
