// The device accesses a test expects, in order, as a builder; compared with the platform's log it
// fails on the first access that differs, on any access that no expectation met, and on any
// expectation left unused: "this happened, in this order, and nothing else".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "sim/board/pci_address.h"
#include "sim/platform/access_log.h"
#include "support/access_printer.h"

namespace testing_support {

class ExpectedAccesses {
public:
  ExpectedAccesses& portRead(std::uint16_t port, unsigned width, std::uint64_t value) {
    return add(sim::Access::portRead(port, width, value));
  }
  ExpectedAccesses& portWrite(std::uint16_t port, unsigned width, std::uint64_t value) {
    return add(sim::Access::portWrite(port, width, value));
  }
  ExpectedAccesses& mmioRead(std::uint64_t address, unsigned width, std::uint64_t value) {
    return add(sim::Access::mmioRead(address, width, value));
  }
  ExpectedAccesses& mmioWrite(std::uint64_t address, unsigned width, std::uint64_t value) {
    return add(sim::Access::mmioWrite(address, width, value));
  }
  // PCI configuration mechanism #1: the address into port 0xCF8, then one access of `width` to
  // the data port's byte lane of `reg`.
  ExpectedAccesses& configRead(sim::PciAddress function, std::uint8_t reg, unsigned width,
                               std::uint32_t value) {
    select(function, reg);
    return portRead(static_cast<std::uint16_t>(sim::pci::kConfigDataPort + (reg & 3)), width, value);
  }
  ExpectedAccesses& configWrite(sim::PciAddress function, std::uint8_t reg, unsigned width,
                                std::uint32_t value) {
    select(function, reg);
    return portWrite(static_cast<std::uint16_t>(sim::pci::kConfigDataPort + (reg & 3)), width, value);
  }

  // The last access is also expected to reach what the bus names so ("GPIO level",
  // "00:1F.0 reg 0x044 (ACPI_CNTL)").
  ExpectedAccesses& reaching(std::string target) {
    expected_.back().target = std::move(target);
    return *this;
  }

  const std::vector<sim::Access>& accesses() const { return expected_; }

  ::testing::AssertionResult metBy(const std::vector<sim::Access>& actual) const {
    std::ostringstream out;
    const std::size_t common = std::min(actual.size(), expected_.size());
    for (std::size_t i = 0; i < common; ++i)
      if (!(actual[i] == expected_[i]) || (!expected_[i].target.empty() && actual[i].target != expected_[i].target)) {
        out << "access " << i << " differs:\n    expected ";
        sim::PrintTo(expected_[i], &out);
        out << "\n    happened ";
        sim::PrintTo(actual[i], &out);
        return ::testing::AssertionFailure() << out.str();
      }
    for (std::size_t i = common; i < actual.size(); ++i) {
      out << "\n    not expected: ";
      sim::PrintTo(actual[i], &out);
    }
    for (std::size_t i = common; i < expected_.size(); ++i) {
      out << "\n    expected, never happened: ";
      sim::PrintTo(expected_[i], &out);
    }
    if (actual.size() != expected_.size())
      return ::testing::AssertionFailure() << actual.size() << " accesses, " << expected_.size()
                                           << " expected:" << out.str();
    return ::testing::AssertionSuccess();
  }

private:
  ExpectedAccesses& add(sim::Access access) {
    expected_.push_back(std::move(access));
    return *this;
  }
  void select(sim::PciAddress function, std::uint8_t reg) {
    portWrite(sim::pci::kConfigAddressPort, 4, sim::pci::configAddress(function, reg));
  }
  std::vector<sim::Access> expected_;
};

} // namespace testing_support
