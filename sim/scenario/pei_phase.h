// One PEI phase of a simulated boot: the PEI module placed (in flash, or loaded for the host),
// the PEI Foundation, the entry run, and the PPI's services called the way a PEI-phase consumer
// calls them.
#pragma once

#include <memory>

#include "sim/platform/allocator.h"
#include "sim/machine/machine.h"
#include "sim/pe/pe_image.h"
#include "sim/platform/guids.h"
#include "sim/services/pei_foundation.h"
#include "sim/machine/runner.h"

namespace sim {

class PeiPhase {
public:
  PeiPhase(Platform& platform, Runner runner, const ModuleFiles& files);
  ~PeiPhase();

  Machine& machine() { return *machine_; }
  PeiFoundation& foundation() { return *foundation_; }
  const LoadedModule& module() const { return module_; }
  Runner runner() const { return runner_; }

  // BoardHookPeiEntryPoint(FfsHeader, PeiServices); the status in the model's 64-bit form.
  std::uint64_t runEntry(std::uint64_t ffsHeader = 0);

  // The installed BOARD_HOOK_PPI: its table address and a member's function address.
  std::uint64_t ppi() const;
  std::uint64_t ppiMember(unsigned index) const;

  const PoolAllocator& callerMemory() const { return callerMemory_; }
  // Caller-owned memory for out-parameters, filled with `fill`.
  std::uint64_t callerBuffer(std::size_t size, std::uint8_t fill = 0);

  // The services, called with the given arguments (unread ones hold what the caller passes).
  bool returnFalse();
  std::uint64_t getBoardBytes(std::uint64_t bytes, std::uint64_t extra, std::uint64_t junk = 0);
  bool readBoardGpio();
  std::uint32_t getBoardTable(std::uint64_t size, std::uint64_t table, std::uint64_t junk = 0);

private:
  Runner runner_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<PeiFoundation> foundation_;
  LoadedModule module_;
  PoolAllocator callerMemory_;
};

} // namespace sim
