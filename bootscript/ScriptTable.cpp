// The table operations. Before the lock the table lives in ACPI NVS pages that grow as entries
// come; after it, only the SMRAM instance adds entries, in place, and mirrors them into the lock
// box, because the resume path trusts the SMRAM copy and not the pages the OS can write.
#include "bootscript/ScriptTable.h"
#include "bootscript/LockBox.h"
#include "bootscript/RecorderState.h"

#include "common/MemoryHelpers.h"
#include "driver/DriverContext.h"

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

// Runtime entries are written here first, in the instance's own data (which lies in SMRAM in the
// only instance that records at runtime), with the terminator that follows them in the table:
// what goes to the lock box's data copy is taken from SMRAM, never read back from the table.
#define SCRIPT_MAX_ENTRY_LENGTH 255
extern "C" {
UINT8 StagedEntry[SCRIPT_MAX_ENTRY_LENGTH + SCRIPT_TERMINATOR_LENGTH + 1];
UINT32 StagedOffset; // where the staged entry goes in the table: it ends at UsedLength
}

// Rebuilds a table that someone else wrote from the copy the lock box took at the lock, through
// SMRAM: the copy is restored into SMRAM pool, sent to the data copy from there and then written
// over the table, so that nothing written into the table meanwhile can reach the data copy that
// resume trusts. FALSE when it cannot be done: the table cannot be trusted, and the entry is
// refused.
static BOOLEAN RebuildTable(SCRIPT_RECORDER_STATE* State) {
  VOID* Copy;
  if (EFI_ERROR(DriverSmst->SmmAllocatePool(EfiRuntimeServicesData, (UINTN)SavedScriptLength,
                                            &Copy)))
    return FALSE;
  UINTN Length = (UINTN)SavedScriptLength;
  BOOLEAN Restored = !EFI_ERROR(LockBoxRestore(&BootScriptBootTimeKey, Copy, &Length));
  if (Restored) {
    LockBoxUpdate(&BootScriptDataKey, 0, Copy, Length);
    MemCopy(TableHeader(State), Copy, Length);
    State->UsedLength = (UINT32)SavedScriptLength - SCRIPT_TERMINATOR_LENGTH;
  }
  DriverSmst->SmmFreePool(Copy);
  return Restored;
}

// The runtime path, in the SMRAM instance after the lock: the table's pages are fixed (the switch
// checked that they lie outside SMRAM), and they lie in memory that the OS owns, so the table is
// checked against the SMRAM record first.
static VOID* ScriptReserveRuntimeEntry(SCRIPT_RECORDER_STATE* State, UINT8 EntryLength) {
  // Read once: another processor may write it at any moment.
  UINT32 TotalLength = *(volatile UINT32*)&TableHeader(State)->TotalLength;
  if ((UINT64)TotalLength != (UINT64)State->UsedLength + SCRIPT_TERMINATOR_LENGTH &&
      !RebuildTable(State))
    return NULL;

  VOID* Entry = NULL;
  if ((UINT64)State->UsedLength + EntryLength + SCRIPT_TERMINATOR_LENGTH <=
      (UINT64)State->PageCount * EFI_PAGE_SIZE) {
    StagedOffset = State->UsedLength;
    // FF 00 03 and a spare byte, in one store at any alignment.
    UINT32 Terminator = SCRIPT_TERMINATOR_OPCODE | SCRIPT_TERMINATOR_LENGTH << 16;
    __builtin_memcpy(StagedEntry + EntryLength, &Terminator, sizeof(Terminator));
    State->UsedLength += EntryLength;
    ScriptCloseTable();
    Entry = StagedEntry;
  }

  // The total length goes to the data copy from the SMRAM record: read back from the table it
  // could have been changed by another processor since the check above.
  if (EntryLength != 0) {
    TotalLength = State->UsedLength + SCRIPT_TERMINATOR_LENGTH;
    LockBoxUpdate(&BootScriptDataKey, offsetof(SCRIPT_TABLE_HEADER, TotalLength), &TotalLength,
                  sizeof(TotalLength));
  }
  return Entry;
}

VOID* ScriptReserveEntry(UINT8 EntryLength) {
  SCRIPT_RECORDER_STATE* State = CurrentState;
  if (State == NULL)
    return NULL;
  // Before the lock, entries go to the table of the boot-time record, from instances outside
  // SMRAM only: that record and its table lie in memory that DXE code and devices can rewrite
  // under the instance in SMRAM, which records nothing until it works on its SMRAM record. A
  // SMRAM record copied before the table was locked names the same pages as the boot-time
  // record, which the ordinary instance still uses: it must neither move nor write them.
  if (!State->IsLocked)
    return DriverPlace == DRIVER_OUTSIDE_SMRAM ? ScriptReserveBootTimeEntry(EntryLength) : NULL;
  // After the lock only the instance that switched to its SMRAM record (which it marked as its
  // SMM copy) may add entries, and never to a table that did not exist at the lock.
  if (State != SmmState || State->ScriptAddress == 0)
    return NULL;
  return ScriptReserveRuntimeEntry(State, EntryLength);
}

VOID ScriptSyncEntry(VOID* Entry) {
  // Only runtime entries need it, and those were staged in SMRAM: the instance has switched to
  // its SMRAM record, which grants entries only once the table is locked. (Entry was granted, so
  // the instance has a record.)
  SCRIPT_RECORDER_STATE* State = CurrentState;
  if (State != SmmState)
    return;
  MemCopy((VOID*)(UINTN)(State->ScriptAddress + StagedOffset), Entry,
          State->UsedLength - StagedOffset);
  // The data copy keeps the length it had at the lock, so only the bytes of the entry that fall
  // inside it are sent. Runtime entries start at SavedScriptLength - 3 or later, so those bytes
  // lie in the staged entry and the terminator behind it.
  if (StagedOffset < SavedScriptLength)
    LockBoxUpdate(&BootScriptDataKey, StagedOffset, Entry,
                  (UINTN)(SavedScriptLength - StagedOffset));
}
