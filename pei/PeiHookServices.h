// The services of BOARD_HOOK_PPI and the constant PPI table itself.
#pragma once

#include "pei/BoardHookPpi.h"

#define BOARD_GPIO_ENABLE_PORT_0 0x530
#define BOARD_GPIO_ENABLE_PORT_1 0x534
#define BOARD_GPIO_LEVEL_PORT 0x538
#define BOARD_GPIO_BIT 0x8000 // bit 15 of each of the three registers

extern "C" {
BOOLEAN EFIAPI PeiHookReturnFalse(VOID);
EFI_STATUS EFIAPI PeiHookGetBoardBytes(UINTN Unused1, UINTN Unused2, UINT8* Bytes, UINT8* Extra);
BOOLEAN EFIAPI PeiHookReadBoardGpio(VOID);
UINT32 EFIAPI PeiHookGetBoardTable(UINTN Unused1, UINTN Unused2, UINTN Unused3, UINT32* Size,
                                   UINTN Unused5, VOID** Table);

extern const BOARD_HOOK_PPI gBoardHookPpi;
}
