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
    VOID* Interface = NULL;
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

  // A new handle: the image handle stays free of the board's interface.
  EFI_HANDLE Handle = NULL;
  DriverBootServices->InstallProtocolInterface(&Handle, (EFI_GUID*)&gBoardHookProtocolGuid,
                                               EFI_NATIVE_INTERFACE, (VOID*)&gBoardHookProtocol);

  EFI_EVENT Event;
  EFI_STATUS Status = DriverBootServices->CreateEventEx(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, NULL, &gEfiEventReadyToBootGuid, &Event);
  // An error makes the dispatcher unload the image, and the installed table lies inside it:
  // take it back out so that nobody calls into released memory.
  if (EFI_ERROR(Status) && Handle != NULL)
    DriverBootServices->UninstallProtocolInterface(Handle, (EFI_GUID*)&gBoardHookProtocolGuid,
                                                   (VOID*)&gBoardHookProtocol);
  return Status;
}
