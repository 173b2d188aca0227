#include "sim/board/gpio.h"

namespace sim {

namespace {
// The registers are dwords at dword-aligned ports; the hardware decodes nothing else.
RegisterBlock table(const GpioBoard& board) {
  RegisterBlock block("GPIO", 12, false);
  block.add({"enable0", 0, 4, board.enable0, 0, kDwordAccess})
      .add({"enable1", 4, 4, board.enable1, 0, kDwordAccess})
      // An input: writes to it are ignored by the hardware.
      .add({"level", 8, 4, board.level, 0xFFFF'FFFF, kDwordAccess});
  return block;
}
} // namespace

GpioDevice::GpioDevice(const GpioBoard& board) : PortDevice("GPIO", board.port, table(board)) {}

std::uint32_t GpioDevice::reg(unsigned index) const {
  return registers().value(registers().registers().at(index).name);
}

} // namespace sim
