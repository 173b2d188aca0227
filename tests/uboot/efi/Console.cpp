#include "tests/uboot/efi/Console.h"

#include "tests/uboot/efi/SimpleTextOutput.h"

static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;

VOID ConsoleInit(EFI_SYSTEM_TABLE* SystemTable) {
  ConOut = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*)SystemTable->ConOut;
}

VOID Print(const CHAR8* Text) {
  // In chunks through a small buffer: no pool allocation, so a print cannot disturb what the
  // probe measures in the firmware's memory.
  CHAR16 Buffer[64];
  while (*Text != 0 && ConOut != NULL) {
    UINTN Count = 0;
    while (*Text != 0 && Count < sizeof(Buffer) / sizeof(Buffer[0]) - 1)
      Buffer[Count++] = (CHAR16)(UINT8)*Text++;
    Buffer[Count] = 0;
    ConOut->OutputString(ConOut, Buffer);
  }
}

static VOID PrintDigits(UINT64 Value, UINT32 Base) {
  CHAR8 Digits[24];
  UINTN At = sizeof(Digits) - 1;
  Digits[At] = 0;
  do {
    const UINT32 Digit = (UINT32)(Value % Base);
    Digits[--At] = (CHAR8)(Digit < 10 ? '0' + Digit : 'A' + Digit - 10);
    Value /= Base;
  } while (Value != 0);
  Print(&Digits[At]);
}

VOID PrintHex(UINT64 Value) {
  Print("0x");
  PrintDigits(Value, 16);
}

VOID PrintDec(UINT64 Value) {
  PrintDigits(Value, 10);
}
