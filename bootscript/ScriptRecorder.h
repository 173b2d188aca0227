// The S3 boot-script recorder's interface to the rest of the driver.
#pragma once

#include "common/Base.h"

extern "C" {
// Finds or creates the recorder's state records and registers the ready-to-lock notifications.
EFI_STATUS ScriptRecorderInit(VOID);

// Room for one entry of EntryLength bytes at the end of the boot script, or NULL.
VOID* ScriptReserveEntry(UINT8 EntryLength);

// After the caller has written the entry that ScriptReserveEntry gave it: keeps the lock box
// copy of the table in step at runtime.
VOID ScriptSyncEntry(VOID* Entry);
}
