// A platform service as the model implements it: its name, the kinds of its arguments and
// result as the firmware prototype declares them, and the host function that does the work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/emu/x86_emulator.h"

namespace sim {

using emu::ArgKind;
class Machine;

struct Service {
  using Handler = std::function<std::uint64_t(Machine&, const std::vector<std::uint64_t>& args)>;

  std::string name;
  std::vector<ArgKind> args;
  ArgKind result = ArgKind::uintn;
  bool returnsStatus = true; // the result is an EFI_STATUS (converted for 32-bit machines)
  Handler handler;           // empty: the module is not expected to call this member
  // The service's code lies in SMRAM (the SMM core's): SMM code that calls it stays in SMRAM.
  // Every other service is an SMM call-out when SMM code calls it.
  bool inSmram = false;
};

} // namespace sim
