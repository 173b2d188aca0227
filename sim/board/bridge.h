// A PCI-to-PCI bridge on bus 0: a type 1 header whose bus-number register names the buses behind
// it. The functions behind it are placed by the topology, on the secondary bus the board gives.
#pragma once

#include "sim/board/board.h"
#include "sim/board/devices.h"

namespace sim {

class BridgeFunction : public PciFunction {
public:
  explicit BridgeFunction(const BridgeBoard& board);
};

} // namespace sim
