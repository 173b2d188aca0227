// Entry of the DXE driver: set up the chipset function, start the boot-script recorder, publish
// BOARD_HOOK_PROTOCOL and join the ready-to-boot event group.
#include "bootscript/ScriptRecorder.h"
#include "common/HwIo.h"
#include "dxe/DriverContext.h"
#include "dxe/HookServices.h"

// PCI Express enhanced configuration space: bus << 20 | device << 15 | function << 12.
#define PCIE_CONFIG_BASE 0x80000000u
#define PCIE_CONFIG_ADDRESS(Bus, Device, Function, Register)                                       \
  (PCIE_CONFIG_BASE + ((Bus) << 20) + ((Device) << 15) + ((Function) << 12) + (Register))

// The chipset function 0:31.0: register 0x40 takes the board's base value as one word, and bit 7
// of register 0x44 turns that setting on. The step is skipped when the bit is already set, so a
// second driver instance or an earlier phase that did the work is left alone.
#define CHIPSET_BASE_REGISTER PCIE_CONFIG_ADDRESS(0u, 31u, 0u, 0x40u)
#define CHIPSET_CONTROL_REGISTER PCIE_CONFIG_ADDRESS(0u, 31u, 0u, 0x44u)
#define CHIPSET_BASE_VALUE 0x0400
#define CHIPSET_CONTROL_ENABLE 0x80

extern "C" {
EFI_BOOT_SERVICES* DriverBootServices;
PCD_PROTOCOL* CachedPcdProtocol;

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

static VOID SetUpChipset(VOID) {
  if ((MmioRead8(CHIPSET_CONTROL_REGISTER) & CHIPSET_CONTROL_ENABLE) != 0)
    return;
  MmioWrite16(CHIPSET_BASE_REGISTER, CHIPSET_BASE_VALUE);
  // Read again: the base write may change the control register's other bits.
  MmioWrite8(CHIPSET_CONTROL_REGISTER,
             (UINT8)(MmioRead8(CHIPSET_CONTROL_REGISTER) | CHIPSET_CONTROL_ENABLE));
}

extern "C" EFI_STATUS EFIAPI BoardHookDxeEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  DriverBootServices = SystemTable->BootServices;
  SetUpChipset();
  // A recorder without state only refuses boot-script entries; the protocol is still wanted.
  ScriptRecorderInit();

  // The instance in SMRAM serves SMM callers: its table goes into the SMM protocol database,
  // where no DXE caller can find code it may not run. A new handle either way: the image handle
  // stays free of the board's interface.
  EFI_INSTALL_PROTOCOL_INTERFACE Install = DriverBootServices->InstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE Uninstall = DriverBootServices->UninstallProtocolInterface;
  if (DriverSmst != NULL) {
    Install = DriverSmst->SmmInstallProtocolInterface;
    Uninstall = DriverSmst->SmmUninstallProtocolInterface;
  }
  EFI_HANDLE Handle = NULL;
  Install(&Handle, (EFI_GUID*)&gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
          (VOID*)&gBoardHookProtocol);

  EFI_EVENT Event;
  EFI_STATUS Status = DriverBootServices->CreateEventEx(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, NULL, &gEfiEventReadyToBootGuid, &Event);
  if (EFI_ERROR(Status)) {
    // An error makes the dispatcher unload the image: take back everything that points into
    // it, so that nobody calls into released memory.
    if (Handle != NULL)
      Uninstall(Handle, (EFI_GUID*)&gBoardHookProtocolGuid, (VOID*)&gBoardHookProtocol);
    ScriptRecorderUnload();
  } else if (DriverSmst != NULL) {
    // The group is signalled by DXE code, to which SMRAM is closed; OnReadyToBoot has nothing
    // to do, so the instance in SMRAM leaves the group at once.
    DriverBootServices->CloseEvent(Event);
  }
  return Status;
}
