/*
 * Turns a runner choice into its printed name or into a machine, which the caller then owns.
 */
#include "sim/machine/runner.h"

#include <stdexcept>

#include "sim/machine/emu/emu_machine.h"
#include "sim/machine/host/host_machine.h"

namespace sim {

std::string toString(Runner runner) { return runner == Runner::host ? "host" : "emulator"; }

std::unique_ptr<Machine> makeMachine(Runner runner, Platform& platform, std::string name,
                                     abi::Arch arch) {
  if (runner == Runner::emulator)
    return std::make_unique<EmuMachine>(platform, std::move(name), arch);
  // The architecture is dropped here, since a host machine fixes its pointer size at 8 bytes.
  return std::make_unique<HostMachine>(platform, std::move(name));
}

} // namespace sim
