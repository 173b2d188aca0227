// Line output for the firmware-side test programs, through the System Table's ConOut. ASCII in,
// UCS-2 out; numbers in hexadecimal or decimal without a run-time library.
#pragma once

#include "common/SystemTable.h"

VOID ConsoleInit(EFI_SYSTEM_TABLE* SystemTable);
VOID Print(const CHAR8* Text);
VOID PrintHex(UINT64 Value); // 0x-prefixed, upper-case, no leading zeros
VOID PrintDec(UINT64 Value);
