/*
 * Normalizes a module's native-width status using the pointer size of its machine.
 */
#include "sim/machine.h"

#include "sim/status.h"

namespace sim {

std::uint64_t Machine::callStatus(std::uint64_t function, std::initializer_list<std::uint64_t> args) {
  return status::fromMachine(call(function, args, ArgKind::uintn), pointerSize());
}

} // namespace sim
