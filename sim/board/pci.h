// PCI configuration space of the board and the memory windows its functions decode:
// configuration mechanism #1 behind I/O ports 0xCF8 and 0xCFC-0xCFF, the memory-mapped
// (enhanced) configuration space, and the network controllers' register blocks behind their BARs.
//
// Each present function has a 4 KiB register file. Registers that no model gives a meaning read
// what was last written (power-on 0); absent functions read all ones and ignore writes, as on the
// real bus.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/devices.h"

namespace sim {

struct PciAddress {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  auto operator<=>(const PciAddress&) const = default;
  std::string str() const; // "bb:dd.f"
};

class PciDevice : public PortDevice, public MmioDevice {
public:
  static constexpr std::uint16_t kAddressPort = 0xCF8;
  static constexpr std::uint16_t kDataPort = 0xCFC;
  static constexpr std::uint32_t kConfigEnable = 0x8000'0000;
  static constexpr PciAddress kChipset{0, 31, 0};

  using Violation = std::function<void(std::string)>;

  // Throws std::invalid_argument when the board places two devices at one address, or a BAR's
  // window over memory, flash, the configuration space or another device's window.
  PciDevice(const Board& board, Violation violation);
  // Told when a BAR write or a reset moves a register block (the emulator maps windows anew).
  void setWindowsMoved(std::function<void()> moved) { windowsMoved_ = std::move(moved); }

  std::string name() const override { return "PCI"; }

  // Mechanism #1.
  bool claims(std::uint16_t port) const override;
  std::uint32_t read(std::uint16_t port, unsigned width) override;
  void write(std::uint16_t port, unsigned width, std::uint32_t value) override;

  // Memory-mapped configuration space and the controllers' register blocks.
  std::vector<MmioWindow> windows() const override;
  bool claims(std::uint64_t address) const override;
  std::uint64_t read(std::uint64_t address, unsigned width) override;
  void write(std::uint64_t address, unsigned width, std::uint64_t value) override;

  // The model's own access to configuration space: not logged, no side effects beyond the
  // register file (the CPU register protocol and tests use it).
  bool present(PciAddress function) const;
  std::uint32_t configRead(PciAddress function, std::uint16_t reg, unsigned width) const;
  void configWrite(PciAddress function, std::uint16_t reg, unsigned width, std::uint32_t value);

  // The memory-mapped configuration address of a register, and back (nothing outside the window).
  static std::uint64_t mmconfigAddress(PciAddress function, std::uint16_t reg);
  static std::optional<std::pair<PciAddress, std::uint16_t>> decodeMmconfig(std::uint64_t address);

  // The controller function whose BAR0 register block holds `address`, and the offset in it.
  std::optional<std::pair<PciAddress, std::uint64_t>> blockOwner(std::uint64_t address) const;

  std::uint32_t addressLatch() const { return latch_; }
  // Power-on state again (S3 resume starts from it).
  void reset();

private:
  struct Function {
    std::array<std::uint8_t, 4096> regs{};
    // Set for a controller function: its register block (the MAC is at its offset 0x5400).
    std::vector<std::uint8_t> block;
  };
  Function* find(PciAddress address);
  const Function* find(PciAddress address) const;
  Function& add(PciAddress address, std::uint16_t deviceId, std::uint32_t classCode,
                std::uint8_t headerType);
  // The controller function whose BAR0 decodes `address`, and the offset in its block.
  std::pair<Function*, std::uint64_t> blockAt(std::uint64_t address);
  std::pair<const Function*, std::uint64_t> blockAt(std::uint64_t address) const;
  static std::uint64_t blockBase(const Function& function);

  void checkWindows() const;
  Board board_;
  Violation violation_;
  std::function<void()> windowsMoved_;
  std::map<PciAddress, Function> functions_;
  std::uint32_t latch_ = 0;
};

} // namespace sim
