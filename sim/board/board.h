// The simulated board's facts: every device, where it sits (the topology: which port or PCI
// function, behind which bridge) and every value it answers with at power-on, in one place. The
// defaults are the board that boardsim boots without a description; tests and board files
// override them. The bus builds its devices from this (topology.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/board/pci_address.h"

namespace sim {

struct GpioBoard {
  std::uint32_t enable0 = 0x0000'0001; // register behind I/O port 0x530 at power-on
  std::uint32_t enable1 = 0x0000'0000; // port 0x534
  std::uint32_t level = 0x0000'8000;   // port 0x538: bit 15 is the board signal
  std::uint16_t port = 0x530;          // the first of its three dword ports
};

// The chipset function 0:31.0 (the LPC bridge): the two registers that the DXE driver sets up.
struct ChipsetBoard {
  PciAddress function{0, 31, 0};
  std::uint16_t deviceId = 0x3A18;
  std::uint16_t baseRegister = 0x0001; // register 0x40 (word) at power-on; bit 0 reads as I/O space
  std::uint8_t controlRegister = 0x00; // register 0x44 (byte) at power-on; bit 7 is the enable
};

// One function of a dual-port network controller: device 0 of a bridge's secondary bus.
struct NicFunctionBoard {
  bool present = true;
  std::uint16_t deviceId = 0x10C9;
  std::uint16_t command = 0x0000; // Command register at power-on: decoding off
  std::uint32_t bar0 = 0;         // 64-bit prefetchable memory BAR (low half); the upper half is 0
  std::array<std::uint8_t, 6> mac{};
};

// The register block that a controller function's BAR0 decodes, and where the MAC lies in it.
inline constexpr std::uint64_t kNicRegisterBlockSize = 0x2'0000;
inline constexpr std::uint64_t kNicMacOffset = 0x5400;

// A PCI-to-PCI bridge on bus 0 and the controller behind it: function f of the controller is
// function f of device 0 on the bridge's secondary bus.
struct BridgeBoard {
  bool present = true;
  std::uint8_t device = 3; // on bus 0
  std::uint8_t function = 0;
  std::uint16_t deviceId = 0x3C08;
  std::uint8_t secondaryBus = 0; // 0: no bus behind the bridge (it was never configured)
  // The highest bus number behind the bridge (a value below the secondary bus reads as the
  // secondary bus). The default board's bridges have buses behind their controllers, so that
  // code reading the wrong byte of the bus-number register finds nothing there.
  std::uint8_t subordinateBus = 0;
  std::array<NicFunctionBoard, 2> nic;
};

inline BridgeBoard defaultBridge(std::uint8_t function, std::uint16_t deviceId, std::uint8_t bus,
                                 std::uint8_t subordinateBus, std::uint32_t barBase,
                                 std::uint8_t macLow) {
  BridgeBoard bridge;
  bridge.function = function;
  bridge.deviceId = deviceId;
  bridge.secondaryBus = bus;
  bridge.subordinateBus = subordinateBus;
  for (std::uint8_t f = 0; f < 2; ++f) {
    bridge.nic[f].bar0 = barBase + f * static_cast<std::uint32_t>(kNicRegisterBlockSize) + 0xC;
    bridge.nic[f].mac = {0x00, 0x1B, 0x21, 0x3A, 0x5C, static_cast<std::uint8_t>(macLow + f)};
  }
  return bridge;
}

// CPU configuration registers, reached by the platform's CPU register access protocol and, at
// the address the protocol reports, through the memory-mapped configuration space.
struct CpuRegisterBoard {
  struct Register {
    std::uint8_t socket = 0;
    std::uint8_t instance = 0;
    std::uint32_t offset = 0;    // the protocol's register offset
    std::uint64_t address = 0;   // its address in the memory-mapped configuration space
    std::uint32_t powerOn = 0;   // its value at power-on
    bool functionPresent = true; // false: the function at that address does not answer
  };
  bool protocolInstalled = true;
  std::uint16_t functionDeviceId = 0x3CF4;
  // Default: the register that the board hook programs, in function 15:5.2 (offset 0x480).
  std::vector<Register> registers = {{0, 1, 0x1200'4A80, 0x80F2'A480, 0x4C00'0000, true}};
};

// Memory as the platform hands it out: RAM holds no zeros after power-on, and firmware cores
// do not clear what they allocate.
struct MemoryBoard {
  std::uint8_t fill = 0xAF; // fills pages, pool and stacks when handed out; 0 is allowed
};

struct Board {
  GpioBoard gpio;
  ChipsetBoard chipset;
  // Bridges 0:3.0 (buses 2-3 behind it) and 0:3.2 (buses 4-5), each with its controller.
  std::array<BridgeBoard, 2> bridges = {defaultBridge(0, 0x3C08, 0x02, 0x03, 0xF7E0'0000, 0x10),
                                        defaultBridge(2, 0x3C0A, 0x04, 0x05, 0xF7C0'0000, 0x14)};
  CpuRegisterBoard cpuRegisters;
  MemoryBoard memory;
};

} // namespace sim
