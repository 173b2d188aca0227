// The S3 boot-script recorder's interface to the rest of the driver.
#pragma once

#include "common/Base.h"

extern "C" {
// Finds or creates the recorder's state records and registers the ready-to-lock notifications,
// where the instance runs (which the entry has learnt before).
EFI_STATUS ScriptRecorderInit(VOID);

// Undoes what ScriptRecorderInit registered, for an entry that fails: the dispatcher unloads the
// image, so nothing may be left that calls into it. FALSE when a step could not be undone; what
// is still registered then stays valid, and the image must stay loaded.
BOOLEAN ScriptRecorderUnload(VOID);

// Room for one entry of EntryLength bytes at the end of the boot script, or NULL. At runtime, in
// the instance in SMRAM, the room lies in SMRAM: ScriptSyncEntry puts the entry in its place in
// the table.
VOID* ScriptReserveEntry(UINT8 EntryLength);

// After the caller has written the entry that ScriptReserveEntry gave it (Entry is what it
// returned): at runtime, puts the entry into the table and keeps the lock box copy in step.
VOID ScriptSyncEntry(VOID* Entry);
}
