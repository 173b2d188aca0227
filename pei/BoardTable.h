// BOARD_TABLE: four 113-byte records that describe this board, handed out by address.
//
// The table is generated at compile time from the few values that differ between records, so
// that what the board is stands here once and the 452 bytes follow from it.
#pragma once

#include "common/Base.h"

#define BOARD_TABLE_RECORD_COUNT 4
#define BOARD_TABLE_ENTRY_COUNT 20

#pragma pack(push, 1)
typedef struct {
  UINT8 MajorIndex;
  UINT8 HeadBytes1[3];
  UINT8 MinorIndex;
  UINT8 HeadBytes2[8];
  UINT8 WideEntry[BOARD_TABLE_ENTRY_COUNT][4];
  UINT8 NarrowEntry[BOARD_TABLE_ENTRY_COUNT];
} BOARD_TABLE_RECORD;

typedef struct {
  BOARD_TABLE_RECORD Record[BOARD_TABLE_RECORD_COUNT];
} BOARD_TABLE;
#pragma pack(pop)

static_assert(sizeof(BOARD_TABLE_RECORD) == 113, "a board table record is 113 bytes");
static_assert(offsetof(BOARD_TABLE_RECORD, MinorIndex) == 4 &&
                  offsetof(BOARD_TABLE_RECORD, HeadBytes2) == 5 &&
                  offsetof(BOARD_TABLE_RECORD, WideEntry) == 13 &&
                  offsetof(BOARD_TABLE_RECORD, NarrowEntry) == 93,
              "board table record layout");
static_assert(sizeof(BOARD_TABLE) == 452, "the board table is 452 bytes");

namespace BoardTableDetail {

// The same in every record: the head around the two indices, and every wide entry.
inline constexpr UINT8 HeadBytes1[3] = {0x07, 0x00, 0x2E};
inline constexpr UINT8 HeadBytes2[8] = {0x08, 0x28, 0x32, 0x00, 0x02, 0x01, 0x41, 0x05};
inline constexpr UINT8 WideEntry[4] = {0x3F, 0x35, 0x35, 0x2B}; // 0x2B35353F little-endian

struct RecordValues {
  UINT8 MajorIndex;
  UINT8 MinorIndex;
  UINT8 Narrow[BOARD_TABLE_ENTRY_COUNT];
};

// What differs, in ascending order of MajorIndex, then MinorIndex.
inline constexpr RecordValues Records[BOARD_TABLE_RECORD_COUNT] = {
    {0x00, 0x00, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {0x00, 0x01, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    {0x01, 0x00, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {0x01, 0x01, {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}},
};

constexpr BOARD_TABLE_RECORD MakeRecord(const RecordValues& Values) {
  BOARD_TABLE_RECORD Record = {};
  Record.MajorIndex = Values.MajorIndex;
  Record.MinorIndex = Values.MinorIndex;
  for (int Index = 0; Index < 3; Index++)
    Record.HeadBytes1[Index] = HeadBytes1[Index];
  for (int Index = 0; Index < 8; Index++)
    Record.HeadBytes2[Index] = HeadBytes2[Index];
  for (int Entry = 0; Entry < BOARD_TABLE_ENTRY_COUNT; Entry++) {
    for (int Index = 0; Index < 4; Index++)
      Record.WideEntry[Entry][Index] = WideEntry[Index];
    Record.NarrowEntry[Entry] = Values.Narrow[Entry];
  }
  return Record;
}

constexpr BOARD_TABLE MakeTable() {
  BOARD_TABLE Table = {};
  for (int Index = 0; Index < BOARD_TABLE_RECORD_COUNT; Index++)
    Table.Record[Index] = MakeRecord(Records[Index]);
  return Table;
}

} // namespace BoardTableDetail

// The board's table, a constant of the image.
inline constexpr BOARD_TABLE gBoardTable = BoardTableDetail::MakeTable();
