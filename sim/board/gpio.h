// The board signal block behind I/O ports 0x530, 0x534 and 0x538: three 32-bit registers.
#pragma once

#include <array>
#include <functional>

#include "sim/board/board.h"
#include "sim/board/devices.h"

namespace sim {

class GpioDevice : public PortDevice {
public:
  static constexpr std::uint16_t kFirstPort = 0x530;
  using Violation = std::function<void(std::string)>;

  GpioDevice(const GpioBoard& board, Violation violation);
  std::string name() const override { return "board GPIO"; }
  bool claims(std::uint16_t port) const override;
  std::uint32_t read(std::uint16_t port, unsigned width) override;
  void write(std::uint16_t port, unsigned width, std::uint32_t value) override;

  std::uint32_t reg(unsigned index) const { return regs_.at(index); }
  void reset(const GpioBoard& board);

private:
  std::array<std::uint32_t, 3> regs_{};
  Violation violation_;
};

} // namespace sim
