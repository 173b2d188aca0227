// The S3 boot-script recorder's interface to the rest of the driver.
#pragma once

#include "common/Base.h"

extern "C" {
// Finds or creates the recorder's state records and registers the ready-to-lock notifications;
// also learns whether the image runs in SMRAM (DriverSmst).
EFI_STATUS ScriptRecorderInit(VOID);

// Undoes what ScriptRecorderInit registered, for an entry that fails: the dispatcher unloads the
// image, so nothing may be left that calls into it.
VOID ScriptRecorderUnload(VOID);

// Room for one entry of EntryLength bytes at the end of the boot script, or NULL.
VOID* ScriptReserveEntry(UINT8 EntryLength);

// After the caller has written the entry that ScriptReserveEntry gave it: keeps the lock box
// copy of the table in step at runtime.
VOID ScriptSyncEntry(VOID* Entry);
}
