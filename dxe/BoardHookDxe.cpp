// Entry of the DXE driver: set up the chipset function, start the boot-script recorder, publish
// BOARD_HOOK_PROTOCOL and join the ready-to-boot event group.
#include "bootscript/ScriptRecorder.h"
#include "common/HwIo.h"
#include "driver/DriverContext.h"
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

static VOID SetUpChipset(VOID) {
  if ((MmioRead8(CHIPSET_CONTROL_REGISTER) & CHIPSET_CONTROL_ENABLE) != 0)
    return;
  MmioWrite16(CHIPSET_BASE_REGISTER, CHIPSET_BASE_VALUE);
  // Read again: the base write may change the control register's other bits.
  MmioWrite8(CHIPSET_CONTROL_REGISTER,
             (UINT8)(MmioRead8(CHIPSET_CONTROL_REGISTER) | CHIPSET_CONTROL_ENABLE));
}

// Takes back what points into the image before an entry that fails returns, since the dispatcher
// then unloads the image. Each step that fails leaves everything that remains registered valid:
// the caller then keeps the image loaded. FALSE when a step failed.
static BOOLEAN UndoEntry(EFI_UNINSTALL_PROTOCOL_INTERFACE Uninstall, EFI_HANDLE Handle) {
  if (Handle != NULL &&
      EFI_ERROR(Uninstall(Handle, (EFI_GUID*)&gBoardHookProtocolGuid, (VOID*)&gBoardHookProtocol)))
    return FALSE;
  return ScriptRecorderUnload();
}

extern "C" EFI_STATUS EFIAPI BoardHookDxeEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  DriverBootServices = SystemTable->BootServices;
  SetUpChipset();
  // Where the instance runs decides where it may register anything: nothing is registered before
  // it is known.
  LearnWhereDriverRuns();
  // A recorder without state only refuses boot-script entries; the protocol is still wanted.
  ScriptRecorderInit();

  // The instance in SMRAM serves SMM callers: its table goes into the SMM protocol database,
  // where no DXE caller can find code it may not run. A new handle either way: the image handle
  // stays free of the board's interface. An instance that does not know where it runs publishes
  // nothing.
  EFI_INSTALL_PROTOCOL_INTERFACE Install = DriverBootServices->InstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE Uninstall = DriverBootServices->UninstallProtocolInterface;
  if (DriverPlace == DRIVER_IN_SMRAM) {
    Install = DriverSmst->SmmInstallProtocolInterface;
    Uninstall = DriverSmst->SmmUninstallProtocolInterface;
  }
  EFI_HANDLE Handle = NULL;
  if (DriverPlace != DRIVER_PLACE_UNKNOWN)
    Install(&Handle, (EFI_GUID*)&gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
            (VOID*)&gBoardHookProtocol);

  EFI_EVENT Event;
  EFI_STATUS Status = DriverBootServices->CreateEventEx(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, NULL, &gEfiEventReadyToBootGuid, &Event);
  if (EFI_ERROR(Status)) {
    // An error makes the dispatcher unload the image: nothing may be left that calls into it.
    // What cannot be taken back keeps the image loaded instead, as a success.
    if (!UndoEntry(Uninstall, Handle))
      return EFI_SUCCESS;
  } else if (DriverPlace != DRIVER_OUTSIDE_SMRAM) {
    // The group is signalled by DXE code, which must never call into SMRAM; OnReadyToBoot has
    // nothing to do, so an instance that may lie there leaves the group at once.
    DriverBootServices->CloseEvent(Event);
  }
  return Status;
}
