// A CPU's configuration-register function in the memory-mapped configuration space (15:5.2 on
// the default board): an endpoint header and the board's CPU registers that lie in it, which the
// CPU register access protocol reaches by socket, instance and offset.
#pragma once

#include <vector>

#include "sim/board/board.h"
#include "sim/board/devices.h"

namespace sim {

class CpuFunction : public PciFunction {
public:
  // Throws std::invalid_argument for a register that is no dword beyond the header, or two at
  // one offset.
  CpuFunction(const CpuRegisterBoard& board, PciAddress address,
              const std::vector<CpuRegisterBoard::Register>& registers);
  static std::string registerName(const CpuRegisterBoard::Register& reg);
};

} // namespace sim
