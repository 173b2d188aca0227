/*
 * Gives a driver access to the board's CPU registers, named by socket, instance and offset,
 * through a three-member protocol. Each call looks the triple up in the board's list, turns the
 * listed MMCONFIG address into a PCI function and offset, and reads or writes configuration space
 * on the platform's bus. A triple the board does not list is reported as a violation and gets a
 * failure answer. Writes are also logged, and the value() overloads let the model read a register
 * without going through the protocol.
 */
#include "sim/services/cpu_register_access.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/services/boot_services.h"
#include "sim/platform/guid.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

namespace {
// The board's CPU registers are all dwords.
constexpr std::uint8_t kRegisterSize = 4;
} // namespace

CpuRegisterAccess::CpuRegisterAccess(BootServices& bootServices)
    : platform_(bootServices.machine().platform()) {
  // The members the driver calls, in this order; the protocol has no others it may use.
  using C = CpuRegisterAccess;
  // The order of the rows is the layout of the interface the driver sees.
  services_ = serviceTable<C>(*this, {
      {"GetRegisterAddress", serve<&C::getRegisterAddress>},
      {"ReadRegister", serve<&C::readRegister>},
      {"WriteRegister", serve<&C::writeRegister>, {status::deviceError}},
  });
  interface_ = bootServices.buildInterface(services_);
  // The interface is built in either case. On a board without the protocol it is just not entered
  // in the database here.
  installed_ = platform_.board().cpuRegisters.protocolInstalled;
  if (installed_)
    bootServices.install(Guid::parse(kCpuRegisterAccessProtocolGuid), interface_);
}

Native CpuRegisterAccess::getRegisterAddress(Machine& machine, std::uint8_t socket,
                                             std::uint8_t instance, std::uint32_t offset,
                                             Native size) {
  // The size argument is a pointer to a single byte holding the register width in bytes. A wrong
  // width is reported but does not change the address worked out below.
  const auto bytes = machine.memory().load<std::uint8_t>(size.value);
  if (bytes != kRegisterSize)
    platform_.violation(fmt::format(
        "GetRegisterAddress asked for a {}-byte register; the board's are {} bytes", bytes,
        kRegisterSize));
  // An unmapped register is reported, and answered with no address.
  const auto where = locate(socket, instance, offset, "GetRegisterAddress");
  // The driver gets the MMCONFIG address itself. The second lookup cannot come back empty, since
  // locate succeeds only for a listed register.
  return Native{where ? *address(socket, instance, offset) : 0};
}

std::uint32_t CpuRegisterAccess::readRegister(Machine&, std::uint8_t socket, std::uint8_t instance,
                                              std::uint32_t offset) {
  const auto reg = locate(socket, instance, offset, "ReadRegister");
  // An unlisted register reads as all ones, as a PCI configuration read does when no device
  // answers.
  return reg ? platform_.bus().configRead(reg->function, reg->offset, kRegisterSize) : 0xFFFF'FFFFu;
}

Status CpuRegisterAccess::writeRegister(Machine&, std::uint8_t socket, std::uint8_t instance,
                                        std::uint32_t offset, std::uint32_t value) {
  const auto reg = locate(socket, instance, offset, "WriteRegister");
  if (!reg)
    return status::invalidParameter;
  platform_.bus().configWrite(reg->function, reg->offset, kRegisterSize, value);
  // The log holds the board's own record with the value the driver asked for, not one read back. A
  // refused write returned earlier and leaves no trace here.
  for (const auto& board : platform_.board().cpuRegisters.registers)
    if (board.socket == socket && board.instance == instance && board.offset == offset)
      writes_.push_back({board, value});
  return status::success;
}

// Reports nothing on a miss, so it also serves lookups that do not come from a driver; locate adds
// the violation for those that do.
std::optional<std::uint64_t> CpuRegisterAccess::address(std::uint8_t socket, std::uint8_t instance,
                                                        std::uint32_t offset) const {
  for (const auto& reg : platform_.board().cpuRegisters.registers)
    if (reg.socket == socket && reg.instance == instance && reg.offset == offset)
      return reg.address;
  return std::nullopt;
}

std::uint32_t CpuRegisterAccess::value(std::uint8_t socket, std::uint8_t instance,
                                       std::uint32_t offset) const {
  // Throws where the services report a violation, because a wrong triple here is the model's
  // mistake and not the module's.
  const auto at = address(socket, instance, offset);
  if (!at)
    throw std::invalid_argument(
        fmt::format("no CPU register {}/{}/0x{:08X} on this board", socket, instance, offset));
  const auto reg = *pci::fromMmconfig(*at);
  return platform_.bus().configRead(reg.function, reg.offset, kRegisterSize);
}

// Takes the address straight from the record and so skips the lookup and its exception. The
// address must lie in the MMCONFIG window, as the conversion is used unchecked.
std::uint32_t CpuRegisterAccess::value(const CpuRegisterBoard::Register& reg) const {
  const auto at = *pci::fromMmconfig(reg.address);
  return platform_.bus().configRead(at.function, at.offset, kRegisterSize);
}

// The service name only serves the message. An empty result means either an unlisted register,
// which is reported, or a listed address that does not convert, which is not reported here.
std::optional<ConfigRegister> CpuRegisterAccess::locate(std::uint8_t socket, std::uint8_t instance, std::uint32_t offset,
                          const char* service) const {
  const auto at = address(socket, instance, offset);
  if (!at) {
    platform_.violation(
        fmt::format("{}: no CPU register at socket {}, instance {}, offset 0x{:08X}", service,
                    socket, instance, offset));
    return std::nullopt;
  }
  return pci::fromMmconfig(*at);
}

} // namespace sim
