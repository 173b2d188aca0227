// The recorder's state record, the globals that point to it and the lock box keys under which
// the table is kept. The record is shared with every other module that carries the recorder
// (through PCD tokens 55 and 56), so its layout is an interface and never changes.
#pragma once

#include "common/Guid.h"

#pragma pack(push, 1)
typedef struct {
  UINT64 ScriptAddress; // physical address of the table; 0 while none exists
  UINT32 UsedLength;    // header and entries, without the terminator
  UINT16 PageCount;     // 4 KiB pages allocated for the table
  BOOLEAN IsLocked;     // closed and saved at DXE ready-to-lock; never cleared
  BOOLEAN IsSmmCopy;    // set in the SMRAM record once the recorder switched to it
} SCRIPT_RECORDER_STATE;
#pragma pack(pop)

static_assert(sizeof(SCRIPT_RECORDER_STATE) == 16, "SCRIPT_RECORDER_STATE is 16 bytes");
static_assert(offsetof(SCRIPT_RECORDER_STATE, ScriptAddress) == 0 &&
                  offsetof(SCRIPT_RECORDER_STATE, UsedLength) == 8 &&
                  offsetof(SCRIPT_RECORDER_STATE, PageCount) == 12 &&
                  offsetof(SCRIPT_RECORDER_STATE, IsLocked) == 14 &&
                  offsetof(SCRIPT_RECORDER_STATE, IsSmmCopy) == 15,
              "SCRIPT_RECORDER_STATE field offsets");

// PCD tokens that hold the addresses of the boot-time record (in ACPI NVS) and of the SMRAM
// record; 0 until some module has created the record.
inline constexpr UINTN DxeRecorderStateToken = 55;
inline constexpr UINTN SmmRecorderStateToken = 56;

// The live table; kept in step with the runtime entries.
inline constexpr EFI_GUID BootScriptDataKey = MakeGuid("AEA6B965-DCF5-4311-B4B8-0F12464494D2");
// The table as it was at the lock; never updated, so a tampered table can be rebuilt from it.
inline constexpr EFI_GUID BootScriptBootTimeKey = MakeGuid("B5AF1D7A-B8CF-4EB3-8925-A820E16B687D");
// The table's address (the first 8 bytes of the boot-time record).
inline constexpr EFI_GUID BootScriptHeaderKey = MakeGuid("1810AB4A-2314-4DF6-81EB-67C6EC058591");

extern "C" {
// The record in use: the boot-time record after start-up, the SMRAM record after the switch.
extern SCRIPT_RECORDER_STATE* CurrentState;
// The SMRAM record; NULL in an instance outside SMRAM.
extern SCRIPT_RECORDER_STATE* SmmState;
// UsedLength + 3 of the SMRAM record at the switch: how far the data lock box copy reaches.
extern UINT64 SavedScriptLength;
}
