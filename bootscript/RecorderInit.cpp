// Start-up of the recorder and its two ready-to-lock notifications.
#include "bootscript/LockBox.h"
#include "bootscript/RecorderState.h"
#include "bootscript/ScriptTable.h"

#include "common/MemoryHelpers.h"
#include "common/Protocol/SmmBase2.h"
#include "common/Protocol/SmmReadyToLock.h"
#include "driver/DriverContext.h"

extern "C" {
SCRIPT_RECORDER_STATE* CurrentState;
SCRIPT_RECORDER_STATE* SmmState;
UINT64 SavedScriptLength;
// Kept for the life of the driver: the notification must outlast the start-up.
EFI_EVENT DxeReadyToLockEvent;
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
  // Only an instance with a record registers the notification or calls it.
  SCRIPT_RECORDER_STATE* State = CurrentState;
  if (State->IsLocked)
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
// The boot-time record lies in ACPI NVS, so it is read once, into the SMRAM record, and the
// instance goes on from that copy. When the table still has to be locked, it is locked from the
// copy.
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;
  SCRIPT_RECORDER_STATE* BootTime = CurrentState;
  SCRIPT_RECORDER_STATE* Record = SmmState;
  if (BootTime == Record)
    return EFI_SUCCESS;
  // A SMRAM record that already names a table was copied by another module: it is not copied
  // again. It was copied from the same record in ACPI NVS, so it is checked all the same.
  if (Record->ScriptAddress == 0)
    MemCopy(Record, BootTime, sizeof(SCRIPT_RECORDER_STATE));
  // How far the table reaches once locked is the lock box's to say, when it has taken the copy:
  // the record in ACPI NVS was open to rewriting since then. Asked with no room, the lock box
  // answers with the length of its boot-time copy; it leaves the length at 0 when it keeps none.
  UINTN Length = 0;
  LockBoxRestore(&BootScriptBootTimeKey, Record, &Length);
  if (Length != 0)
    Record->UsedLength = (UINT32)Length - sizeof(SCRIPT_TERMINATOR);
  // What SMM code may then touch through the record is the table's pages: runtime entries stay
  // inside them, and so do the used bytes and the terminator that a lock writes and saves. A
  // table whose pages overlap SMRAM, or that the record says holds more than its pages do, is
  // dropped (the record then names none, and every entry is refused).
  UINT64 Reach = (UINT64)Record->PageCount * EFI_PAGE_SIZE;
  UINT64 Used = (UINT64)Record->UsedLength + sizeof(SCRIPT_TERMINATOR);
  if (Used > Reach || !IsOutsideSmram(Record->ScriptAddress, Reach))
    Record->ScriptAddress = 0;
  CurrentState = Record;
  if (!Record->IsLocked) {
    OnDxeSmmReadyToLock(NULL, NULL);
    // The ordinary instances go on from the boot-time record: once the copy is locked, it must
    // say so too.
    BootTime->IsLocked |= Record->IsLocked;
  }
  SavedScriptLength = Used; // the lock leaves the used length as it is
  Record->IsSmmCopy = TRUE;
  return EFI_SUCCESS;
}

// The boot-time record behind token 55: found, or created with the DXE notification that locks
// it. Only an instance outside SMRAM registers that notification, since DXE code must never call
// into SMRAM; the instance in SMRAM locks the record from its SMM notification instead. FALSE
// when the instance has no record: none could be allocated, or the one found is not usable.
static BOOLEAN StartBootTimeRecorder(PCD_PROTOCOL* Pcd) {
  EFI_BOOT_SERVICES* BootServices = DriverBootServices;
  UINT64 Record = Pcd->Get64(DxeRecorderStateToken);
  if (Record != 0) {
    // Another module created the record, and registered the notification that locks it. The
    // instance in SMRAM takes it only where the OS could have put it anyway: a token that names
    // SMRAM would have it act on SMRAM for whoever set the token.
    if (!IsOutsideSmram(Record, sizeof(SCRIPT_RECORDER_STATE)))
      return FALSE;
    CurrentState = (SCRIPT_RECORDER_STATE*)(UINTN)Record;
    return TRUE;
  }
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  if (EFI_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page)))
    return FALSE;
  Pcd->Set64(DxeRecorderStateToken, Page);
  CreatedBootTimeRecord = TRUE;
  MemZero((VOID*)(UINTN)Page, sizeof(SCRIPT_RECORDER_STATE));
  CurrentState = (SCRIPT_RECORDER_STATE*)(UINTN)Page;
  if (DriverPlace != DRIVER_OUTSIDE_SMRAM)
    return TRUE;

  // Signalled once at once: if SMRAM is already about to be locked, the notification runs
  // inside SignalEvent (start-up runs below TPL_CALLBACK) and locks the new record now.
  EFI_EVENT Event = NULL;
  VOID* Registration;
  BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeSmmReadyToLock, NULL, &Event);
  BootServices->RegisterProtocolNotify((EFI_GUID*)&gEfiDxeSmmReadyToLockProtocolGuid, Event,
                                       &Registration);
  BootServices->SignalEvent(Event);
  DxeReadyToLockEvent = Event;
  return TRUE;
}

// The SMRAM record behind token 56, in the instance that runs in SMRAM: found, when the token
// names a record that lies wholly in SMRAM, or created (and published under the token) otherwise.
// A token that names anything else was not set by code in SMM, and is not used.
static EFI_STATUS StartSmramRecorder(PCD_PROTOCOL* Pcd) {
  // 0 (no record yet) lies outside SMRAM too.
  UINT64 Record = Pcd->Get64(SmmRecorderStateToken);
  if (!IsInsideSmram(Record, sizeof(SCRIPT_RECORDER_STATE))) {
    VOID* Buffer;
    if (EFI_ERROR(DriverSmst->SmmAllocatePool(EfiRuntimeServicesData,
                                              sizeof(SCRIPT_RECORDER_STATE), &Buffer)))
      return EFI_OUT_OF_RESOURCES;
    Record = (UINTN)Buffer;
    Pcd->Set64(SmmRecorderStateToken, Record);
    MemZero(Buffer, sizeof(SCRIPT_RECORDER_STATE));
  }
  SmmState = (SCRIPT_RECORDER_STATE*)(UINTN)Record;
  return EFI_SUCCESS;
}

EFI_STATUS ScriptRecorderInit(VOID) {
  // Without the PCD protocol the records cannot be shared, so the recorder stays without one
  // and refuses every entry. An instance that does not know where it runs keeps none either.
  PCD_PROTOCOL* Pcd = GetPcdProtocol();
  if (Pcd == NULL)
    return EFI_NOT_FOUND;
  if (DriverPlace == DRIVER_PLACE_UNKNOWN)
    return EFI_UNSUPPORTED;
  if (DriverPlace == DRIVER_OUTSIDE_SMRAM)
    return StartBootTimeRecorder(Pcd) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;

  // In SMRAM, the SMRAM record comes first: a boot-time record that this instance creates is
  // locked by nothing but its SMM notification, so it is created only when that can follow.
  EFI_STATUS Status = StartSmramRecorder(Pcd);
  if (EFI_ERROR(Status))
    return Status;
  if (!StartBootTimeRecorder(Pcd))
    return EFI_OUT_OF_RESOURCES;
  DriverSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                        &SmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

BOOLEAN ScriptRecorderUnload(VOID) {
  // The record first: while the token names it, the notification that locks it must stay. The
  // record stays in ACPI NVS, but no longer names a table that someone will lock: the next
  // instance that starts creates its own and registers the notification that locks it.
  if (CreatedBootTimeRecord &&
      EFI_ERROR(CachedPcdProtocol->Set64(DxeRecorderStateToken, 0))) // found when it was created
    return FALSE;
  // Closing the event also ends its protocol notification.
  if (DxeReadyToLockEvent != NULL && EFI_ERROR(DriverBootServices->CloseEvent(DxeReadyToLockEvent)))
    return FALSE;
  // A NULL function removes the registration.
  if (SmmReadyToLockRegistration != NULL &&
      EFI_ERROR(DriverSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, NULL,
                                                      &SmmReadyToLockRegistration)))
    return FALSE;
  return TRUE;
}
