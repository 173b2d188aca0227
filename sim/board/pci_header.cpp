#include "sim/board/pci_header.h"

#include <fmt/format.h>

namespace sim {

namespace {

constexpr std::uint32_t kFixed = 0xFFFF'FFFF;

void addCommon(RegisterBlock& config, const PciIdentity& id) {
  config.add({"VENDOR_ID", 0x00, 2, kIntelVendorId, kFixed})
      .add({"DEVICE_ID", 0x02, 2, id.deviceId, kFixed})
      // Bit 7 of the Command register is reserved: it reads 0 whatever is written.
      .add({"COMMAND", pci::kCommand, 2, id.command & ~0x80u, 0x0080})
      .add({"STATUS", 0x06, 2})
      .add({"REVISION_ID", 0x08, 1, 0, kFixed})
      .add({"CLASS_CODE", 0x09, 3, id.classCode, kFixed})
      .add({"CACHE_LINE_SIZE", 0x0C, 1})
      .add({"LATENCY_TIMER", 0x0D, 1})
      .add({"HEADER_TYPE", 0x0E, 1, id.headerType, kFixed})
      .add({"BIST", 0x0F, 1});
}

void addTail(RegisterBlock& config, std::uint16_t expansionRom) {
  config.add({"CAPABILITIES", 0x34, 1, 0, kFixed})
      .add({"RESERVED", 0x35, 3, 0, kFixed})
      .add({expansionRom == 0x30 ? "RESERVED" : "EXPANSION_ROM", 0x38, 4, 0,
            expansionRom == 0x30 ? kFixed : 0})
      .add({"INTERRUPT_LINE", 0x3C, 1})
      .add({"INTERRUPT_PIN", 0x3D, 1, 0, kFixed});
}

} // namespace

void addType0Header(RegisterBlock& config, const PciIdentity& id, unsigned ownBars) {
  addCommon(config, id);
  for (unsigned bar = 0; bar < 6; ++bar)
    if (!(ownBars & (1u << bar)))
      config.add({fmt::format("BAR{}", bar), static_cast<std::uint32_t>(pci::kBar0 + 4 * bar), 4, 0,
                  kFixed});
  config.add({"CARDBUS_CIS", 0x28, 4, 0, kFixed})
      .add({"SUBSYSTEM_VENDOR_ID", 0x2C, 2, 0, kFixed})
      .add({"SUBSYSTEM_ID", 0x2E, 2, 0, kFixed})
      .add({"EXPANSION_ROM", 0x30, 4});
  addTail(config, 0x30);
  config.add({"MIN_GNT", 0x3E, 1, 0, kFixed}).add({"MAX_LAT", 0x3F, 1, 0, kFixed});
}

void addType1Header(RegisterBlock& config, const PciIdentity& id, std::uint8_t secondaryBus,
                    std::uint8_t subordinateBus) {
  addCommon(config, id);
  config.add({"BAR0", pci::kBar0, 4, 0, kFixed})
      .add({"BAR1", pci::kBar1, 4, 0, kFixed})
      .add({"PRIMARY_BUS", pci::kBusNumbers, 1})
      .add({"SECONDARY_BUS", pci::kBusNumbers + 1, 1, secondaryBus})
      .add({"SUBORDINATE_BUS", pci::kBusNumbers + 2, 1, subordinateBus})
      .add({"SEC_LATENCY", pci::kBusNumbers + 3, 1})
      .add({"IO_BASE", 0x1C, 1})
      .add({"IO_LIMIT", 0x1D, 1})
      .add({"SECONDARY_STATUS", 0x1E, 2})
      .add({"MEMORY_BASE", 0x20, 2})
      .add({"MEMORY_LIMIT", 0x22, 2})
      .add({"PREFETCH_BASE", 0x24, 2})
      .add({"PREFETCH_LIMIT", 0x26, 2})
      .add({"PREFETCH_BASE_UPPER", 0x28, 4})
      .add({"PREFETCH_LIMIT_UPPER", 0x2C, 4})
      .add({"IO_BASE_UPPER", 0x30, 2})
      .add({"IO_LIMIT_UPPER", 0x32, 2});
  addTail(config, 0x38);
  config.add({"BRIDGE_CONTROL", 0x3E, 2});
}

} // namespace sim
