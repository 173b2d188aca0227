// BOARD_HOOK_PROTOCOL: what the DXE driver publishes for DXE-phase code to ask about this board,
// and the record its MAC address service fills.
#pragma once

#include "common/Guid.h"

inline constexpr EFI_GUID gBoardHookProtocolGuid = MakeGuid("6B588D7C-C72E-4A78-8858-77E1DA8FC7F7");

#pragma pack(push, 1)
// Filled by slot 4: the controller functions' MAC addresses, first byte at the lowest offset.
typedef struct {
  UINT8 MacCount;
  UINT8 MacAddress[3][6];
} BOARD_MAC_LIST;
#pragma pack(pop)

static_assert(sizeof(BOARD_MAC_LIST) == 19, "BOARD_MAC_LIST is 19 bytes");
static_assert(offsetof(BOARD_MAC_LIST, MacAddress) == 1, "MacAddress follows MacCount");

// The caller's record that slot 4 writes bytes 4-9 of; the rest of it is the caller's.
#define BOARD_PRIMARY_RECORD_SIZE 10
// The caller's policy record that slot 8 fills: its highest byte written is at offset 2425.
#define BOARD_POLICY_RECORD_SIZE 2426

typedef BOOLEAN(EFIAPI* BOARD_HOOK_RETURN_BOOLEAN)(VOID);
typedef EFI_STATUS(EFIAPI* BOARD_HOOK_RETURN_SUCCESS)(VOID);
typedef EFI_STATUS(EFIAPI* BOARD_HOOK_CLEAR_PAIR)(VOID* Pair);
// PrimaryRecord is the caller's record of at least 10 bytes; only its bytes 4-9 are written.
typedef EFI_STATUS(EFIAPI* BOARD_HOOK_GET_MAC_ADDRESSES)(UINT8* PrimaryRecord,
                                                         BOARD_MAC_LIST* MacList);
typedef EFI_STATUS(EFIAPI* BOARD_HOOK_FILL_POLICY)(UINT8* PolicyRecord);
// The first argument is not read; a nonzero Skip makes the call do nothing.
typedef EFI_STATUS(EFIAPI* BOARD_HOOK_PROGRAM_CPU_REGISTER)(VOID* Unused, BOOLEAN Skip);

// Ten slots with no header and no This argument; slot 7 is not served on this board.
typedef struct {
  BOARD_HOOK_RETURN_BOOLEAN ReturnFalse;
  BOARD_HOOK_RETURN_SUCCESS ReturnSuccess;
  BOARD_HOOK_RETURN_BOOLEAN ReturnFalseAgain;
  BOARD_HOOK_CLEAR_PAIR ClearPair;
  BOARD_HOOK_GET_MAC_ADDRESSES GetMacAddresses;
  BOARD_HOOK_RETURN_BOOLEAN ReturnTrue;
  BOARD_HOOK_RETURN_SUCCESS ReturnSuccessAgain;
  VOID* Reserved7;
  BOARD_HOOK_FILL_POLICY FillPolicy;
  BOARD_HOOK_PROGRAM_CPU_REGISTER ProgramCpuRegister;
} BOARD_HOOK_PROTOCOL;

static_assert(sizeof(BOARD_HOOK_PROTOCOL) == 80, "BOARD_HOOK_PROTOCOL: ten 8-byte slots");
static_assert(offsetof(BOARD_HOOK_PROTOCOL, ClearPair) == 24 &&
                  offsetof(BOARD_HOOK_PROTOCOL, GetMacAddresses) == 32 &&
                  offsetof(BOARD_HOOK_PROTOCOL, Reserved7) == 56 &&
                  offsetof(BOARD_HOOK_PROTOCOL, FillPolicy) == 64 &&
                  offsetof(BOARD_HOOK_PROTOCOL, ProgramCpuRegister) == 72,
              "BOARD_HOOK_PROTOCOL slot order");
