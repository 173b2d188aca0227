#include "sim/board/devices.h"

#include <fmt/format.h>

namespace sim {

Route PortDevice::route(std::uint16_t port, unsigned width, bool, std::uint64_t) {
  Route route;
  route.block = &registers_;
  route.offset = port - first_;
  route.where = fmt::format("port 0x{:X} ({})", port, name_);
  if (const auto reach = registers_.reach(route.offset, width); !reach)
    route.refusal = reach.refusal;
  route.registers = registers_.names(route.offset, width);
  route.text = route.registers.empty() ? name_ : name_ + " " + route.registers;
  return route;
}

PciFunction::PciFunction(std::string name, PciAddress address)
    : name_(std::move(name)), address_(address),
      config_(name_ + " " + address.str() + " configuration space", 0x1000, true) {}

} // namespace sim
