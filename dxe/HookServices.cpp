// The fixed-answer services of BOARD_HOOK_PROTOCOL and the table itself.
#include "driver/DriverContext.h"
#include "dxe/HookServices.h"

#pragma pack(push, 1)
// The caller's record that slot 3 clears: a UINT64 and a UINT16, at any alignment.
typedef struct {
  UINT64 First;
  UINT16 Second;
} HOOK_PAIR;
#pragma pack(pop)

static_assert(sizeof(HOOK_PAIR) == 10, "HOOK_PAIR covers bytes 0-9");

extern "C" {

// Slots 0/2 and 1/6 share their services: on this board those questions have the same answer.
const BOARD_HOOK_PROTOCOL gBoardHookProtocol = {
    HookReturnFalse,     HookReturnSuccess,      HookReturnFalse,   HookClearPair,
    HookGetMacAddresses, HookReturnTrue,         HookReturnSuccess, NULL,
    HookFillPolicy,      HookProgramCpuRegister,
};

BOOLEAN EFIAPI HookReturnFalse(VOID) {
  return FALSE;
}

EFI_STATUS EFIAPI HookReturnSuccess(VOID) {
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI HookReturnTrue(VOID) {
  return TRUE;
}

EFI_STATUS EFIAPI HookClearPair(VOID* Pair) {
  // Called in SMM, the service acts for a caller outside it: never on SMRAM.
  if (!IsOutsideSmram((UINTN)Pair, sizeof(HOOK_PAIR)))
    return EFI_ACCESS_DENIED;
  HOOK_PAIR* Record = (HOOK_PAIR*)Pair;
  Record->First = 0;
  Record->Second = 0;
  return EFI_SUCCESS;
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID*) {}

} // extern "C"
