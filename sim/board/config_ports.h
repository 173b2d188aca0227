// PCI configuration mechanism #1: CONFIG_ADDRESS at port 0xCF8 (dword accesses only) selects a
// function's configuration dword, and the data ports 0xCFC-0xCFF reach its byte lanes while the
// address has its enable bit set.
#pragma once

#include <functional>

#include "sim/board/devices.h"

namespace sim {

class ConfigPorts : public PortDevice {
public:
  // `config` routes an access to a function's configuration space (the bus's decoding).
  using ConfigRoute = std::function<Route(ConfigRegister, unsigned width)>;
  explicit ConfigPorts(ConfigRoute config);

  Route route(std::uint16_t port, unsigned width, bool write, std::uint64_t value) override;
  std::uint32_t addressLatch() const { return registers().value("CONFIG_ADDRESS"); }

private:
  ConfigRoute config_;
};

} // namespace sim
