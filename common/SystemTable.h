// EFI_SYSTEM_TABLE and EFI_BOOT_SERVICES, every member at its UEFI offset. The members that the
// DXE driver calls carry their full prototypes; the others are placeholders of pointer size.
#pragma once

#include "common/Guid.h"
#include "common/TableHeader.h"

// Lays out the two tables through which a DXE driver reaches the firmware. The entry point
// receives the system table, takes BootServices from it and makes its calls through that second
// table. Slots with a full prototype can be called; the placeholders only keep the distance
// between them. Enumerator values, member order and member sizes are all part of the binary
// interface, so the assertions tie the called slots to fixed indexes and the build fails when one
// moves.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;

// The numbers cross the firmware interface, so the order must stay: counting from 0,
// EfiRuntimeServicesData is 6 and EfiACPIMemoryNVS is 10. The SMM pool service takes the same
// type.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

// The notification function is queued when the event is signalled, not when somebody waits for it.
#define EVT_NOTIFY_SIGNAL 0x00000200
#define TPL_APPLICATION 4
// A higher number is more urgent: a notification at TPL_CALLBACK interrupts code at
// TPL_APPLICATION but waits while code runs at TPL_NOTIFY.
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
// AllocatePages and FreePages count in this unit, so byte sizes must be rounded up: 5000 bytes
// need 2 pages.
#define EFI_PAGE_SIZE 4096

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// Memory is read as well as written. With AllocateMaxAddress it brings in the highest acceptable
// address and with AllocateAddress the exact one wanted; AllocateAnyPages ignores the input.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
// Takes the page count again, so whoever allocates has to remember it along with the address.
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                             EFI_EVENT* Event);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);
// Handle is read and written: a null handle on entry asks for a new one, which is stored back. The
// driver entry starts from null and later treats a handle that is still null as nothing to
// uninstall. Protocol is not const, hence the casts where a constexpr GUID is passed.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID* Interface);
// Takes the handle by value, and Interface must be the same pointer that was installed, because it
// identifies which interface to remove.
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                             VOID* Interface);
// Only signals the event on an installation; the notified code has to look the interface up
// itself, and Registration serves as the key for that search.
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);
// A null Registration asks for the first interface found under the GUID.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);
// Adds EventGroup to CreateEvent: signalling one event of a group signals its other members too,
// so a driver can join by GUID without knowing who signals. Closing the event leaves the group.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext,
                                                const EFI_GUID* EventGroup, EFI_EVENT* Event);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_UNUSED_SERVICE AllocatePool;
  EFI_UNUSED_SERVICE FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_UNUSED_SERVICE HandleProtocol;
  // Slot 17 has no service but must stay, or RegisterProtocolNotify would move from slot 18 to 17
  // and the members after it would follow.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_UNUSED_SERVICE InstallConfigurationTable;
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_UNUSED_SERVICE Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_UNUSED_SERVICE LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

// Takes an index, unlike PEI_SERVICES_SLOT, which takes a member name. On x64 slot 37 gives 24 +
// 37 * 8 = 320 = 0x140, the LocateProtocol offset checked below, and 44 slots end at 376 = 0x178.
#define BOOT_SERVICES_SLOT(Index) (sizeof(EFI_TABLE_HEADER) + (Index) * sizeof(VOID*))
static_assert(sizeof(EFI_BOOT_SERVICES) == BOOT_SERVICES_SLOT(44), "EFI_BOOT_SERVICES: 44 members");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == BOOT_SERVICES_SLOT(2), "AllocatePages");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == BOOT_SERVICES_SLOT(3), "FreePages");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == BOOT_SERVICES_SLOT(7), "CreateEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == BOOT_SERVICES_SLOT(10), "SignalEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == BOOT_SERVICES_SLOT(11), "CloseEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == BOOT_SERVICES_SLOT(13),
              "InstallProtocolInterface");
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == BOOT_SERVICES_SLOT(15),
              "UninstallProtocolInterface");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == BOOT_SERVICES_SLOT(18),
              "RegisterProtocolNotify");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == BOOT_SERVICES_SLOT(37), "LocateProtocol");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == BOOT_SERVICES_SLOT(43), "CreateEventEx");
#if defined(__x86_64__)
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178 && offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140,
              "x64 layout of EFI_BOOT_SERVICES");
#endif

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // On x64 four bytes of padding follow, so that the next handle starts at 40; this is why
  // BootServices lands at 0x60.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  VOID* RuntimeServices;
  // Valid only until ExitBootServices succeeds; code that runs later must not call through it.
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  VOID* ConfigurationTable;
} EFI_SYSTEM_TABLE;

#if defined(__x86_64__)
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60 && sizeof(EFI_SYSTEM_TABLE) == 0x78,
              "x64 layout of EFI_SYSTEM_TABLE");
#endif

// The event group that the platform signals just before it boots an operating system.
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = MakeGuid("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");
