// The platform's CPU register access protocol: CPU configuration registers named by socket,
// instance and register offset, which live in the PCI configuration space model. The protocol
// reports a register's memory-mapped configuration address and reads and writes the same
// register that a memory access to that address reaches.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/pci_address.h"
#include "sim/platform/guids.h"
#include "sim/platform/service.h"

namespace sim {

class BootServices;
class Platform;


class CpuRegisterAccess {
public:
  // Builds the interface (GetRegisterAddress, ReadRegister, WriteRegister; no further members)
  // in platform memory and installs it when the board has the protocol. The services refer to
  // this object, which must outlive the machine.
  explicit CpuRegisterAccess(BootServices& bootServices);
  CpuRegisterAccess(const CpuRegisterAccess&) = delete;
  CpuRegisterAccess& operator=(const CpuRegisterAccess&) = delete;

  std::uint64_t interface() const { return interface_; }
  bool installed() const { return installed_; }
  const std::vector<Service>& services() const { return services_; }

  // The register's configuration-space address per the board, if the board maps it.
  std::optional<std::uint64_t> address(std::uint8_t socket, std::uint8_t instance,
                                       std::uint32_t offset) const;
  // The register's current value, as the protocol would read it (not logged).
  std::uint32_t value(std::uint8_t socket, std::uint8_t instance, std::uint32_t offset) const;
  std::uint32_t value(const CpuRegisterBoard::Register& reg) const;

  // Every write the protocol carried out, in order: which registers the boot programmed.
  struct Write {
    CpuRegisterBoard::Register reg;
    std::uint32_t value = 0;
  };
  const std::vector<Write>& writes() const { return writes_; }

private:
  Native getRegisterAddress(Machine&, std::uint8_t socket, std::uint8_t instance,
                            std::uint32_t offset, Native size);
  std::uint32_t readRegister(Machine&, std::uint8_t socket, std::uint8_t instance,
                             std::uint32_t offset);
  Status writeRegister(Machine&, std::uint8_t socket, std::uint8_t instance, std::uint32_t offset,
                       std::uint32_t value);
  // The register's place in configuration space; reports a register the board does not map.
  std::optional<ConfigRegister> locate(std::uint8_t socket, std::uint8_t instance, std::uint32_t offset,
                                       const char* service) const;
  Platform& platform_;
  std::vector<Service> services_;
  std::uint64_t interface_ = 0;
  bool installed_ = false;
  std::vector<Write> writes_;
};

} // namespace sim
