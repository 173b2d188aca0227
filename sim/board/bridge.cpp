#include "sim/board/bridge.h"

#include <algorithm>

#include "sim/board/pci_header.h"

namespace sim {

BridgeFunction::BridgeFunction(const BridgeBoard& board)
    : PciFunction("bridge", {0, board.device, board.function}) {
  // A subordinate bus below the secondary one reads as the secondary bus: nothing lies further
  // down.
  addType1Header(config(), {board.deviceId, 0x06'04'00, 0x81}, board.secondaryBus,
                 std::max(board.subordinateBus, board.secondaryBus));
}

} // namespace sim
