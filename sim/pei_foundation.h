// The PEI Foundation as the PEI module meets it: the PEI Services table, pool memory and the
// PPI database. Members the module is not expected to call trap as unexpected calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/allocator.h"
#include "sim/guid.h"
#include "sim/machine.h"

namespace sim {

class PeiFoundation {
public:
  // Builds the services table in the machine's memory.
  explicit PeiFoundation(Machine& machine);

  // The PeiServices argument of a PEI entry point: the address of a pointer to the table.
  std::uint64_t peiServices() const { return peiServicesPointer_; }
  std::uint64_t table() const { return table_; }

  struct InstalledPpi {
    std::uint64_t descriptor;
    Guid guid;
    std::uint64_t ppi;
  };
  const std::vector<InstalledPpi>& ppis() const { return ppis_; }
  std::optional<InstalledPpi> locate(const Guid& guid) const;

  const PoolAllocator& pool() const { return pool_; }

private:
  std::uint64_t allocatePool(const std::vector<std::uint64_t>& args);
  std::uint64_t installPpi(const std::vector<std::uint64_t>& args);
  std::uint64_t locatePpi(const std::vector<std::uint64_t>& args);

  Machine& machine_;
  PoolAllocator pool_;
  std::vector<Service> services_;
  std::vector<InstalledPpi> ppis_;
  std::uint64_t table_ = 0;
  std::uint64_t peiServicesPointer_ = 0;
};

} // namespace sim
