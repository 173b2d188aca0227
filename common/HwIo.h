// Hardware access facade: the only way module code reaches I/O ports and device registers.
//
// Module code never dereferences a device address; it calls these accessors. The backend is
// picked by the build through the include path: hw_io_board/ performs the accesses with IN/OUT
// and volatile loads and stores (inline, so the images pay nothing for the facade), hw_io_host/
// hands them to the platform simulator. Ordinary RAM is reached by plain pointers.
#pragma once

#include "common/Base.h"

// Port I/O, by width.
static inline UINT8 IoRead8(UINT16 Port);
static inline UINT16 IoRead16(UINT16 Port);
static inline UINT32 IoRead32(UINT16 Port);
static inline VOID IoWrite8(UINT16 Port, UINT8 Value);
static inline VOID IoWrite16(UINT16 Port, UINT16 Value);
static inline VOID IoWrite32(UINT16 Port, UINT32 Value);

// Device registers in the physical address space (uncached, one access of exactly that width).
static inline UINT8 MmioRead8(UINTN Address);
static inline UINT16 MmioRead16(UINTN Address);
static inline UINT32 MmioRead32(UINTN Address);
static inline VOID MmioWrite8(UINTN Address, UINT8 Value);
static inline VOID MmioWrite16(UINTN Address, UINT16 Value);
static inline VOID MmioWrite32(UINTN Address, UINT32 Value);

// The backend defines each of them.
#include "HwIoBackend.h"
