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
EFI_SMM_SYSTEM_TABLE2* DriverSmst;
// What a failed entry must take back: the boot-time record this instance published under the
// token, and its SMM notification.
BOOLEAN CreatedBootTimeRecord;
VOID* SmmReadyToLockRegistration;

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID* Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
}

// Closes, locks and saves the table once SMRAM is about to be locked: after this point the
// only trustworthy copies of the table are the ones in SMRAM.
VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  VOID* Interface;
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

// Steps of the start-up that every instance runs: the boot-time record behind token 55, and the
// DXE notification that locks it when this instance created it.
static EFI_STATUS StartBootTimeRecorder(PCD_PROTOCOL* Pcd) {
  EFI_BOOT_SERVICES* BootServices = DriverBootServices;
  UINT64 Record = Pcd->Get64(DxeRecorderStateToken);
  if (Record != 0) {
    // Another module created the record, and registered the notification that locks it.
    CurrentState = (SCRIPT_RECORDER_STATE*)(UINTN)Record;
    return EFI_SUCCESS;
  }
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  if (EFI_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page)))
    return EFI_OUT_OF_RESOURCES;
  Pcd->Set64(DxeRecorderStateToken, Page);
  CreatedBootTimeRecord = TRUE;
  MemZero((VOID*)(UINTN)Page, sizeof(SCRIPT_RECORDER_STATE));
  CurrentState = (SCRIPT_RECORDER_STATE*)(UINTN)Page;

  // Signalled once at once: if SMRAM is already about to be locked, the notification runs
  // inside SignalEvent (start-up runs below TPL_CALLBACK) and locks the new record now.
  EFI_EVENT Event = NULL;
  VOID* Registration;
  BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeSmmReadyToLock, NULL, &Event);
  BootServices->RegisterProtocolNotify((EFI_GUID*)&gEfiDxeSmmReadyToLockProtocolGuid, Event,
                                       &Registration);
  BootServices->SignalEvent(Event);
  DxeReadyToLockEvent = Event;
  return EFI_SUCCESS;
}

static VOID CloseDxeReadyToLockEvent(VOID) {
  if (DxeReadyToLockEvent != NULL) {
    DriverBootServices->CloseEvent(DxeReadyToLockEvent);
    DxeReadyToLockEvent = NULL;
  }
}

// Whether this image runs inside SMRAM, and the SMM System Table there (which code in SMM can
// always have). Learnt even when the records could not be had: the instance in SMRAM must
// publish its protocol for SMM callers.
static EFI_SMM_SYSTEM_TABLE2* FindSmst(VOID) {
  EFI_SMM_BASE2_PROTOCOL* SmmBase;
  if (EFI_ERROR(DriverBootServices->LocateProtocol((EFI_GUID*)&gEfiSmmBase2ProtocolGuid, NULL,
                                                   (VOID**)&SmmBase)))
    return NULL;
  BOOLEAN InSmram;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) || !InSmram)
    return NULL;
  // SMRAM is closed to DXE code: a DXE notification whose function lies here could never run.
  // The SMM ready-to-lock notification locks the table from inside SMM instead.
  CloseDxeReadyToLockEvent();
  EFI_SMM_SYSTEM_TABLE2* Smst;
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst)))
    return NULL;
  DriverSmst = Smst;
  return Smst;
}

EFI_STATUS ScriptRecorderInit(VOID) {
  // Without the PCD protocol the records cannot be shared, so the recorder stays without one
  // and refuses every entry.
  PCD_PROTOCOL* Pcd = GetPcdProtocol();
  EFI_STATUS Status = Pcd == NULL ? EFI_NOT_FOUND : StartBootTimeRecorder(Pcd);

  // The rest concerns only the instance of the image that runs inside SMRAM.
  EFI_SMM_SYSTEM_TABLE2* Smst = FindSmst();
  if (EFI_ERROR(Status) || Smst == NULL)
    return Status;

  UINT64 SmmRecord = Pcd->Get64(SmmRecorderStateToken);
  if (SmmRecord == 0) {
    VOID* Buffer;
    if (EFI_ERROR(
            Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(SCRIPT_RECORDER_STATE), &Buffer)))
      return EFI_OUT_OF_RESOURCES;
    SmmRecord = (UINTN)Buffer;
    Pcd->Set64(SmmRecorderStateToken, SmmRecord);
    MemZero(Buffer, sizeof(SCRIPT_RECORDER_STATE));
  }
  SmmState = (SCRIPT_RECORDER_STATE*)(UINTN)SmmRecord;

  Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                  &SmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

VOID ScriptRecorderUnload(VOID) {
  // Closing the event also ends its protocol notification.
  CloseDxeReadyToLockEvent();
  // The record stays in ACPI NVS, but no longer names a table that someone will lock: the next
  // instance that starts creates its own and registers the notification that locks it.
  if (CreatedBootTimeRecord)
    GetPcdProtocol()->Set64(DxeRecorderStateToken, 0); // found before, so no lookup
  // A NULL function removes the registration.
  if (SmmReadyToLockRegistration != NULL)
    DriverSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, NULL,
                                          &SmmReadyToLockRegistration);
}
