// Host backend of the hardware facade: every access goes to the platform simulator, which models
// the devices and logs the access in order.
#pragma once

#include "HwIoKind.h"

// Provided by the simulator's host runner (exported from the executable that loads the module).
// Kind is a HW_IO_KIND; Width in bytes.
extern "C" UINT64 SimHostHwAccess(UINT32 Kind, UINT64 Address, UINT32 Width, UINT64 Value);

static inline UINT8 IoRead8(UINT16 Port) {
  return (UINT8)SimHostHwAccess(HwIoPortRead, Port, 1, 0);
}
static inline UINT16 IoRead16(UINT16 Port) {
  return (UINT16)SimHostHwAccess(HwIoPortRead, Port, 2, 0);
}
static inline UINT32 IoRead32(UINT16 Port) {
  return (UINT32)SimHostHwAccess(HwIoPortRead, Port, 4, 0);
}
static inline VOID IoWrite8(UINT16 Port, UINT8 Value) {
  SimHostHwAccess(HwIoPortWrite, Port, 1, Value);
}
static inline VOID IoWrite16(UINT16 Port, UINT16 Value) {
  SimHostHwAccess(HwIoPortWrite, Port, 2, Value);
}
static inline VOID IoWrite32(UINT16 Port, UINT32 Value) {
  SimHostHwAccess(HwIoPortWrite, Port, 4, Value);
}
static inline UINT8 MmioRead8(UINTN Address) {
  return (UINT8)SimHostHwAccess(HwIoMmioRead, Address, 1, 0);
}
static inline UINT16 MmioRead16(UINTN Address) {
  return (UINT16)SimHostHwAccess(HwIoMmioRead, Address, 2, 0);
}
static inline UINT32 MmioRead32(UINTN Address) {
  return (UINT32)SimHostHwAccess(HwIoMmioRead, Address, 4, 0);
}
static inline VOID MmioWrite8(UINTN Address, UINT8 Value) {
  SimHostHwAccess(HwIoMmioWrite, Address, 1, Value);
}
static inline VOID MmioWrite16(UINTN Address, UINT16 Value) {
  SimHostHwAccess(HwIoMmioWrite, Address, 2, Value);
}
static inline VOID MmioWrite32(UINTN Address, UINT32 Value) {
  SimHostHwAccess(HwIoMmioWrite, Address, 4, Value);
}
