// Board backend of the hardware facade: real port instructions and uncached volatile accesses.
#pragma once

// Turns each facade call into one device access of the named width, with inline assembly for ports
// and volatile pointers for registers. Constraint "a" ties the value to the accumulator, and "Nd"
// lets a constant port up to 255 be encoded in the instruction while others go through DX: 0x70
// fits, 0x3F8 does not.
static inline UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static inline UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static inline UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

// The value is an input and there is no output operand.
static inline VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

static inline VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}

static inline VOID IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

// Volatile keeps repeated reads from being merged or dropped, which matters where reading changes
// the device.
static inline UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8*)Address; }
static inline UINT16 MmioRead16(UINTN Address) { return *(volatile UINT16*)Address; }
static inline UINT32 MmioRead32(UINTN Address) { return *(volatile UINT32*)Address; }
static inline VOID MmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8*)Address = Value; }
static inline VOID MmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16*)Address = Value; }
static inline VOID MmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32*)Address = Value; }
