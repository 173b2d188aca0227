// How a boot ended: its exit code and, for a boot that failed, what went wrong, the root cause
// first (the injected fault that set it off, else the first thing that failed, with where it
// happened), then what followed from it in the order of the boot.
#pragma once

#include <string>
#include <vector>

#include "sim/scenario/boot.h"

#include "summary.h"

namespace boardsim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitBootFault = 1; // a platform fault, a module that failed, or a bad resume

struct Ending {
  int code = kExitOk;
  std::vector<std::string> lines; // empty for a boot that did what the board expects
};

// The platform's verdict. `reachedResume`: the boot ran to its end (the resume in `record` is
// then the one that ran).
Ending verdictOf(sim::Boot& boot, const BootRecord& record, bool reachedResume);

} // namespace boardsim
