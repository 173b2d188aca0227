// The table operations. Before the lock the table lives in ACPI NVS pages that grow as entries
// come; after it, only the SMRAM instance adds entries, in place, and mirrors them into the lock
// box, because the resume path trusts the SMRAM copy and not the pages the OS can write.
#include "bootscript/ScriptTable.h"
#include "bootscript/LockBox.h"
#include "bootscript/RecorderState.h"

#include "common/MemoryHelpers.h"
#include "dxe/DriverContext.h"

#define SCRIPT_TERMINATOR_LENGTH sizeof(SCRIPT_TERMINATOR)

static SCRIPT_TABLE_HEADER* TableHeader(SCRIPT_RECORDER_STATE* State) {
  return (SCRIPT_TABLE_HEADER*)(UINTN)State->ScriptAddress;
}

// Pages of ACPI NVS below 4 GiB, where the resume path can reach them; 0 when none are left.
static EFI_PHYSICAL_ADDRESS AllocateTablePages(UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  if (EFI_ERROR(
          DriverBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, Pages, &Address)))
    return 0;
  return Address;
}

VOID ScriptCloseTable(VOID) {
  SCRIPT_RECORDER_STATE* State = CurrentState;
  if (State->ScriptAddress == 0)
    return;
  SCRIPT_TERMINATOR* Terminator =
      (SCRIPT_TERMINATOR*)(UINTN)(State->ScriptAddress + State->UsedLength);
  Terminator->OpCode = SCRIPT_TERMINATOR_OPCODE;
  Terminator->Length = SCRIPT_TERMINATOR_LENGTH;
  TableHeader(State)->TotalLength = State->UsedLength + SCRIPT_TERMINATOR_LENGTH;
}

VOID* ScriptReserveBootTimeEntry(UINT8 EntryLength) {
  SCRIPT_RECORDER_STATE* State = CurrentState;

  if (State->ScriptAddress == 0) {
    EFI_PHYSICAL_ADDRESS Address = AllocateTablePages(SCRIPT_INITIAL_PAGES);
    if (Address == 0)
      return NULL;
    // The reserved header bytes keep what the pages held: nothing reads them.
    SCRIPT_TABLE_HEADER* Header = (SCRIPT_TABLE_HEADER*)(UINTN)Address;
    Header->TotalLength = 0;
    Header->OpCode = SCRIPT_HEADER_OPCODE;
    Header->Length = sizeof(SCRIPT_TABLE_HEADER);
    State->UsedLength = sizeof(SCRIPT_TABLE_HEADER);
    State->PageCount = SCRIPT_INITIAL_PAGES;
    State->ScriptAddress = Address;
  }

  // Written without a subtraction so that no page count can make the limit wrap.
  UINT64 Needed = (UINT64)State->UsedLength + EntryLength + SCRIPT_TERMINATOR_LENGTH +
                  SCRIPT_RESERVED_PAGES * EFI_PAGE_SIZE;
  if (Needed > (UINT64)State->PageCount * EFI_PAGE_SIZE) {
    // PageCount is 16 bits wide: a growth that would wrap it is refused.
    if (State->PageCount > 0xFFFF - SCRIPT_GROWTH_PAGES)
      return NULL;
    EFI_PHYSICAL_ADDRESS Address = AllocateTablePages(State->PageCount + SCRIPT_GROWTH_PAGES);
    if (Address == 0)
      return NULL;
    // No terminator exists yet in this phase: the used bytes are the whole table. One growth is
    // always enough, since an entry is at most 255 bytes and a growth adds 8192.
    MemCopy((VOID*)(UINTN)Address, TableHeader(State), State->UsedLength);
    DriverBootServices->FreePages(State->ScriptAddress, State->PageCount);
    State->ScriptAddress = Address;
    State->PageCount += SCRIPT_GROWTH_PAGES;
  }

  VOID* Entry = (VOID*)(UINTN)(State->ScriptAddress + State->UsedLength);
  State->UsedLength += EntryLength;
  return Entry;
}

// The runtime path, in the SMRAM instance after the lock: the table's pages are fixed, and the
// pages lie in memory that the OS owns, so the table is checked against the SMRAM record first.
static VOID* ScriptReserveRuntimeEntry(SCRIPT_RECORDER_STATE* State, UINT8 EntryLength) {
  SCRIPT_TABLE_HEADER Header = *TableHeader(State);
  if ((UINT64)Header.TotalLength != (UINT64)State->UsedLength + SCRIPT_TERMINATOR_LENGTH) {
    // Someone else wrote the table: rebuild it from the copy taken at the lock, which drops the
    // runtime entries. When that copy cannot be had, the table cannot be trusted and its bytes
    // must not reach the data copy that the resume path relies on, so the entry is refused.
    UINTN Length = (UINTN)SavedScriptLength;
    if (EFI_ERROR(LockBoxRestore(&BootScriptBootTimeKey, TableHeader(State), &Length)))
      return NULL;
    LockBoxUpdate(&BootScriptDataKey, 0, TableHeader(State), Length);
    State->UsedLength = (UINT32)SavedScriptLength - SCRIPT_TERMINATOR_LENGTH;
  }

  VOID* Entry = NULL;
  if ((UINT64)State->UsedLength + EntryLength + SCRIPT_TERMINATOR_LENGTH <=
      (UINT64)State->PageCount * EFI_PAGE_SIZE) {
    Entry = (VOID*)(UINTN)(State->ScriptAddress + State->UsedLength);
    State->UsedLength += EntryLength;
    ScriptCloseTable();
  }

  // The total length goes to the data copy from the SMRAM record: read back from the table it
  // could have been changed by another processor since the check above.
  if (EntryLength != 0) {
    UINT32 TotalLength = State->UsedLength + SCRIPT_TERMINATOR_LENGTH;
    LockBoxUpdate(&BootScriptDataKey, offsetof(SCRIPT_TABLE_HEADER, TotalLength), &TotalLength,
                  sizeof(TotalLength));
  }
  return Entry;
}

VOID* ScriptReserveEntry(UINT8 EntryLength) {
  SCRIPT_RECORDER_STATE* State = CurrentState;
  if (State == NULL)
    return NULL;
  // A SMRAM record copied before the table was locked names the same pages as the boot-time
  // record, which the ordinary instance still uses: it must neither move nor write them.
  if (!State->IsLocked)
    return State->IsSmmCopy ? NULL : ScriptReserveBootTimeEntry(EntryLength);
  // After the lock only the instance that switched to the SMRAM record may add entries, and
  // never to a table that did not exist at the lock.
  if (!State->IsSmmCopy || State->ScriptAddress == 0)
    return NULL;
  return ScriptReserveRuntimeEntry(State, EntryLength);
}

VOID ScriptSyncEntry(VOID* Entry) {
  SCRIPT_RECORDER_STATE* State = CurrentState;
  if (State == NULL)
    return;
  // The data copy keeps the length it had at the lock, so only the bytes of the entry that fall
  // inside it are sent; an address below the table gives a huge offset and sends nothing.
  UINT64 Offset = (UINT64)(UINTN)Entry - State->ScriptAddress;
  if (State->IsLocked && State->IsSmmCopy && Offset < SavedScriptLength)
    LockBoxUpdate(&BootScriptDataKey, (UINTN)Offset, Entry, (UINTN)(SavedScriptLength - Offset));
}
