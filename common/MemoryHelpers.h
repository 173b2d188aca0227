// Byte copy and clear shared by the modules. The images link no run-time library, so these are
// the only block-memory routines they have.
#pragma once

#include "common/Base.h"

// Copies Length bytes and returns Destination. Overlap-safe: a source below an overlapping
// destination is copied from its last byte down; otherwise the copy goes upward, eight bytes at
// a time and then the remaining zero to seven one by one.
VOID* MemCopy(VOID* Destination, const VOID* Source, UINTN Length);

// Writes Length zero bytes, eight at a time and then the remaining zero to seven; returns Buffer.
VOID* MemZero(VOID* Buffer, UINTN Length);
