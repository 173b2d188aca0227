// The services of BOARD_HOOK_PROTOCOL, the constant table that publishes them, and the internal
// steps they are built from. Everything has C linkage so that the host build can reach it.
#pragma once

#include "common/SystemTable.h"
#include "dxe/BoardHookProtocol.h"

// One read-modify-write of a CPU register through CPU_REGISTER_ACCESS_PROTOCOL.
typedef struct {
  UINT8 Instance;
  UINT32 RegisterOffset;
  UINT32 AndMask; // a 1 bit keeps that bit of the current value
  UINT32 OrValue; // bits set after masking
} CPU_REGISTER_REQUEST;

static_assert(sizeof(CPU_REGISTER_REQUEST) == 16, "CPU_REGISTER_REQUEST is 16 bytes");
static_assert(offsetof(CPU_REGISTER_REQUEST, RegisterOffset) == 4 &&
                  offsetof(CPU_REGISTER_REQUEST, AndMask) == 8 &&
                  offsetof(CPU_REGISTER_REQUEST, OrValue) == 12,
              "CPU_REGISTER_REQUEST field offsets");

extern "C" {
extern const BOARD_HOOK_PROTOCOL gBoardHookProtocol;

BOOLEAN EFIAPI HookReturnFalse(VOID);
EFI_STATUS EFIAPI HookReturnSuccess(VOID);
BOOLEAN EFIAPI HookReturnTrue(VOID);
EFI_STATUS EFIAPI HookClearPair(VOID* Pair);
EFI_STATUS EFIAPI HookGetMacAddresses(UINT8* PrimaryRecord, BOARD_MAC_LIST* MacList);
EFI_STATUS EFIAPI HookFillPolicy(UINT8* PolicyRecord);
EFI_STATUS EFIAPI HookProgramCpuRegister(VOID* Unused, BOOLEAN Skip);

// Member of the ready-to-boot event group; the board has nothing to do at that point.
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context);

// BridgeAddress is bus << 8 | device << 3 | function.
EFI_STATUS EFIAPI ReadMacPairBehindBridge(UINT16 BridgeAddress, UINT8* FirstMac, UINT8* SecondMac);
VOID EFIAPI DerivePolicyFlags(UINT8 Group, UINT8 Entry, UINT8 Mode, UINT8* FirstTable,
                              UINT8* SecondTable);
VOID EFIAPI ProgramCpuRegisterList(UINT8 Socket, const CPU_REGISTER_REQUEST* Requests, UINTN Count);
}
