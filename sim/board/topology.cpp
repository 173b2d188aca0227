// The board's topology: every device the description holds, built from its part of the
// description and placed where the description puts it. A new device is one line here.
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/board/bridge.h"
#include "sim/board/bus.h"
#include "sim/board/chipset.h"
#include "sim/board/cpu_function.h"
#include "sim/board/gpio.h"
#include "sim/board/nic.h"

namespace sim {

void placeDevices(const Board& board, Bus& bus) {
  bus.addPortDevice(std::make_unique<GpioDevice>(board.gpio));
  bus.addFunction(std::make_unique<ChipsetFunction>(board.chipset));

  for (const auto& bridge : board.bridges) {
    if (!bridge.present)
      continue;
    bus.addFunction(std::make_unique<BridgeFunction>(bridge));
    if (bridge.secondaryBus == 0)
      continue; // never configured: no bus behind it
    for (std::uint8_t f = 0; f < bridge.nic.size(); ++f)
      if (bridge.nic[f].present)
        bus.addFunction(
            std::make_unique<NicFunction>(bridge.nic[f], PciAddress{bridge.secondaryBus, 0, f}));
  }

  // The CPU functions lie where the registers' addresses put them, one for each function that
  // answers.
  std::map<PciAddress, std::vector<CpuRegisterBoard::Register>> cpuFunctions;
  for (const auto& reg : board.cpuRegisters.registers) {
    const auto decoded = pci::fromMmconfig(reg.address);
    if (!decoded || decoded->offset % 4 != 0)
      throw std::invalid_argument(
          fmt::format("board: CPU register address 0x{:X} is no dword of the configuration space",
                      reg.address));
    if (reg.functionPresent)
      cpuFunctions[decoded->function].push_back(reg);
  }
  for (const auto& [at, registers] : cpuFunctions)
    bus.addFunction(std::make_unique<CpuFunction>(board.cpuRegisters, at, registers));
}

} // namespace sim
