// CPU_REGISTER_ACCESS_PROTOCOL: the platform's access to CPU configuration registers by socket,
// instance and register offset. The driver uses its first three members.
#pragma once

#include "common/Guid.h"
#include "common/TableHeader.h"

inline constexpr EFI_GUID gCpuRegisterAccessProtocolGuid =
    MakeGuid("0067835F-9A50-433A-8CBB-852078197814");

typedef UINTN(EFIAPI* CPU_REGISTER_GET_ADDRESS)(UINT8 Socket, UINT8 Instance, UINT32 RegisterOffset,
                                                UINT8* Size);
typedef UINT32(EFIAPI* CPU_REGISTER_READ)(UINT8 Socket, UINT8 Instance, UINT32 RegisterOffset);
typedef EFI_STATUS(EFIAPI* CPU_REGISTER_WRITE)(UINT8 Socket, UINT8 Instance, UINT32 RegisterOffset,
                                               UINT32 Value);

typedef struct {
  CPU_REGISTER_GET_ADDRESS GetRegisterAddress;
  CPU_REGISTER_READ ReadRegister;
  CPU_REGISTER_WRITE WriteRegister;
} CPU_REGISTER_ACCESS_PROTOCOL;

static_assert(sizeof(CPU_REGISTER_ACCESS_PROTOCOL) == 3 * sizeof(VOID*),
              "CPU_REGISTER_ACCESS_PROTOCOL: the three members the driver calls");
