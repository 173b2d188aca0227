// The compiler may emit calls to memcpy and memset for structure copies and clears even in a
// freestanding build. The images link no run-time library, so they resolve here, in the image.
#include "common/MemoryHelpers.h"

extern "C" void* memcpy(void* Destination, const void* Source, size_t Length) {
  return MemCopy(Destination, Source, Length);
}

extern "C" void* memset(void* Buffer, int Value, size_t Length) {
  UINT8* To = (UINT8*)Buffer;
  while (Length-- != 0)
    *To++ = (UINT8)Value;
  return Buffer;
}
