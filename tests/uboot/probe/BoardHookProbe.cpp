// Probe application: run on a real UEFI implementation after the platform stub and
// BoardHookDxe, it locates BOARD_HOOK_PROTOCOL, calls every slot and checks what each returns
// and writes, the chipset step the driver did at entry, the CPU register programming with its
// boot-script entry, and the table's close and lock when the DXE SMM ready-to-lock protocol is
// installed. One line per check ("probe: PASS ..." or "probe: FAIL ..."), then the verdict.
//
// The expectations are written here from the interface's contract, not taken from the driver's
// own constants, so the probe cannot agree with a mistake in them.
#include "common/HwIo.h"
#include "common/Protocol/Pcd.h"
#include "common/SystemTable.h"
#include "tests/uboot/efi/Console.h"
#include "tests/uboot/efi/MemoryMap.h"
#include "tests/uboot/stub/PlatformStub.h"

namespace {

constexpr EFI_GUID BoardHookProtocolGuid = MakeGuid("6B588D7C-C72E-4A78-8858-77E1DA8FC7F7");
constexpr EFI_GUID DxeSmmReadyToLockProtocolGuid = MakeGuid("60FF8964-E906-41D0-AFED-F241E974E08E");

// The interface as a caller sees it: ten pointer-sized slots, no header.
typedef UINTN(EFIAPI* SLOT_NO_ARGUMENTS)(VOID);
typedef EFI_STATUS(EFIAPI* SLOT_ONE_POINTER)(VOID* Record);
typedef EFI_STATUS(EFIAPI* SLOT_TWO_POINTERS)(VOID* First, VOID* Second);
typedef EFI_STATUS(EFIAPI* SLOT_PROGRAM)(VOID* Unused, BOOLEAN Skip);
struct BoardHookSlots {
  VOID* Slot[10];
};

// The recorder's state record behind PCD token 55, as other modules read it.
#pragma pack(push, 1)
struct RecorderRecord {
  UINT64 ScriptAddress;
  UINT32 UsedLength;
  UINT16 PageCount;
  UINT8 IsLocked;
  UINT8 IsSmmCopy;
};
#pragma pack(pop)
static_assert(sizeof(RecorderRecord) == 16, "the recorder's state record is 16 bytes");
static_assert(offsetof(RecorderRecord, UsedLength) == 8 &&
                  offsetof(RecorderRecord, PageCount) == 12 &&
                  offsetof(RecorderRecord, IsLocked) == 14 &&
                  offsetof(RecorderRecord, IsSmmCopy) == 15,
              "the recorder's state record field offsets");

constexpr UINTN kRecorderToken = 55, kSmmRecorderToken = 56;
constexpr UINTN kChipset = 0x80000000u + (31u << 15); // 0:31.0 in the moved configuration window
constexpr UINT32 kProgrammedOffset = 0x12004A80;
constexpr UINT8 kProgrammedInstance = 1;

EFI_BOOT_SERVICES* Bs;
PCD_PROTOCOL* Pcd;
PLATFORM_STUB_PROTOCOL* Stub;
RecorderRecord* Record; // what the driver published under token 55
UINTN Checks, Failures;

// ---- Reporting --------------------------------------------------------------------------------

BOOLEAN Check(BOOLEAN Ok, const CHAR8* What) {
  Checks++;
  if (!Ok)
    Failures++;
  Print(Ok ? "probe: PASS " : "probe: FAIL ");
  Print(What);
  Print("\r\n");
  return Ok;
}

BOOLEAN CheckValue(const CHAR8* What, UINT64 Got, UINT64 Want) {
  Checks++;
  const BOOLEAN Ok = Got == Want;
  if (!Ok)
    Failures++;
  Print(Ok ? "probe: PASS " : "probe: FAIL ");
  Print(What);
  Print(Ok ? ": " : ": got ");
  PrintHex(Got);
  if (!Ok) {
    Print(", want ");
    PrintHex(Want);
  }
  Print("\r\n");
  return Ok;
}

// Compares Length bytes and names the first that differs.
BOOLEAN CheckBytes(const CHAR8* What, const UINT8* Got, const UINT8* Want, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Got[Index] != Want[Index]) {
      Checks++;
      Failures++;
      Print("probe: FAIL ");
      Print(What);
      Print(": byte ");
      PrintDec(Index);
      Print(" is ");
      PrintHex(Got[Index]);
      Print(", want ");
      PrintHex(Want[Index]);
      Print("\r\n");
      return FALSE;
    }
  }
  return Check(TRUE, What);
}

VOID Fill(UINT8* Buffer, UINTN Length, UINT8 Value) {
  for (UINTN Index = 0; Index < Length; Index++)
    Buffer[Index] = Value;
}

// ---- The firmware's and the stub's view -------------------------------------------------------

// The memory type of the page at Address in the firmware's memory map; 0xFFFFFFFF if unmapped.
UINT32 MemoryTypeAt(UINT64 Address) {
  static UINT8 Map[64 * 1024];
  UINTN Size = sizeof(Map), Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  const EFI_GET_MEMORY_MAP GetMemoryMap = (EFI_GET_MEMORY_MAP)Bs->GetMemoryMap;
  if (GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR*)Map, &Key, &DescriptorSize, &Version) !=
          EFI_SUCCESS ||
      DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR))
    return 0xFFFFFFFF;
  for (UINTN At = 0; At + DescriptorSize <= Size; At += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR* D = (const EFI_MEMORY_DESCRIPTOR*)(Map + At);
    if (Address >= D->PhysicalStart && Address - D->PhysicalStart < D->NumberOfPages * 4096)
      return D->Type;
  }
  return 0xFFFFFFFF;
}

// The stub's calls from index First on must be exactly Want[0..Count).
BOOLEAN CheckCalls(const CHAR8* What, UINT32 First, const PLATFORM_STUB_CALL* Want, UINT32 Count) {
  if (Stub->CallCount != First + Count || First + Count > PLATFORM_STUB_MAX_CALLS) {
    Checks++;
    Failures++;
    Print("probe: FAIL ");
    Print(What);
    Print(": ");
    PrintDec(Stub->CallCount - First);
    Print(" platform calls, want ");
    PrintDec(Count);
    Print("\r\n");
    for (UINT32 Index = First; Index < Stub->CallCount && Index < PLATFORM_STUB_MAX_CALLS;
         Index++) {
      const PLATFORM_STUB_CALL& C = Stub->Calls[Index];
      Print("probe:   call: service ");
      PrintDec(C.Service);
      Print(" socket ");
      PrintDec(C.Socket);
      Print(" instance ");
      PrintDec(C.Instance);
      Print(" offset ");
      PrintHex(C.RegisterOffset);
      Print(" token ");
      PrintDec(C.Token);
      Print(" value ");
      PrintHex(C.Value);
      Print("\r\n");
    }
    return FALSE;
  }
  return CheckBytes(What, (const UINT8*)&Stub->Calls[First], (const UINT8*)Want,
                    Count * sizeof(PLATFORM_STUB_CALL));
}

// What the first call from index First on returned or passed; 0 when the log has none.
UINT64 FirstCallValue(UINT32 First) {
  return Stub->CallCount > First && First < PLATFORM_STUB_MAX_CALLS ? Stub->Calls[First].Value : 0;
}

PLATFORM_STUB_CALL CpuCall(UINT8 Service, UINT8 SizeByte, UINT64 Value) {
  PLATFORM_STUB_CALL Call{};
  Call.Service = Service;
  Call.Socket = 0;
  Call.Instance = kProgrammedInstance;
  Call.SizeByte = SizeByte;
  Call.RegisterOffset = kProgrammedOffset;
  Call.Value = Value;
  return Call;
}

// ---- The checks -------------------------------------------------------------------------------

// The stub's log from its start holds the driver's entry alone: the probe's own calls come later.
VOID CheckStartUp() {
  // The entry reads token 55, finds no record, and publishes the page it allocated; without SMM
  // it touches no other token and no CPU register.
  Record = (RecorderRecord*)(UINTN)FirstCallValue(1);
  PLATFORM_STUB_CALL Want[2] = {};
  Want[0].Service = StubCallPcdGet64;
  Want[0].Token = kRecorderToken;
  Want[1].Service = StubCallPcdSet64;
  Want[1].Token = kRecorderToken;
  Want[1].Value = (UINT64)(UINTN)Record;
  CheckCalls("entry: PCD token 55 read once (0), then set once to the new record", 0, Want, 2);
  if (!Check(Record != NULL && (UINTN)Record % 4096 == 0 && (UINTN)Record < 0x100000000ull,
             "entry: the record is a page below 4 GiB"))
    return;
  CheckValue("entry: PCD token 55 reads back the record's address", Pcd->Get64(kRecorderToken),
             (UINTN)Record);
  CheckValue("entry: the record's page is ACPI NVS memory (type 10)", MemoryTypeAt((UINTN)Record),
             EfiACPIMemoryNVS);
  const UINT8 Zero[16] = {};
  CheckBytes("entry: the new record reads 16 zero bytes", (const UINT8*)Record, Zero, 16);
}

VOID CheckChipset() {
  const UINT16 Base = MmioRead16(kChipset + 0x40);
  const UINT8 Control = MmioRead8(kChipset + 0x44);
  // Without these the step below proves nothing: the driver skips a function already set up.
  Check((Stub->ChipsetControlBefore & 0x80) == 0 && Stub->ChipsetBaseBefore != 0x0400,
        "chipset: 0:31.0 came to the driver with register 0x44 bit 7 clear, 0x40 not 0x0400");
  CheckValue("chipset: 0:31.0 register 0x40 (word) reads 0x0400", Base, 0x0400);
  CheckValue("chipset: 0:31.0 register 0x44 has bit 7 set, its other bits kept", Control,
             Stub->ChipsetControlBefore | 0x80u);
}

VOID CheckFixedAnswers(const BoardHookSlots* Hook) {
  CheckValue("slot 0 returns FALSE", (UINT8)((SLOT_NO_ARGUMENTS)Hook->Slot[0])(), 0);
  CheckValue("slot 1 returns EFI_SUCCESS", ((SLOT_NO_ARGUMENTS)Hook->Slot[1])(), EFI_SUCCESS);
  CheckValue("slot 2 returns FALSE", (UINT8)((SLOT_NO_ARGUMENTS)Hook->Slot[2])(), 0);
  CheckValue("slot 5 returns TRUE", (UINT8)((SLOT_NO_ARGUMENTS)Hook->Slot[5])(), 1);
  CheckValue("slot 6 returns EFI_SUCCESS", ((SLOT_NO_ARGUMENTS)Hook->Slot[6])(), EFI_SUCCESS);
  CheckValue("slot 7 is NULL", (UINTN)Hook->Slot[7], 0);

  UINT8 Pair[16];
  Fill(Pair, sizeof(Pair), 0xFF);
  CheckValue("slot 3 returns EFI_SUCCESS", ((SLOT_ONE_POINTER)Hook->Slot[3])(Pair), EFI_SUCCESS);
  UINT8 WantPair[16];
  Fill(WantPair, 10, 0);
  Fill(WantPair + 10, 6, 0xFF);
  CheckBytes("slot 3 clears bytes 0-9 and leaves byte 10 on", Pair, WantPair, sizeof(Pair));
}

VOID CheckMacReader(const BoardHookSlots* Hook) {
  // q35 has no bridge at 0:3.0 or 0:3.2 (their configuration reads all ones), so the reader
  // finds no controller: only the count is written.
  Check(MmioRead32(0x80000000u + (3u << 15)) == 0xFFFFFFFF &&
            MmioRead32(0x80000000u + (3u << 15) + (2u << 12)) == 0xFFFFFFFF,
        "slot 4: no bridge at 0:3.0 or 0:3.2 on this machine");
  UINT8 Primary[16], MacList[19 + 5];
  Fill(Primary, sizeof(Primary), 0xA5);
  Fill(MacList, sizeof(MacList), 0xA5);
  CheckValue("slot 4 returns EFI_SUCCESS", ((SLOT_TWO_POINTERS)Hook->Slot[4])(Primary, MacList),
             EFI_SUCCESS);
  UINT8 WantPrimary[16], WantList[19 + 5];
  Fill(WantPrimary, sizeof(WantPrimary), 0xA5);
  Fill(WantList, sizeof(WantList), 0xA5);
  WantList[0] = 3;
  CheckBytes("slot 4 sets MacCount 3 and, with no bridge, nothing else", MacList, WantList,
             sizeof(MacList));
  CheckBytes("slot 4 leaves the primary record alone with no bridge", Primary, WantPrimary,
             sizeof(Primary));
}

// The policy record after slot 8: the caller's fill everywhere but the 59 bytes the board sets.
VOID ExpectedPolicy(UINT8* Record, UINTN Size, UINT8 FillValue) {
  static const UINT16 Ones[] = {11,   13,   15,   17,   21,   22,   24,   26,   28,
                                592,  593,  2253, 2255, 2256, 2257, 2259, 2261, 2264,
                                2266, 2267, 2268, 2270, 2272, 2406, 2408, 2409, 2410,
                                2412, 2414, 2417, 2419, 2420, 2421, 2423, 2425};
  static const struct {
    UINT16 Offset, Value;
  } Words[] = {{56, 14}, {60, 15}, {64, 16}, {68, 3}, {76, 4}, {78, 6}, {82, 5}, {86, 1}, {90, 2}};
  Fill(Record, Size, FillValue);
  for (const UINT16 Offset : Ones)
    Record[Offset] = 1;
  Record[2413] = Record[2424] = 0;
  Record[584] = Record[585] = 4;
  Record[588] = Record[589] = 3;
  for (const auto& W : Words) {
    Record[W.Offset] = (UINT8)W.Value;
    Record[W.Offset + 1] = (UINT8)(W.Value >> 8);
  }
}

VOID CheckPolicyFill(const BoardHookSlots* Hook) {
  // 2426 bytes are the record; the 6 behind it must stay untouched too.
  static UINT8 Record[2432], Want[2432];
  Fill(Record, sizeof(Record), 0xAA);
  ExpectedPolicy(Want, sizeof(Want), 0xAA);
  CheckValue("slot 8 returns EFI_SUCCESS", ((SLOT_ONE_POINTER)Hook->Slot[8])(Record), EFI_SUCCESS);
  CheckBytes("slot 8 writes its 59 bytes into a 0xAA record and nothing else", Record, Want,
             sizeof(Record));
  CheckValue("slot 8 called again returns EFI_SUCCESS", ((SLOT_ONE_POINTER)Hook->Slot[8])(Record),
             EFI_SUCCESS);
  CheckBytes("slot 8 called again leaves the same record", Record, Want, sizeof(Record));
}

// The memory-write entry for one 32-bit write of Value to Address.
VOID ExpectedEntry(UINT8* Entry, UINT64 Address, UINT32 Value) {
  const UINT8 Frame[11] = {0x02, 0x00, 0x17, 0x02, 0, 0, 0, 0x01, 0, 0, 0};
  for (UINTN Index = 0; Index < 11; Index++)
    Entry[Index] = Frame[Index];
  for (UINTN Index = 0; Index < 8; Index++)
    Entry[11 + Index] = (UINT8)(Address >> (8 * Index));
  for (UINTN Index = 0; Index < 4; Index++)
    Entry[19 + Index] = (UINT8)(Value >> (8 * Index));
}

VOID CheckCpuRegister(const BoardHookSlots* Hook) {
  const SLOT_PROGRAM Program = (SLOT_PROGRAM)Hook->Slot[9];
  const UINT32 Before = Stub->CallCount;

  CheckValue("slot 9 with Skip 1 returns EFI_SUCCESS", Program(NULL, 1), EFI_SUCCESS);
  CheckCalls("slot 9 with Skip 1 calls no platform service", Before, NULL, 0);
  CheckValue("slot 9 with Skip 1 creates no table", Record->ScriptAddress, 0);

  const UINT32 Reset = Stub->CpuRegister;
  const UINT32 Programmed = (Reset & 0xFFF00000u) | 0x000318C6u;
  CheckValue("slot 9 returns EFI_SUCCESS", Program(NULL, 0), EFI_SUCCESS);
  const UINT64 Address = FirstCallValue(Before);
  const PLATFORM_STUB_CALL Want[3] = {CpuCall(StubCallGetRegisterAddress, 4, Address),
                                      CpuCall(StubCallReadRegister, 0, Reset),
                                      CpuCall(StubCallWriteRegister, 0, Programmed)};
  CheckCalls("slot 9: address (socket 0, instance 1, 0x12004A80, size 4), read, then write of "
             "(value AND 0xFFF00000) OR 0x318C6",
             Before, Want, 3);
  CheckValue("slot 9 leaves the register programmed", Stub->CpuRegister, Programmed);

  const UINT64 Table = Record->ScriptAddress;
  Check(Table != 0 && Table % 4096 == 0 && Table < 0x100000000ull,
        "slot 9 creates the boot-script table on pages below 4 GiB");
  if (Table == 0)
    return;
  CheckValue("the table's pages are ACPI NVS memory (type 10)", MemoryTypeAt(Table),
             EfiACPIMemoryNVS);
  CheckValue("the table has 4 pages", Record->PageCount, 4);
  CheckValue("the table uses 36 bytes (header 13, entry 23)", Record->UsedLength, 36);
  CheckValue("the table is not locked yet", Record->IsLocked, 0);
  const UINT8* Bytes = (const UINT8*)(UINTN)Table;
  const UINT8 Header[3] = {0xAA, 0x00, 0x0D};
  CheckBytes("the table starts with the header frame AA 00 0D", Bytes, Header, 3);
  CheckValue("the header's total length is 0 before the lock", *(const UINT32*)(Bytes + 5), 0);
  UINT8 Entry[23];
  ExpectedEntry(Entry, Address, Programmed);
  CheckBytes("the entry at offset 13 records a 32-bit write of the new value to the register's "
             "address",
             Bytes + 13, Entry, sizeof(Entry));
}

VOID CheckReadyToLock(const BoardHookSlots* Hook) {
  const UINT8* Bytes = (const UINT8*)(UINTN)Record->ScriptAddress;
  UINT8 EntryBefore[23];
  for (UINTN Index = 0; Index < sizeof(EntryBefore); Index++)
    EntryBefore[Index] = Bytes[13 + Index];

  EFI_HANDLE Handle = NULL;
  CheckValue("the DXE SMM ready-to-lock protocol installs",
             Bs->InstallProtocolInterface(&Handle, (EFI_GUID*)&DxeSmmReadyToLockProtocolGuid,
                                          EFI_NATIVE_INTERFACE, NULL),
             EFI_SUCCESS);
  CheckValue("ready-to-lock: the record is locked", Record->IsLocked, 1);
  CheckValue("ready-to-lock: the record is no SMRAM copy", Record->IsSmmCopy, 0);
  CheckValue("ready-to-lock: the used length stays 36", Record->UsedLength, 36);
  const UINT8 Terminator[3] = {0xFF, 0x00, 0x03};
  CheckBytes("ready-to-lock: the terminator FF 00 03 follows the entry", Bytes + 36, Terminator, 3);
  CheckValue("ready-to-lock: the header's total length is 39", *(const UINT32*)(Bytes + 5), 39);
  CheckBytes("ready-to-lock: the entry is unchanged", Bytes + 13, EntryBefore, sizeof(EntryBefore));

  // Outside SMRAM a locked table takes no entry; the register is still programmed.
  const UINT32 Before = Stub->CallCount;
  const UINT32 Programmed = Stub->CpuRegister;
  CheckValue("slot 9 after the lock returns EFI_SUCCESS", ((SLOT_PROGRAM)Hook->Slot[9])(NULL, 0),
             EFI_SUCCESS);
  const UINT64 Address = FirstCallValue(Before);
  const PLATFORM_STUB_CALL Want[3] = {CpuCall(StubCallGetRegisterAddress, 4, Address),
                                      CpuCall(StubCallReadRegister, 0, Programmed),
                                      CpuCall(StubCallWriteRegister, 0, Programmed)};
  CheckCalls("slot 9 after the lock still programs the register", Before, Want, 3);
  CheckValue("slot 9 after the lock adds no entry (used length 36)", Record->UsedLength, 36);
  CheckBytes("slot 9 after the lock leaves the terminator in place", Bytes + 36, Terminator, 3);
  CheckValue("no SMRAM record: PCD token 56 stays 0", Pcd->Get64(kSmmRecorderToken), 0);
}

} // namespace

extern "C" EFI_STATUS EFIAPI BoardHookProbeEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  ConsoleInit(SystemTable);
  Bs = SystemTable->BootServices;
  VOID* Interface = NULL;
  const BoardHookSlots* Hook = NULL;
  if (Bs->LocateProtocol((EFI_GUID*)&gPlatformStubProtocolGuid, NULL, &Interface) == EFI_SUCCESS)
    Stub = (PLATFORM_STUB_PROTOCOL*)Interface;
  if (Bs->LocateProtocol((EFI_GUID*)&gPcdProtocolGuid, NULL, &Interface) == EFI_SUCCESS)
    Pcd = (PCD_PROTOCOL*)Interface;
  if (Bs->LocateProtocol((EFI_GUID*)&BoardHookProtocolGuid, NULL, &Interface) == EFI_SUCCESS)
    Hook = (const BoardHookSlots*)Interface;

  if (Check(Stub != NULL && Pcd != NULL, "the platform stub's protocols are installed") &&
      Check(Hook != NULL, "BOARD_HOOK_PROTOCOL is installed")) {
    CheckStartUp();
    CheckChipset();
    CheckFixedAnswers(Hook);
    CheckMacReader(Hook);
    CheckPolicyFill(Hook);
    if (Record != NULL) {
      CheckCpuRegister(Hook);
      if (Record->ScriptAddress != 0)
        CheckReadyToLock(Hook);
    }
    UINT32 Unexpected = 0;
    for (UINT32 Index = 0; Index < Stub->CallCount && Index < PLATFORM_STUB_MAX_CALLS; Index++)
      Unexpected += Stub->Calls[Index].Service == StubCallUnexpectedService;
    CheckValue("no call reached a PCD member other than Get64 and Set64", Unexpected, 0);
  }

  Print(Failures == 0 ? "probe: verdict PASS, " : "probe: verdict FAIL, ");
  PrintDec(Checks - Failures);
  Print(" passed, ");
  PrintDec(Failures);
  Print(" failed\r\n");
  return Failures == 0 ? EFI_SUCCESS : ENCODE_ERROR(21); // EFI_ABORTED
}
