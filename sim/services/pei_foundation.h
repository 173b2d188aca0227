// The PEI Foundation as the PEI module meets it: the PEI Services table, pool memory and the
// PPI database. Members the module is not expected to call trap as unexpected calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/platform/allocator.h"
#include "sim/platform/guid.h"
#include "sim/machine/machine.h"

namespace sim {

class PeiFoundation {
public:
  // Builds the services table in the machine's memory.
  explicit PeiFoundation(Machine& machine);

  // The PeiServices argument of a PEI entry point: the address of a pointer to the table.
  std::uint64_t peiServices() const { return peiServicesPointer_; }
  std::uint64_t table() const { return table_; }
  const std::vector<Service>& services() const { return services_; }

  struct InstalledPpi {
    std::uint64_t descriptor;
    Guid guid;
    std::uint64_t ppi;
  };
  const std::vector<InstalledPpi>& ppis() const { return ppis_; }
  std::optional<InstalledPpi> locate(const Guid& guid) const;

  const PoolAllocator& pool() const { return pool_; }

private:
  Status allocatePool(Machine&, Native peiServices, Native size, Native buffer);
  Status installPpi(Machine&, Native peiServices, Native ppiList);
  Status locatePpi(Machine&, Native peiServices, GuidPointer guid, Native instance, Native descriptor,
                   Native ppi);

  Machine& machine_;
  PoolAllocator pool_;
  std::vector<Service> services_;
  std::vector<InstalledPpi> ppis_;
  std::uint64_t table_ = 0;
  std::uint64_t peiServicesPointer_ = 0;
};

} // namespace sim
