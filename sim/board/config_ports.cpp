#include "sim/board/config_ports.h"

#include <fmt/format.h>

namespace sim {

namespace {
RegisterBlock table() {
  RegisterBlock block("configuration ports", 8, false);
  // Bits 30:24 and 1:0 are reserved and read back as 0.
  block.add({"CONFIG_ADDRESS", 0, 4, 0, 0x7F00'0003, kDwordAccess});
  return block;
}
} // namespace

ConfigPorts::ConfigPorts(ConfigRoute config)
    : PortDevice("PCI configuration", pci::kConfigAddressPort, table()),
      config_(std::move(config)) {}

Route ConfigPorts::route(std::uint16_t port, unsigned width, bool write, std::uint64_t value) {
  if (port < pci::kConfigDataPort) {
    Route route = PortDevice::route(port, width, write, value);
    // A write of the address is shown by what it selects.
    if (write && route.refusal.empty() && (value & pci::kConfigEnable)) {
      const auto selected = pci::fromConfigAddress(static_cast<std::uint32_t>(value));
      route.text = fmt::format("select {} reg 0x{:02X}", selected.function.str(), selected.offset);
    }
    return route;
  }
  const unsigned lane = port - pci::kConfigDataPort;
  const std::uint32_t latch = addressLatch();
  Route route;
  route.where = fmt::format("port 0x{:X}", port);
  if (lane + width > 4)
    route.refusal = "crosses the configuration data dword";
  else if ((latch & pci::kConfigEnable) == 0)
    route.refusal =
        fmt::format("the configuration address 0x{:08X} has its enable bit clear", latch);
  if (!route.refusal.empty())
    return route;
  return config_(pci::fromConfigAddress(latch, lane), width);
}

} // namespace sim
