// Slot 9: program one CPU register by read-modify-write through the platform's register access
// protocol, and record the write in the S3 boot script so that resume repeats it.
#include "bootscript/ScriptRecorder.h"
#include "common/HwIo.h"
#include "common/Protocol/CpuRegisterAccess.h"
#include "driver/DriverContext.h"
#include "dxe/HookServices.h"

#pragma pack(push, 1)
// The boot-script entry for one 32-bit memory write; the resume path performs it as is.
typedef struct {
  UINT16 OpCode;
  UINT8 Length;
  UINT32 Width;
  UINT32 Count;
  UINT64 Address;
  UINT32 Data;
} SCRIPT_MEM_WRITE_ENTRY;
#pragma pack(pop)

static_assert(sizeof(SCRIPT_MEM_WRITE_ENTRY) == 23, "SCRIPT_MEM_WRITE_ENTRY is 23 bytes");
static_assert(offsetof(SCRIPT_MEM_WRITE_ENTRY, Length) == 2 &&
                  offsetof(SCRIPT_MEM_WRITE_ENTRY, Width) == 3 &&
                  offsetof(SCRIPT_MEM_WRITE_ENTRY, Count) == 7 &&
                  offsetof(SCRIPT_MEM_WRITE_ENTRY, Address) == 11 &&
                  offsetof(SCRIPT_MEM_WRITE_ENTRY, Data) == 19,
              "SCRIPT_MEM_WRITE_ENTRY field offsets");

#define SCRIPT_MEM_WRITE_OPCODE 0x0002
#define SCRIPT_WIDTH_UINT32 2

// The board's request: bits 31:20 keep their value, bits 19:0 take the board's setting.
#define BOARD_CPU_REGISTER_INSTANCE 1
#define BOARD_CPU_REGISTER_OFFSET 0x12004A80u
#define BOARD_CPU_REGISTER_AND_MASK 0xFFF00000u
#define BOARD_CPU_REGISTER_OR_VALUE 0x000318C6u

// The function at device 6, function 0 of sockets 0 and 1 holds registers that only a few
// requests may touch; for one of them a particular mask is refused as well.
#define GUARDED_DEVICE 6
#define GUARDED_FUNCTION 0
#define GUARD_ALLOWED_OFFSET 0x12004480u
#define GUARD_MASKED_OFFSET 0x12004464u
#define GUARD_REFUSED_MASK 0xFFF81FFFu

static const UINT32 GuardAllowedOffsets[] = {
    0x12002490u, 0x120044BCu, 0x12004B04u, 0x120043F4u, 0x1200448Cu, 0x12004A8Cu, 0x12004A78u,
};

static BOOLEAN GuardPasses(UINT8 Socket, UINT32 Address, const CPU_REGISTER_REQUEST* Request) {
  UINT32 Device = (Address >> 15) & 0x1F;
  UINT32 Function = (Address >> 12) & 0x7;
  if (Socket > 1 || Device != GUARDED_DEVICE || Function != GUARDED_FUNCTION)
    return TRUE;
  if (Request->RegisterOffset == GUARD_ALLOWED_OFFSET)
    return TRUE;
  if (Request->RegisterOffset == GUARD_MASKED_OFFSET)
    return Request->AndMask != GUARD_REFUSED_MASK;
  for (UINTN Index = 0; Index < sizeof(GuardAllowedOffsets) / sizeof(GuardAllowedOffsets[0]);
       Index++)
    if (Request->RegisterOffset == GuardAllowedOffsets[Index])
      return TRUE;
  return FALSE;
}

extern "C" {

VOID EFIAPI ProgramCpuRegisterList(UINT8 Socket, const CPU_REGISTER_REQUEST* Requests,
                                   UINTN Count) {
  // Located on every call: the protocol may come and go, and nothing here outlives the call.
  CPU_REGISTER_ACCESS_PROTOCOL* Access;
  if (DriverBootServices->LocateProtocol((EFI_GUID*)&gCpuRegisterAccessProtocolGuid, NULL,
                                         (VOID**)&Access) != EFI_SUCCESS ||
      Access == NULL)
    return;

  for (UINTN Index = 0; Index < Count; Index++) {
    const CPU_REGISTER_REQUEST* Request = &Requests[Index];
    UINT8 Size = sizeof(UINT32);
    UINT32 Address = (UINT32)Access->GetRegisterAddress(Socket, Request->Instance,
                                                        Request->RegisterOffset, &Size);
    if (!GuardPasses(Socket, Address, Request))
      continue;
    // The protocol lies outside SMRAM, where anyone can change what it answers. In SMM, a
    // function whose configuration page lies in SMRAM would have the presence read look into
    // SMRAM and resume write there: such a request is dropped.
    UINT32 ConfigPage = Address & 0xFFFFF000u;
    if (!IsOutsideSmram(ConfigPage, EFI_PAGE_SIZE))
      continue;
    // The first dword of the function's configuration header: all ones when nobody answers.
    if (MmioRead32(ConfigPage) == 0xFFFFFFFFu)
      continue;

    UINT32 Value = (Access->ReadRegister(Socket, Request->Instance, Request->RegisterOffset) &
                    Request->AndMask) |
                   Request->OrValue;
    Access->WriteRegister(Socket, Request->Instance, Request->RegisterOffset, Value);

    // Without room in the script the register keeps its value for this boot only.
    SCRIPT_MEM_WRITE_ENTRY* Entry =
        (SCRIPT_MEM_WRITE_ENTRY*)ScriptReserveEntry(sizeof(SCRIPT_MEM_WRITE_ENTRY));
    if (Entry == NULL)
      continue;
    Entry->OpCode = SCRIPT_MEM_WRITE_OPCODE;
    Entry->Length = sizeof(SCRIPT_MEM_WRITE_ENTRY);
    Entry->Width = SCRIPT_WIDTH_UINT32;
    Entry->Count = 1;
    Entry->Address = Address;
    Entry->Data = Value;
    ScriptSyncEntry(Entry);
  }
}

// The first argument is not read.
EFI_STATUS EFIAPI HookProgramCpuRegister(VOID*, BOOLEAN Skip) {
  static const CPU_REGISTER_REQUEST BoardRequest = {
      BOARD_CPU_REGISTER_INSTANCE, BOARD_CPU_REGISTER_OFFSET, BOARD_CPU_REGISTER_AND_MASK,
      BOARD_CPU_REGISTER_OR_VALUE};
  if (Skip == FALSE)
    ProgramCpuRegisterList(0, &BoardRequest, 1);
  return EFI_SUCCESS;
}

} // extern "C"
