#include "sim/board/nic.h"

#include "sim/board/pci_header.h"

namespace sim {

namespace {
constexpr std::uint32_t kMacAddressValid = 0x8000'0000;
// BAR0's low bits say what it is (a 64-bit prefetchable memory BAR): the hardware fixes them.
constexpr std::uint32_t kBarTypeBits = 0xF;
} // namespace

NicFunction::NicFunction(const NicFunctionBoard& board, PciAddress address)
    : PciFunction("network controller", address),
      block_("network controller " + address.str() + " registers", kNicRegisterBlockSize, false) {
  addType0Header(config(), {board.deviceId, 0x02'00'00, 0x80, board.command}, 0b11);
  config()
      .add({"BAR0", pci::kBar0, 4, board.bar0, kBarTypeBits})
      .add({"BAR1", pci::kBar1, 4}); // the upper half of the 64-bit BAR
  config().setOnWrite([this](const Register& reg, std::uint32_t) {
    if (reg.offset == pci::kBar0 || reg.offset == pci::kBar1)
      moved();
  });
  const auto& m = board.mac;
  block_
      .add({"RAL0", kNicMacOffset, 4,
            std::uint32_t{m[0]} | std::uint32_t{m[1]} << 8 | std::uint32_t{m[2]} << 16 |
                std::uint32_t{m[3]} << 24})
      .add({"RAH0", kNicMacOffset + 4, 4,
            std::uint32_t{m[4]} | std::uint32_t{m[5]} << 8 | kMacAddressValid});
}

std::uint64_t NicFunction::blockBase() const {
  return (std::uint64_t{config().value("BAR1")} << 32 | config().value("BAR0")) &
         ~std::uint64_t{kBarTypeBits};
}

std::optional<MmioWindow> NicFunction::window() const {
  return MmioWindow{blockBase(), kNicRegisterBlockSize, name() + " registers",
                    (config().value("COMMAND") & pci::kCommandMemorySpace) != 0};
}

void NicFunction::reset() {
  PciFunction::reset();
  block_.reset();
}

} // namespace sim
