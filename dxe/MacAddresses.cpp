// Slot 4: the MAC addresses of the two dual-port network controllers, each behind its own
// PCI-to-PCI bridge, read through configuration mechanism #1 and the controllers' registers.
#include "common/HwIo.h"
#include "driver/DriverContext.h"
#include "dxe/HookServices.h"

#define PCI_CONFIG_ADDRESS_PORT 0xCF8
#define PCI_CONFIG_DATA_PORT 0xCFC
#define PCI_CONFIG_ENABLE 0x80000000u

#define PCI_COMMAND_REGISTER 0x04
#define PCI_BAR0_REGISTER 0x10
#define PCI_BRIDGE_BUS_NUMBERS_REGISTER 0x18
#define PCI_BAR_MEMORY_MASK 0xFFFFFFF0u

// I/O space, memory space and bus master: what the controller needs to answer a register read.
#define NIC_COMMAND_ENABLE 0x07
#define NIC_MAC_REGISTER 0x5400
#define NIC_MAC_LENGTH 6

// The two bridges as bus << 8 | device << 3 | function.
#define BRIDGE_0_3_0 0x0018
#define BRIDGE_0_3_2 0x001A

// A bus/device/function number shifted by 8 is the address field of the mechanism #1 latch.
// The address is written before every data access, even when it has not changed, since other
// code may have used the latch in between.
static VOID SelectConfigRegister(UINT16 Function, UINT8 Register) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT,
            PCI_CONFIG_ENABLE | ((UINT32)Function << 8) | (Register & 0xFCu));
}

static UINT32 ConfigRead32(UINT16 Function, UINT8 Register) {
  SelectConfigRegister(Function, Register);
  return IoRead32(PCI_CONFIG_DATA_PORT);
}

// Byte accesses use the data port's byte lane of the register.
static UINT8 ConfigRead8(UINT16 Function, UINT8 Register) {
  SelectConfigRegister(Function, Register);
  return IoRead8((UINT16)(PCI_CONFIG_DATA_PORT + (Register & 3)));
}

static VOID ConfigWrite8(UINT16 Function, UINT8 Register, UINT8 Value) {
  SelectConfigRegister(Function, Register);
  IoWrite8((UINT16)(PCI_CONFIG_DATA_PORT + (Register & 3)), Value);
}

extern "C" {

EFI_STATUS EFIAPI ReadMacPairBehindBridge(UINT16 BridgeAddress, UINT8* FirstMac, UINT8* SecondMac) {
  // An absent bridge reads all ones; like a bridge without a secondary bus, it hides nothing.
  UINT32 BusNumbers = ConfigRead32(BridgeAddress, PCI_BRIDGE_BUS_NUMBERS_REGISTER);
  UINT8 SecondaryBus = (UINT8)(BusNumbers >> 8);
  if (BusNumbers == 0xFFFFFFFFu || SecondaryBus == 0)
    return EFI_SUCCESS;

  UINT8* Destination[2] = {FirstMac, SecondMac};
  for (UINT16 Function = 0; Function < 2; Function++) {
    // Device 0 of the secondary bus.
    UINT16 Controller = (UINT16)((SecondaryBus << 8) | Function);
    // Bit 7 of the Command register is reserved and reads 0 on a present function, so 0xFF
    // means nobody answered: nothing to enable, read or restore there.
    UINT8 Command = ConfigRead8(Controller, PCI_COMMAND_REGISTER);
    if (Command == 0xFF)
      continue;
    ConfigWrite8(Controller, PCI_COMMAND_REGISTER, NIC_COMMAND_ENABLE);
    // Only the low half of a 64-bit BAR: the board maps the controllers below 4 GiB.
    UINT32 MacRegister =
        (ConfigRead32(Controller, PCI_BAR0_REGISTER) & PCI_BAR_MEMORY_MASK) + NIC_MAC_REGISTER;
    // Anyone may program a BAR. In SMM, a window moved over SMRAM would read SMRAM out to the
    // caller: such a function is skipped like an absent one.
    if (IsOutsideSmram(MacRegister, NIC_MAC_LENGTH))
      for (UINT32 Index = 0; Index < NIC_MAC_LENGTH; Index++)
        Destination[Function][Index] = MmioRead8(MacRegister + Index);
    // Restored before the next function is touched, so that at most one function at a time
    // runs with a Command value that its owner did not choose.
    ConfigWrite8(Controller, PCI_COMMAND_REGISTER, Command);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HookGetMacAddresses(UINT8* PrimaryRecord, BOARD_MAC_LIST* MacList) {
  // Called in SMM, the service acts for a caller outside it: never on SMRAM.
  if (!IsOutsideSmram((UINTN)PrimaryRecord, BOARD_PRIMARY_RECORD_SIZE) ||
      !IsOutsideSmram((UINTN)MacList, sizeof(BOARD_MAC_LIST)))
    return EFI_ACCESS_DENIED;
  ReadMacPairBehindBridge(BRIDGE_0_3_0, PrimaryRecord + 4, MacList->MacAddress[0]);
  ReadMacPairBehindBridge(BRIDGE_0_3_2, MacList->MacAddress[1], MacList->MacAddress[2]);
  // The count is fixed by the board, whatever the bridges hid.
  MacList->MacCount = 3;
  return EFI_SUCCESS;
}

} // extern "C"
