// The board signal block behind I/O ports 0x530, 0x534 and 0x538: three dword registers, the
// last an input (the board signal is its bit 15).
#pragma once

#include "sim/board/board.h"
#include "sim/board/devices.h"

namespace sim {

class GpioDevice : public PortDevice {
public:
  explicit GpioDevice(const GpioBoard& board);
  std::uint32_t reg(unsigned index) const;
};

} // namespace sim
