// Slot 8: the board's settings written into the caller's policy record, then the flag bytes of
// the record's two small tables derived from the mode bytes just written.
#include "driver/DriverContext.h"
#include "dxe/HookServices.h"

// Where the derivation reads and writes in the caller's record.
#define POLICY_MODE_GROUP0 584 // + entry
#define POLICY_MODE_GROUP1 588 // + entry
#define POLICY_FIRST_TABLE 2251
#define POLICY_SECOND_TABLE 2404
#define POLICY_TABLE_ENTRY_SIZE 11
#define POLICY_FLAGS_GROUP0 4 // three flag bytes of group 0 within an entry
#define POLICY_FLAGS_GROUP1 8 // and of group 1
#define POLICY_ENTRIES 2

// One fixed setting of the board: a byte, or a little-endian UINT16.
typedef struct {
  UINT16 Offset;
  UINT8 Width;
  UINT8 Value;
} POLICY_SETTING;

// The settings of entry 0, then those of entry 1, each in the order they are written.
static constexpr POLICY_SETTING BoardSettings[] = {
    {592, 1, 1}, {11, 1, 1}, {13, 1, 1},  {15, 1, 1},  {17, 1, 1},   {56, 2, 14},  {60, 2, 15},
    {588, 1, 3}, {68, 2, 3}, {584, 1, 4}, {64, 2, 16}, {2253, 1, 1}, {2406, 1, 1},
    {585, 1, 4}, {593, 1, 1}, {78, 2, 6}, {589, 1, 3},  {82, 2, 5},   {21, 1, 1},   {76, 2, 4},
    {22, 1, 1},  {24, 1, 1},  {26, 1, 1}, {86, 2, 1},   {28, 1, 1},   {90, 2, 2},   {2264, 1, 1},
    {2417, 1, 1},
};
#define POLICY_SETTING_COUNT (sizeof(BoardSettings) / sizeof(BoardSettings[0]))
#define POLICY_ENTRY0_SETTINGS 13

// The image keeps the table in the least flash: each setting in one UINT16 (the offset in bits
// 11:0, the value minus 1 in bits 15:12), and which of them are UINT16s as one bit each. Built
// at compile time from the table above, which itself costs nothing.
#define POLICY_OFFSET_MASK 0x0FFF
#define POLICY_VALUE_SHIFT 12
typedef struct {
  UINT16 Setting[POLICY_SETTING_COUNT];
  UINT32 Words;
} PACKED_POLICY;

static constexpr bool PolicyFitsPacking() {
  for (const POLICY_SETTING& Entry : BoardSettings)
    if (Entry.Offset > POLICY_OFFSET_MASK || Entry.Value < 1 || Entry.Value > 16 ||
        (Entry.Width != 1 && Entry.Width != 2))
      return false;
  return POLICY_SETTING_COUNT <= 32;
}
static_assert(PolicyFitsPacking(), "every board setting fits the packed form");

static constexpr PACKED_POLICY PackPolicy() {
  PACKED_POLICY Packed = {};
  for (UINTN Index = 0; Index < POLICY_SETTING_COUNT; Index++) {
    Packed.Setting[Index] =
        (UINT16)(BoardSettings[Index].Offset | (BoardSettings[Index].Value - 1) << POLICY_VALUE_SHIFT);
    if (BoardSettings[Index].Width == 2)
      Packed.Words |= 1u << Index;
  }
  return Packed;
}
static const PACKED_POLICY Policy = PackPolicy();

// Where each entry's settings end in the table.
static const UINT8 SettingsEnd[POLICY_ENTRIES] = {POLICY_ENTRY0_SETTINGS, POLICY_SETTING_COUNT};

// Per group, the mode that turns flags on and which of the group's three flag bytes it sets
// (bit n: byte n). The first table only ever gains ones; the second gets every flag byte of
// the group written, zeros included.
typedef struct {
  UINT8 FlagOffset;
  UINT8 Mode;
  UINT8 Ones;
} POLICY_FLAG_RULE;

static const POLICY_FLAG_RULE FlagRules[2] = {
    {POLICY_FLAGS_GROUP0, 4, 0x7},
    {POLICY_FLAGS_GROUP1, 3, 0x5},
};

extern "C" {

// The board knows one mode per group; any other mode leaves the flags as they are, so that a
// record prepared for another board is not rewritten with guesses. Group is 0 or 1: the only
// caller passes those two.
VOID EFIAPI DerivePolicyFlags(UINT8 Group, UINT8 Entry, UINT8 Mode, UINT8* FirstTable,
                              UINT8* SecondTable) {
  if (Mode != FlagRules[Group].Mode)
    return;
  UINTN Offset = (UINTN)Entry * POLICY_TABLE_ENTRY_SIZE + FlagRules[Group].FlagOffset;
  for (UINT8 Flag = 0; Flag < 3; Flag++)
    if ((FlagRules[Group].Ones >> Flag) & 1)
      FirstTable[Offset + Flag] = 1;
  for (UINT8 Flag = 0; Flag < 3; Flag++)
    SecondTable[Offset + Flag] = (FlagRules[Group].Ones >> Flag) & 1;
}

EFI_STATUS EFIAPI HookFillPolicy(UINT8* PolicyRecord) {
  // Called in SMM, the service acts for a caller outside it: never on SMRAM.
  if (!IsOutsideSmram((UINTN)PolicyRecord, BOARD_POLICY_RECORD_SIZE))
    return EFI_ACCESS_DENIED;
  UINTN Index = 0;
  for (UINT8 Entry = 0; Entry < POLICY_ENTRIES; Entry++) {
    for (; Index < SettingsEnd[Entry]; Index++) {
      UINT8* Byte = PolicyRecord + (Policy.Setting[Index] & POLICY_OFFSET_MASK);
      Byte[0] = (UINT8)((Policy.Setting[Index] >> POLICY_VALUE_SHIFT) + 1);
      if ((Policy.Words >> Index) & 1)
        Byte[1] = 0;
    }
    // The modes are read back from the record, as the caller will see them.
    DerivePolicyFlags(0, Entry, PolicyRecord[POLICY_MODE_GROUP0 + Entry],
                      PolicyRecord + POLICY_FIRST_TABLE, PolicyRecord + POLICY_SECOND_TABLE);
    DerivePolicyFlags(1, Entry, PolicyRecord[POLICY_MODE_GROUP1 + Entry],
                      PolicyRecord + POLICY_FIRST_TABLE, PolicyRecord + POLICY_SECOND_TABLE);
  }
  return EFI_SUCCESS;
}

} // extern "C"
