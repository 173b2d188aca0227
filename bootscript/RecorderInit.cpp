// Start-up of the recorder and its two ready-to-lock notifications.
#include "bootscript/LockBox.h"
#include "bootscript/RecorderState.h"
#include "bootscript/ScriptTable.h"

#include "common/MemoryHelpers.h"
#include "common/Protocol/SmmBase2.h"
#include "common/Protocol/SmmReadyToLock.h"
#include "dxe/DriverContext.h"

extern "C" {
SCRIPT_RECORDER_STATE* CurrentState;
SCRIPT_RECORDER_STATE* SmmState;
UINT64 SavedScriptLength;
// Kept for the life of the driver: the notification must outlast the start-up.
EFI_EVENT DxeReadyToLockEvent;

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID* Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
}

// Closes, locks and saves the table once SMRAM is about to be locked: after this point the
// only trustworthy copies of the table are the ones in SMRAM.
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  VOID* Interface = NULL;
  if (EFI_ERROR(DriverBootServices->LocateProtocol((EFI_GUID*)&gEfiDxeSmmReadyToLockProtocolGuid,
                                                   NULL, &Interface)))
    return;
  SCRIPT_RECORDER_STATE* State = CurrentState;
  if (State == NULL || State->IsLocked)
    return;

  ScriptCloseTable();
  // Locked before the saves, so that a failed save still ends the boot-time phase.
  State->IsLocked = TRUE;
  VOID* Table = (VOID*)(UINTN)State->ScriptAddress;
  UINTN Length = (UINTN)State->UsedLength + sizeof(SCRIPT_TERMINATOR);
  LockBoxSave(&BootScriptDataKey, Table, Length);
  LockBoxSetAttributes(&BootScriptDataKey, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  LockBoxSave(&BootScriptBootTimeKey, Table, Length);
  LockBoxSave(&BootScriptHeaderKey, State, sizeof(State->ScriptAddress));
  LockBoxSetAttributes(&BootScriptHeaderKey, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
}

// Inside SMM: from now on this instance works on the SMRAM record, which the OS cannot reach.
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  if (CurrentState == SmmState)
    return EFI_SUCCESS;
  OnDxeSmmReadyToLock(NULL, NULL);
  // A SMRAM record that already names a table was copied by another module: it stays as it is.
  if (SmmState->ScriptAddress == 0)
    MemCopy(SmmState, CurrentState, sizeof(SCRIPT_RECORDER_STATE));
  SavedScriptLength = (UINT64)SmmState->UsedLength + sizeof(SCRIPT_TERMINATOR);
  CurrentState = SmmState;
  SmmState->IsSmmCopy = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS ScriptRecorderInit(VOID) {
  EFI_BOOT_SERVICES* BootServices = DriverBootServices;

  // Without the PCD protocol the records cannot be shared, so the recorder stays without one
  // and refuses every entry.
  PCD_PROTOCOL* Pcd = GetPcdProtocol();
  if (Pcd == NULL)
    return EFI_NOT_FOUND;

  UINT64 Record = Pcd->Get64(DxeRecorderStateToken);
  if (Record != 0) {
    // Another module created the record, and registered the notification that locks it.
    CurrentState = (SCRIPT_RECORDER_STATE*)(UINTN)Record;
  } else {
    EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
    if (EFI_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page)))
      return EFI_OUT_OF_RESOURCES;
    Pcd->Set64(DxeRecorderStateToken, Page);
    MemZero((VOID*)(UINTN)Page, sizeof(SCRIPT_RECORDER_STATE));
    CurrentState = (SCRIPT_RECORDER_STATE*)(UINTN)Page;

    // Signalled once at once: if SMRAM is already about to be locked, the notification runs
    // inside SignalEvent (start-up runs below TPL_CALLBACK) and locks the new record now.
    EFI_EVENT Event = NULL;
    VOID* Registration = NULL;
    BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeSmmReadyToLock, NULL, &Event);
    BootServices->RegisterProtocolNotify((EFI_GUID*)&gEfiDxeSmmReadyToLockProtocolGuid, Event,
                                         &Registration);
    BootServices->SignalEvent(Event);
    DxeReadyToLockEvent = Event;
  }

  // The rest concerns only the instance of the image that runs inside SMRAM.
  EFI_SMM_BASE2_PROTOCOL* SmmBase = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol((EFI_GUID*)&gEfiSmmBase2ProtocolGuid, NULL,
                                             (VOID**)&SmmBase)))
    return EFI_SUCCESS;
  BOOLEAN InSmram = FALSE;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) || !InSmram)
    return EFI_SUCCESS;
  EFI_SMM_SYSTEM_TABLE2* Smst = NULL;
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst)))
    return EFI_SUCCESS;

  UINT64 SmmRecord = Pcd->Get64(SmmRecorderStateToken);
  if (SmmRecord == 0) {
    VOID* Buffer = NULL;
    if (EFI_ERROR(
            Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(SCRIPT_RECORDER_STATE), &Buffer)))
      return EFI_OUT_OF_RESOURCES;
    SmmRecord = (UINTN)Buffer;
    Pcd->Set64(SmmRecorderStateToken, SmmRecord);
    MemZero(Buffer, sizeof(SCRIPT_RECORDER_STATE));
  }
  SmmState = (SCRIPT_RECORDER_STATE*)(UINTN)SmmRecord;

  VOID* SmmRegistration = NULL;
  Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                  &SmmRegistration);
  return EFI_SUCCESS;
}
