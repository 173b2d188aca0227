// The platform as BoardHookDxe expects to find it, for a firmware that has none of it: a boot-
// service driver that installs the PCD protocol (64-bit tokens kept in a table) and the CPU
// register access protocol (one register, kept in a variable), and logs every call into them for
// the probe. It also notes the chipset registers that the driver is about to set up.
#include "common/HwIo.h"
#include "common/Protocol/CpuRegisterAccess.h"
#include "common/Protocol/Pcd.h"
#include "common/SystemTable.h"
#include "tests/uboot/efi/Console.h"
#include "tests/uboot/stub/PlatformStub.h"

// Tokens 55 and 56 are the ones the recorder shares; the table leaves room for a few more.
#define STUB_PCD_TOKENS 64

static UINT64 PcdTokens[STUB_PCD_TOKENS];
static PLATFORM_STUB_PROTOCOL Record;

static PLATFORM_STUB_CALL* LogCall(UINT8 Service) {
  static PLATFORM_STUB_CALL Overflow;
  PLATFORM_STUB_CALL* Call =
      Record.CallCount < PLATFORM_STUB_MAX_CALLS ? &Record.Calls[Record.CallCount] : &Overflow;
  Record.CallCount++;
  *Call = PLATFORM_STUB_CALL{};
  Call->Service = Service;
  return Call;
}

static UINT64 EFIAPI StubGet64(UINTN TokenNumber) {
  PLATFORM_STUB_CALL* Call = LogCall(StubCallPcdGet64);
  Call->Token = TokenNumber;
  Call->Value = TokenNumber < STUB_PCD_TOKENS ? PcdTokens[TokenNumber] : 0;
  return Call->Value;
}

static EFI_STATUS EFIAPI StubSet64(UINTN TokenNumber, UINT64 Value) {
  PLATFORM_STUB_CALL* Call = LogCall(StubCallPcdSet64);
  Call->Token = TokenNumber;
  Call->Value = Value;
  if (TokenNumber >= STUB_PCD_TOKENS)
    return EFI_INVALID_PARAMETER;
  PcdTokens[TokenNumber] = Value;
  return EFI_SUCCESS;
}

// Every member the driver has no business calling: the call is logged, and the probe fails on it.
static VOID EFIAPI StubUnexpected(VOID) {
  LogCall(StubCallUnexpectedService);
}

static UINTN EFIAPI StubGetRegisterAddress(UINT8 Socket, UINT8 Instance, UINT32 RegisterOffset,
                                           UINT8* Size) {
  PLATFORM_STUB_CALL* Call = LogCall(StubCallGetRegisterAddress);
  Call->Socket = Socket;
  Call->Instance = Instance;
  Call->RegisterOffset = RegisterOffset;
  Call->SizeByte = *Size;
  Call->Value =
      PLATFORM_STUB_CONFIG_BASE + PLATFORM_STUB_CPU_REGISTER_FUNCTION + (RegisterOffset & 0xFFFu);
  return (UINTN)Call->Value;
}

static UINT32 EFIAPI StubReadRegister(UINT8 Socket, UINT8 Instance, UINT32 RegisterOffset) {
  PLATFORM_STUB_CALL* Call = LogCall(StubCallReadRegister);
  Call->Socket = Socket;
  Call->Instance = Instance;
  Call->RegisterOffset = RegisterOffset;
  Call->Value = Record.CpuRegister;
  return Record.CpuRegister;
}

static EFI_STATUS EFIAPI StubWriteRegister(UINT8 Socket, UINT8 Instance, UINT32 RegisterOffset,
                                           UINT32 Value) {
  PLATFORM_STUB_CALL* Call = LogCall(StubCallWriteRegister);
  Call->Socket = Socket;
  Call->Instance = Instance;
  Call->RegisterOffset = RegisterOffset;
  Call->Value = Value;
  Record.CpuRegister = Value;
  return EFI_SUCCESS;
}

static PCD_PROTOCOL PcdProtocol;
static CPU_REGISTER_ACCESS_PROTOCOL CpuRegisterAccess = {StubGetRegisterAddress, StubReadRegister,
                                                         StubWriteRegister};

extern "C" EFI_STATUS EFIAPI PlatformStubDxeEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  ConsoleInit(SystemTable);
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;

  // The driver runs next, so this is what it will find.
  Record.ChipsetBaseBefore = MmioRead16(PLATFORM_STUB_CONFIG_BASE + (31u << 15) + 0x40);
  Record.ChipsetControlBefore = MmioRead8(PLATFORM_STUB_CONFIG_BASE + (31u << 15) + 0x44);
  Record.CpuRegister = PLATFORM_STUB_CPU_REGISTER_RESET;

  EFI_UNUSED_SERVICE* Member = (EFI_UNUSED_SERVICE*)&PcdProtocol;
  for (UINTN Index = 0; Index < sizeof(PcdProtocol) / sizeof(*Member); Index++)
    Member[Index] = StubUnexpected;
  PcdProtocol.Get64 = StubGet64;
  PcdProtocol.Set64 = StubSet64;

  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status = BootServices->InstallProtocolInterface(&Handle, (EFI_GUID*)&gPcdProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &PcdProtocol);
  if (Status == EFI_SUCCESS)
    Status =
        BootServices->InstallProtocolInterface(&Handle, (EFI_GUID*)&gCpuRegisterAccessProtocolGuid,
                                               EFI_NATIVE_INTERFACE, &CpuRegisterAccess);
  if (Status == EFI_SUCCESS)
    Status = BootServices->InstallProtocolInterface(&Handle, (EFI_GUID*)&gPlatformStubProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Record);

  Print("stub: PCD and CPU register access protocols ");
  Print(Status == EFI_SUCCESS ? "installed" : "NOT installed");
  Print("; 0:31.0 before the driver: register 0x40 ");
  PrintHex(Record.ChipsetBaseBefore);
  Print(", register 0x44 ");
  PrintHex(Record.ChipsetControlBefore);
  Print("\r\n");
  return Status;
}
