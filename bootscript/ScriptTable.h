// BOOT_SCRIPT_TABLE: a header, entries back to back and a terminator, every one of them framed
// by the same OpCode and Length. Byte-packed and little-endian; the resume path reads it.
#pragma once

#include "bootscript/ScriptRecorder.h"

#define SCRIPT_HEADER_OPCODE 0x00AA
#define SCRIPT_TERMINATOR_OPCODE 0x00FF

// A new table has 4 pages; at boot time the last 2 are held back for the entries that the
// SMRAM instance adds at runtime, when the table can no longer move, and each growth adds 2.
#define SCRIPT_INITIAL_PAGES 4
#define SCRIPT_RESERVED_PAGES 2
#define SCRIPT_GROWTH_PAGES 2

#pragma pack(push, 1)
typedef struct {
  UINT16 OpCode;
  UINT8 Length;
} SCRIPT_ENTRY_FRAME;

typedef struct {
  UINT16 OpCode; // SCRIPT_HEADER_OPCODE
  UINT8 Length;  // 13
  UINT8 Reserved1[2];
  UINT32 TotalLength; // with the terminator; 0 until the first close
  UINT8 Reserved2[4];
} SCRIPT_TABLE_HEADER;

typedef SCRIPT_ENTRY_FRAME SCRIPT_TERMINATOR; // FF 00 03
#pragma pack(pop)

static_assert(sizeof(SCRIPT_ENTRY_FRAME) == 3, "SCRIPT_ENTRY_FRAME is 3 bytes");
static_assert(offsetof(SCRIPT_ENTRY_FRAME, Length) == 2, "SCRIPT_ENTRY_FRAME field offsets");
static_assert(sizeof(SCRIPT_TABLE_HEADER) == 13, "SCRIPT_TABLE_HEADER is 13 bytes");
static_assert(offsetof(SCRIPT_TABLE_HEADER, Length) == 2 &&
                  offsetof(SCRIPT_TABLE_HEADER, TotalLength) == 5 &&
                  offsetof(SCRIPT_TABLE_HEADER, Reserved2) == 9,
              "SCRIPT_TABLE_HEADER field offsets");

extern "C" {
// Room at the end of the table before the lock: creates the table, or grows it, as needed.
VOID* ScriptReserveBootTimeEntry(UINT8 EntryLength);

// Writes the terminator behind the last entry and the total length into the header.
VOID ScriptCloseTable(VOID);
}
