#include "sim/board/chipset.h"

#include "sim/board/pci_header.h"

namespace sim {

ChipsetFunction::ChipsetFunction(const ChipsetBoard& board)
    : PciFunction("chipset", board.function) {
  addType0Header(config(), {board.deviceId, 0x06'01'00, 0x80});
  config()
      .add({"PMBASE", 0x40, 2, board.baseRegister})
      .add({"ACPI_CNTL", 0x44, 1, board.controlRegister});
}

} // namespace sim
