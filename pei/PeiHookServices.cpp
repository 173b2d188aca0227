#include "pei/PeiHookServices.h"

#include "common/HwIo.h"
#include "pei/BoardTable.h"

// The five board bytes: four into the caller's buffer, one into its single byte.
static constexpr UINT8 BoardBytes[4] = {0x35, 0x08, 0x01, 0x01};
static constexpr UINT8 BoardExtraByte = 0x03;

extern "C" {

const BOARD_HOOK_PPI gBoardHookPpi = {
    PeiHookReturnFalse, NULL, NULL, PeiHookGetBoardBytes, PeiHookReadBoardGpio,
    PeiHookGetBoardTable, NULL, NULL, NULL,
};

BOOLEAN EFIAPI PeiHookReturnFalse(VOID) { return FALSE; }

EFI_STATUS EFIAPI PeiHookGetBoardBytes(UINTN, UINTN, UINT8* Bytes, UINT8* Extra) {
  Bytes[0] = BoardBytes[0];
  Bytes[1] = BoardBytes[1];
  Bytes[2] = BoardBytes[2];
  Bytes[3] = BoardBytes[3];
  *Extra = BoardExtraByte;
  return EFI_SUCCESS;
}

// The signal is routed through two enable registers before its level can be read; both are set
// on every call, leaving their other bits as they were.
BOOLEAN EFIAPI PeiHookReadBoardGpio(VOID) {
  IoWrite32(BOARD_GPIO_ENABLE_PORT_0, IoRead32(BOARD_GPIO_ENABLE_PORT_0) | BOARD_GPIO_BIT);
  IoWrite32(BOARD_GPIO_ENABLE_PORT_1, IoRead32(BOARD_GPIO_ENABLE_PORT_1) | BOARD_GPIO_BIT);
  return (IoRead32(BOARD_GPIO_LEVEL_PORT) & BOARD_GPIO_BIT) != 0 ? TRUE : FALSE;
}

UINT32 EFIAPI PeiHookGetBoardTable(UINTN, UINTN, UINTN, UINT32* Size, UINTN, VOID** Table) {
  *Size = sizeof(gBoardTable);
  *Table = (VOID*)&gBoardTable;
  return 1;
}

} // extern "C"
