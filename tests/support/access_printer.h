// gtest prints platform accesses as the trace does, so that a failed comparison of two sequences
// reads like two traces.
#pragma once

#include <ostream>

#include "sim/platform/access_log.h"

namespace sim {

inline void PrintTo(const Access& access, std::ostream* out) {
  *out << describe(access);
  if (!access.target.empty())
    *out << "  " << access.target;
  if (!access.machine.empty())
    *out << " [" << access.machine << "]";
}

} // namespace sim
