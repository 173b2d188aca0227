// The standard header of a PCI function's configuration space as register tables: the common
// first 16 bytes, then the type 0 header of an endpoint or the type 1 header of a PCI-to-PCI
// bridge. What the hardware fixes (identification, class, header type, reserved bytes, a BAR the
// function does not implement) is read-only; the rest stores what is written.
#pragma once

#include <cstdint>

#include "sim/board/devices.h"

namespace sim {

inline constexpr std::uint16_t kIntelVendorId = 0x8086;

struct PciIdentity {
  std::uint16_t deviceId = 0;
  std::uint32_t classCode = 0; // base class, subclass, programming interface
  std::uint8_t headerType = 0; // bit 7: a multi-function device
  std::uint16_t command = 0;   // the Command register at power-on
};

namespace pci {
inline constexpr std::uint16_t kCommand = 0x04;
inline constexpr std::uint16_t kBar0 = 0x10;
inline constexpr std::uint16_t kBar1 = 0x14;
inline constexpr std::uint16_t kBusNumbers = 0x18;
inline constexpr std::uint16_t kCommandMemorySpace = 0x0002;
// The first byte that no standard header holds: device-specific registers start there.
inline constexpr std::uint16_t kHeaderEnd = 0x40;
} // namespace pci

// An endpoint's header. The BARs whose bit (1 << index) is in `ownBars` are the device's to add;
// the others read 0.
void addType0Header(RegisterBlock& config, const PciIdentity& identity, unsigned ownBars = 0);
// A bridge's header: primary bus 0, with the given secondary and subordinate buses.
void addType1Header(RegisterBlock& config, const PciIdentity& identity, std::uint8_t secondaryBus,
                    std::uint8_t subordinateBus);

} // namespace sim
