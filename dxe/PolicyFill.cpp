// Slot 8: the board's settings written into the caller's policy record, then the flag bytes of
// the record's two small tables derived from the mode bytes just written.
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

// One fixed setting: a byte, or a little-endian UINT16 (every value of the board fits a byte).
typedef struct {
  UINT16 Offset;
  UINT8 Width;
  UINT8 Value;
} POLICY_SETTING;

static const POLICY_SETTING Entry0Settings[] = {
    {592, 1, 1}, {11, 1, 1}, {13, 1, 1},  {15, 1, 1},  {17, 1, 1},   {56, 2, 14},  {60, 2, 15},
    {588, 1, 3}, {68, 2, 3}, {584, 1, 4}, {64, 2, 16}, {2253, 1, 1}, {2406, 1, 1},
};

static const POLICY_SETTING Entry1Settings[] = {
    {585, 1, 4}, {593, 1, 1}, {78, 2, 6}, {589, 1, 3},  {82, 2, 5},
    {21, 1, 1},  {76, 2, 4},  {22, 1, 1}, {24, 1, 1},   {26, 1, 1},
    {86, 2, 1},  {28, 1, 1},  {90, 2, 2}, {2264, 1, 1}, {2417, 1, 1},
};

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

static VOID ApplySettings(UINT8* Record, const POLICY_SETTING* Settings, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Record[Settings[Index].Offset] = Settings[Index].Value;
    if (Settings[Index].Width == 2)
      Record[Settings[Index].Offset + 1] = 0;
  }
}

extern "C" {

// The board knows one mode per group; any other mode leaves the flags as they are, so that a
// record prepared for another board is not rewritten with guesses.
VOID EFIAPI DerivePolicyFlags(UINT8 Group, UINT8 Entry, UINT8 Mode, UINT8* FirstTable,
                              UINT8* SecondTable) {
  if (Group >= 2 || Mode != FlagRules[Group].Mode)
    return;
  UINTN Offset = (UINTN)Entry * POLICY_TABLE_ENTRY_SIZE + FlagRules[Group].FlagOffset;
  for (UINT8 Flag = 0; Flag < 3; Flag++)
    if ((FlagRules[Group].Ones >> Flag) & 1)
      FirstTable[Offset + Flag] = 1;
  for (UINT8 Flag = 0; Flag < 3; Flag++)
    SecondTable[Offset + Flag] = (FlagRules[Group].Ones >> Flag) & 1;
}

EFI_STATUS EFIAPI HookFillPolicy(UINT8* PolicyRecord) {
  static const POLICY_SETTING* const Settings[POLICY_ENTRIES] = {Entry0Settings, Entry1Settings};
  static const UINT8 SettingCounts[POLICY_ENTRIES] = {
      sizeof(Entry0Settings) / sizeof(Entry0Settings[0]),
      sizeof(Entry1Settings) / sizeof(Entry1Settings[0])};

  for (UINT8 Entry = 0; Entry < POLICY_ENTRIES; Entry++) {
    ApplySettings(PolicyRecord, Settings[Entry], SettingCounts[Entry]);
    // The modes are read back from the record, as the caller will see them.
    DerivePolicyFlags(0, Entry, PolicyRecord[POLICY_MODE_GROUP0 + Entry],
                      PolicyRecord + POLICY_FIRST_TABLE, PolicyRecord + POLICY_SECOND_TABLE);
    DerivePolicyFlags(1, Entry, PolicyRecord[POLICY_MODE_GROUP1 + Entry],
                      PolicyRecord + POLICY_FIRST_TABLE, PolicyRecord + POLICY_SECOND_TABLE);
  }
  return EFI_SUCCESS;
}

} // extern "C"
