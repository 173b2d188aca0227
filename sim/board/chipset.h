// The chipset's LPC bridge, 0:31.0: an endpoint header and the two registers that the DXE driver
// sets up, the ACPI base (0x40, a word) and the ACPI control byte (0x44; bit 7 is the enable).
#pragma once

#include "sim/board/board.h"
#include "sim/board/devices.h"

namespace sim {

class ChipsetFunction : public PciFunction {
public:
  explicit ChipsetFunction(const ChipsetBoard& board);
};

} // namespace sim
