// EFI_SMM_BASE2_PROTOCOL and the SMM System Table (EFI_SMM_SYSTEM_TABLE2), every member of the
// table at its PI offset; the recorder calls SmmAllocatePool, SmmFreePool and
// SmmRegisterProtocolNotify, and the instance of the driver in SMRAM publishes its protocol in the
// SMM protocol database.
#pragma once

#include "common/SystemTable.h"

// Declares how a driver finds out whether it runs in SMRAM and how it reaches the services there.
// The base protocol is the way in: InSmm answers the first question and GetSmstLocation yields the
// system table, whose slots then serve pool memory and the SMM protocol database. The table is
// laid out by the firmware, so its member order and sizes are binding.
inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = MakeGuid("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");

typedef struct _EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;
typedef struct _EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

// The answer comes back through InSmram; the returned status only tells whether the query worked.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT2)(EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION2)(EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);

struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 2 * sizeof(VOID*), "EFI_SMM_BASE2_PROTOCOL");

// SMM calls this function directly with the new interface and its handle, whereas the DXE
// registration in SystemTable.h signals an event and passes neither.
typedef EFI_STATUS(EFIAPI* EFI_SMM_NOTIFY_FN)(const EFI_GUID* Protocol, VOID* Interface,
                                              EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID* Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID** Registration);
// The SMM protocol database takes the same arguments as the DXE one.
typedef EFI_INSTALL_PROTOCOL_INTERFACE EFI_SMM_INSTALL_PROTOCOL_INTERFACE;
// Because both are aliases and not new types, the driver entry can keep the DXE or the SMM service
// in one pointer variable and call either the same way.
typedef EFI_UNINSTALL_PROTOCOL_INTERFACE EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE;

// EFI_SMM_CPU_IO2_PROTOCOL: memory and I/O access services, a read and a write each.
typedef struct {
  EFI_UNUSED_SERVICE MemRead;
  EFI_UNUSED_SERVICE MemWrite;
  EFI_UNUSED_SERVICE IoRead;
  EFI_UNUSED_SERVICE IoWrite;
} EFI_SMM_CPU_IO2_PROTOCOL;

struct _EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_UNUSED_SERVICE SmmInstallConfigurationTable;
  // Embedded by value, not by pointer: its four slots take 32 bytes on x64, from 0x30 to 0x50,
  // where SmmAllocatePool begins. A pointer here would shift the later members down by 24 bytes.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_UNUSED_SERVICE SmmAllocatePages;
  EFI_UNUSED_SERVICE SmmFreePages;
  EFI_UNUSED_SERVICE SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This and CpuSaveState point to arrays indexed by CPU number, with NumberOfCpus elements.
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  UINTN NumberOfTableEntries;
  VOID* SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_UNUSED_SERVICE SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_UNUSED_SERVICE SmmLocateHandle;
  EFI_UNUSED_SERVICE SmmLocateProtocol;
  EFI_UNUSED_SERVICE SmiManage;
  EFI_UNUSED_SERVICE SmiHandlerRegister;
  EFI_UNUSED_SERVICE SmiHandlerUnRegister;
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30 &&
                  offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50 &&
                  offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 0x58 &&
                  offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8 &&
                  offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 0xB0 &&
                  offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0 &&
                  sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0,
              "x64 layout of EFI_SMM_SYSTEM_TABLE2");
#endif
