#include "sim/board/gpio.h"

#include <fmt/format.h>

namespace sim {

GpioDevice::GpioDevice(const GpioBoard& board, Violation violation)
    : violation_(std::move(violation)) {
  reset(board);
}

void GpioDevice::reset(const GpioBoard& board) { regs_ = {board.enable0, board.enable1, board.level}; }

bool GpioDevice::claims(std::uint16_t port) const {
  return port >= kFirstPort && port < kFirstPort + 12;
}

// The registers are dword registers at dword-aligned ports; the hardware decodes nothing else.
std::uint32_t GpioDevice::read(std::uint16_t port, unsigned width) {
  if (width != 4 || port % 4 != 0) {
    violation_(fmt::format("{}-bit read of port 0x{:X}: the GPIO registers take 32-bit accesses",
                           width * 8, port));
    return 0xFFFF'FFFF;
  }
  return regs_[(port - kFirstPort) / 4];
}

void GpioDevice::write(std::uint16_t port, unsigned width, std::uint32_t value) {
  if (width != 4 || port % 4 != 0) {
    violation_(fmt::format("{}-bit write of port 0x{:X}: the GPIO registers take 32-bit accesses",
                           width * 8, port));
    return;
  }
  // The level register is an input: writes to it are ignored by the hardware.
  if (port != kFirstPort + 8)
    regs_[(port - kFirstPort) / 4] = value;
}

} // namespace sim
