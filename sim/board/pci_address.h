// Where a PCI configuration register is, in the two forms the CPU reaches it by: the value that
// configuration mechanism #1 takes at port 0xCF8, and the address in the memory-mapped (enhanced)
// configuration space. The host side computes both here and nowhere else; the modules keep their
// own macros.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sim/board/memory_map.h"

namespace sim {

struct PciAddress {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;   // 0 to 31
  std::uint8_t function = 0; // 0 to 7
  auto operator<=>(const PciAddress&) const = default;
  std::string str() const; // "BB:DD.F", in hex
};

// A register of a function's configuration space: its function and its offset (0 to 0xFFF).
struct ConfigRegister {
  PciAddress function;
  std::uint16_t offset = 0;
  auto operator<=>(const ConfigRegister&) const = default;
};

namespace pci {

inline constexpr std::uint16_t kConfigAddressPort = 0xCF8;
inline constexpr std::uint16_t kConfigDataPort = 0xCFC;
// Bit 31 of the configuration address: the data port reaches configuration space only with it.
inline constexpr std::uint32_t kConfigEnable = 0x8000'0000;

// Mechanism #1: the value written to port 0xCF8 to select the dword that holds `offset` (the
// register's byte lane is then port 0xCFC + offset % 4). Offsets above 0xFF are not reachable.
constexpr std::uint32_t configAddress(PciAddress function, std::uint16_t offset) {
  return kConfigEnable | std::uint32_t{function.bus} << 16 |
         std::uint32_t{function.device & 0x1Fu} << 11 |
         std::uint32_t{function.function & 0x7u} << 8 | (offset & 0xFCu);
}
// What a configuration address selects (its enable bit aside), with the data port's lane added.
constexpr ConfigRegister fromConfigAddress(std::uint32_t value, unsigned lane = 0) {
  return {{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>((value >> 11) & 0x1F),
           static_cast<std::uint8_t>((value >> 8) & 0x7)},
          static_cast<std::uint16_t>((value & 0xFC) + lane)};
}

// The memory-mapped configuration space: 4 KiB a function, 1 MiB a bus.
constexpr std::uint64_t mmconfigAddress(PciAddress function, std::uint16_t offset) {
  return map::kMmconfigBase + (std::uint64_t{function.bus} << 20) +
         (std::uint64_t{function.device & 0x1Fu} << 15) +
         (std::uint64_t{function.function & 0x7u} << 12) + (offset & 0xFFFu);
}
constexpr std::optional<ConfigRegister> fromMmconfig(std::uint64_t address) {
  if (address < map::kMmconfigBase || address - map::kMmconfigBase >= map::kMmconfigSize)
    return std::nullopt;
  const std::uint64_t offset = address - map::kMmconfigBase;
  return ConfigRegister{{static_cast<std::uint8_t>(offset >> 20),
                         static_cast<std::uint8_t>((offset >> 15) & 0x1F),
                         static_cast<std::uint8_t>((offset >> 12) & 0x7)},
                        static_cast<std::uint16_t>(offset & 0xFFF)};
}

} // namespace pci
} // namespace sim

// "BB:DD.F" straight into a formatted text, as str() gives it.
template <> struct fmt::formatter<sim::PciAddress> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context> auto format(const sim::PciAddress& a, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{:02X}:{:02X}.{}", a.bus, a.device, a.function);
  }
};

inline std::string sim::PciAddress::str() const { return fmt::format("{}", *this); }
