// BOARD_HOOK_PPI: what the PEI module publishes for PEI-phase code to ask about this board.
#pragma once

#include "common/Guid.h"

inline constexpr EFI_GUID gBoardHookPpiGuid = MakeGuid("A0E5A45F-5374-46B3-B51E-D310B2C48AAE");

typedef BOOLEAN(EFIAPI* PEI_HOOK_RETURN_FALSE)(VOID);
// Arguments 1 and 2 are not read; Bytes receives 4 bytes, Extra one.
typedef EFI_STATUS(EFIAPI* PEI_HOOK_GET_BOARD_BYTES)(UINTN Unused1, UINTN Unused2, UINT8* Bytes,
                                                      UINT8* Extra);
typedef BOOLEAN(EFIAPI* PEI_HOOK_READ_BOARD_GPIO)(VOID);
// Arguments 1, 2, 3 and 5 are not read; Size receives the table's size, Table its address.
typedef UINT32(EFIAPI* PEI_HOOK_GET_BOARD_TABLE)(UINTN Unused1, UINTN Unused2, UINTN Unused3,
                                                  UINT32* Size, UINTN Unused5, VOID** Table);

// Nine members; the board serves four of them.
typedef struct {
  PEI_HOOK_RETURN_FALSE ReturnFalse;
  VOID* Reserved1;
  VOID* Reserved2;
  PEI_HOOK_GET_BOARD_BYTES GetBoardBytes;
  PEI_HOOK_READ_BOARD_GPIO ReadBoardGpio;
  PEI_HOOK_GET_BOARD_TABLE GetBoardTable;
  VOID* Reserved6;
  VOID* Reserved7;
  VOID* Reserved8;
} BOARD_HOOK_PPI;

static_assert(sizeof(BOARD_HOOK_PPI) == 9 * sizeof(VOID*), "BOARD_HOOK_PPI has nine members");
static_assert(offsetof(BOARD_HOOK_PPI, GetBoardBytes) == 3 * sizeof(VOID*) &&
                  offsetof(BOARD_HOOK_PPI, ReadBoardGpio) == 4 * sizeof(VOID*) &&
                  offsetof(BOARD_HOOK_PPI, GetBoardTable) == 5 * sizeof(VOID*),
              "BOARD_HOOK_PPI member order");
