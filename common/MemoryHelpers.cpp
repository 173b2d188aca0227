#include "common/MemoryHelpers.h"

// The 8-byte steps use __builtin_memcpy of a constant size, which the compiler turns into one
// unaligned load or store: the table is byte-packed, so nothing here may assume alignment.

VOID* MemCopy(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* To = (UINT8*)Destination;
  const UINT8* From = (const UINT8*)Source;

  if (From < To && From + Length > To) {
    while (Length != 0) {
      Length--;
      To[Length] = From[Length];
    }
    return Destination;
  }

  for (; Length >= 8; Length -= 8, To += 8, From += 8) {
    UINT64 Chunk;
    __builtin_memcpy(&Chunk, From, 8);
    __builtin_memcpy(To, &Chunk, 8);
  }
  for (; Length != 0; Length--)
    *To++ = *From++;
  return Destination;
}

VOID* MemZero(VOID* Buffer, UINTN Length) {
  UINT8* To = (UINT8*)Buffer;
  for (; Length >= 8; Length -= 8, To += 8) {
    const UINT64 Zero = 0;
    __builtin_memcpy(To, &Zero, 8);
  }
  for (; Length != 0; Length--)
    *To++ = 0;
  return Buffer;
}
