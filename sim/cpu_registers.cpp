/*
 * Gives emulated modules a protocol for reading, writing and locating CPU registers named by
 * socket, instance and offset. The board's register list turns such a name into a memory-mapped
 * configuration address, which is decoded to a PCI function and register so that data goes through
 * the platform's PCI model. A module that names an unknown register causes a violation report,
 * while host code asking for one gets an exception.
 */
#include "sim/cpu_registers.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/boot_services.h"
#include "sim/guid.h"
#include "sim/platform.h"
#include "sim/status.h"

namespace sim {

namespace {
// The board's CPU registers are all dwords.
constexpr std::uint8_t kRegisterSize = 4;
} // namespace

CpuRegisterAccess::CpuRegisterAccess(BootServices& bootServices)
    : platform_(bootServices.machine().platform()) {
  // The order here is the order of the function pointers in the guest's interface. All three
  // services begin with socket, instance and offset, which lets locate() take their argument lists
  // as they are.
  services_ = {
      {"GetRegisterAddress",
       {ArgKind::u8, ArgKind::u8, ArgKind::u32, ArgKind::uintn},
       ArgKind::uintn,
       false,
       [this](Machine& machine, const std::vector<std::uint64_t>& args) -> std::uint64_t {
         // The size comes by pointer. A wrong size is reported, yet the lookup goes on and does
         // not depend on it.
         const auto size = machine.memory().load<std::uint8_t>(args[3]);
         if (size != kRegisterSize)
           platform_.violation(fmt::format(
               "GetRegisterAddress asked for a {}-byte register; the board's are {} bytes", size,
               kRegisterSize));
         const auto at =
             address(static_cast<std::uint8_t>(args[0]), static_cast<std::uint8_t>(args[1]),
                     static_cast<std::uint32_t>(args[2]));
         if (!at) {
           locate(args, "GetRegisterAddress"); // reports the unmapped register
           return 0;
         }
         return *at;
       }},
      {"ReadRegister",
       {ArgKind::u8, ArgKind::u8, ArgKind::u32},
       ArgKind::u32,
       false,
       [this](Machine&, const std::vector<std::uint64_t>& args) -> std::uint64_t {
         const auto reg = locate(args, "ReadRegister");
         // An unknown register reads as all ones, as a PCI configuration read without a responding
         // device does.
         return reg ? platform_.pci().configRead(reg->first, reg->second, kRegisterSize)
                    : 0xFFFF'FFFFu;
       }},
      {"WriteRegister",
       {ArgKind::u8, ArgKind::u8, ArgKind::u32, ArgKind::u32},
       ArgKind::uintn,
       true,
       [this](Machine&, const std::vector<std::uint64_t>& args) -> std::uint64_t {
         const auto reg = locate(args, "WriteRegister");
         if (!reg)
           return status::invalidParameter;
         platform_.pci().configWrite(reg->first, reg->second, kRegisterSize,
                                     static_cast<std::uint32_t>(args[3]));
         return status::success;
       }},
  };
  // services_ must be filled before this, as the stubs are made from its entries. The interface
  // exists in memory in either case; the board decides whether modules can find it through the
  // protocol database.
  interface_ = bootServices.buildInterface(services_);
  installed_ = platform_.board().cpuRegisters.protocolInstalled;
  if (installed_)
    bootServices.install(Guid::parse(kCpuRegisterAccessProtocolGuid), interface_);
}

std::optional<std::uint64_t> CpuRegisterAccess::address(std::uint8_t socket, std::uint8_t instance,
                                                        std::uint32_t offset) const {
  for (const auto& reg : platform_.board().cpuRegisters.registers)
    if (reg.socket == socket && reg.instance == instance && reg.offset == offset)
      return reg.address;
  return std::nullopt;
}

// For host code, which should know the board: an unknown register throws instead of counting as a
// module's violation. Listed addresses have to decode as configuration space, which the
// dereference below relies on.
std::uint32_t CpuRegisterAccess::value(std::uint8_t socket, std::uint8_t instance,
                                       std::uint32_t offset) const {
  const auto at = address(socket, instance, offset);
  if (!at)
    throw std::invalid_argument(
        fmt::format("no CPU register {}/{}/0x{:08X} on this board", socket, instance, offset));
  const auto [function, reg] = *PciDevice::decodeMmconfig(*at);
  return platform_.pci().configRead(function, reg, kRegisterSize);
}

std::optional<std::pair<PciAddress, std::uint16_t>>
CpuRegisterAccess::locate(const std::vector<std::uint64_t>& args, const char* service) const {
  const auto socket = static_cast<std::uint8_t>(args[0]);
  const auto instance = static_cast<std::uint8_t>(args[1]);
  const auto offset = static_cast<std::uint32_t>(args[2]);
  const auto at = address(socket, instance, offset);
  if (!at) {
    platform_.violation(
        fmt::format("{}: no CPU register at socket {}, instance {}, offset 0x{:08X}", service,
                    socket, instance, offset));
    return std::nullopt;
  }
  return PciDevice::decodeMmconfig(*at);
}

} // namespace sim
