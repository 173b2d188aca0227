#include "sim/board/cpu_function.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/board/pci_header.h"

namespace sim {

std::string CpuFunction::registerName(const CpuRegisterBoard::Register& reg) {
  return fmt::format("CPU {}/{}/0x{:08X}", reg.socket, reg.instance, reg.offset);
}

CpuFunction::CpuFunction(const CpuRegisterBoard& board, PciAddress address,
                         const std::vector<CpuRegisterBoard::Register>& registers)
    : PciFunction("CPU configuration", address) {
  addType0Header(config(), {board.functionDeviceId, 0x08'80'00, 0x80});
  for (const auto& reg : registers) {
    const auto offset = pci::fromMmconfig(reg.address)->offset;
    if (offset < pci::kHeaderEnd)
      throw std::invalid_argument(fmt::format(
          "board: CPU register address 0x{:X} lies in the function's configuration header",
          reg.address));
    try {
      config().add({registerName(reg), offset, 4, reg.powerOn});
    } catch (const std::logic_error&) {
      throw std::invalid_argument(fmt::format("board: two CPU registers at 0x{:X}", reg.address));
    }
  }
}

} // namespace sim
