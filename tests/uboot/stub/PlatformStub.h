// What the platform stub driver tells the probe: the chipset registers as they were just before
// BoardHookDxe ran, and an ordered log of every call that reached the stub's PCD and CPU register
// access protocols. The probe checks the driver's calls against that log, so a call with wrong
// arguments, a missing call or an extra one shows.
#pragma once

#include "common/Guid.h"

inline constexpr EFI_GUID gPlatformStubProtocolGuid =
    MakeGuid("4A0ABEC9-3D42-4317-98B9-F3D5C531D0BE");

// Where the stub puts the register that slot 9 programs: register offset 0xA80 of the host
// bridge 0:0.0, in the PCI Express configuration window at 0x80000000. That function exists on
// every q35 machine, so the presence read at 0x80000000 finds its vendor and device ID, and it is
// not device 6 function 0, which the driver's guard reserves. The register itself is a variable
// of the stub: nothing is written to the host bridge.
#define PLATFORM_STUB_CONFIG_BASE 0x80000000u
#define PLATFORM_STUB_CPU_REGISTER_FUNCTION 0x00000u // bus 0, device 0, function 0
// What the register holds before anybody programs it: bits both inside and outside the
// preserved upper 12, so a wrong mask shows.
#define PLATFORM_STUB_CPU_REGISTER_RESET 0xABCDEF01u

typedef enum : UINT8 {
  StubCallPcdGet64 = 1,
  StubCallPcdSet64,
  StubCallGetRegisterAddress,
  StubCallReadRegister,
  StubCallWriteRegister,
  StubCallUnexpectedService, // any other member of either protocol
} PLATFORM_STUB_SERVICE;

#pragma pack(push, 1)
typedef struct {
  UINT8 Service;         // a PLATFORM_STUB_SERVICE
  UINT8 Socket;          // CPU register calls
  UINT8 Instance;        // CPU register calls
  UINT8 SizeByte;        // GetRegisterAddress: the byte behind Size when the call came in
  UINT32 RegisterOffset; // CPU register calls
  UINT64 Token;          // PCD calls
  UINT64 Value;          // Set64, WriteRegister: the value passed; the others: the value returned
} PLATFORM_STUB_CALL;

#define PLATFORM_STUB_MAX_CALLS 32

typedef struct {
  UINT16 ChipsetBaseBefore;   // 0:31.0 register 0x40 when the stub was loaded
  UINT8 ChipsetControlBefore; // 0:31.0 register 0x44 when the stub was loaded
  UINT8 Reserved;
  UINT32 CallCount;   // every call, also those past the log's end
  UINT32 CpuRegister; // the register behind the CPU register access protocol, as it is now
  UINT32 Reserved2;
  PLATFORM_STUB_CALL Calls[PLATFORM_STUB_MAX_CALLS];
} PLATFORM_STUB_PROTOCOL;
#pragma pack(pop)

static_assert(sizeof(PLATFORM_STUB_CALL) == 24, "PLATFORM_STUB_CALL is 24 bytes");
static_assert(offsetof(PLATFORM_STUB_CALL, RegisterOffset) == 4 &&
                  offsetof(PLATFORM_STUB_CALL, Token) == 8 &&
                  offsetof(PLATFORM_STUB_CALL, Value) == 16,
              "PLATFORM_STUB_CALL field offsets");
static_assert(offsetof(PLATFORM_STUB_PROTOCOL, CallCount) == 4 &&
                  offsetof(PLATFORM_STUB_PROTOCOL, CpuRegister) == 8 &&
                  offsetof(PLATFORM_STUB_PROTOCOL, Calls) == 16 &&
                  sizeof(PLATFORM_STUB_PROTOCOL) == 16 + 24 * PLATFORM_STUB_MAX_CALLS,
              "PLATFORM_STUB_PROTOCOL layout");
