// One function of a dual-port network controller: an endpoint whose 64-bit BAR0 places a
// 128 KiB register block, decoded while the Command register's memory space bit is set. Of the
// block, the receive-address pair RAL0/RAH0 at 0x5400 is modelled: the MAC, with the "address
// valid" bit (bit 31 of RAH0).
#pragma once

#include "sim/board/board.h"
#include "sim/board/devices.h"

namespace sim {

class NicFunction : public PciFunction {
public:
  NicFunction(const NicFunctionBoard& board, PciAddress address);

  std::optional<MmioWindow> window() const override;
  RegisterBlock* windowRegisters() override { return &block_; }
  std::string windowPlace() const override { return address().str() + " BAR0"; }
  void reset() override;

  std::uint64_t blockBase() const;

private:
  RegisterBlock block_;
};

} // namespace sim
