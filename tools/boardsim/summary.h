// The summary at the end of a boot: what each phase gave, the boot script, the lock box, the S3
// verdict and the reports, as lines of the trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/scenario/boot.h"

#include "trace.h"

namespace boardsim {

// What the boot command collected while it ran the phases.
struct BootRecord {
  std::string boardFile; // empty: the default board
  std::string peiFile;   // the PEI module's file name
  sim::PeiResults pei;
  std::vector<std::uint64_t> entries; // the DXE entries' statuses
  sim::SlotResults slots;
  std::vector<std::uint8_t> table; // the boot-script table as resume found it
  sim::S3Resume::Result resume;
};

void printSummary(Trace& trace, sim::Boot& boot, const BootRecord& record);

// One line for each fault of the board that answered no call: the failure path it names was
// never tried.
std::vector<std::string> faultsThatNeverFired(const sim::Platform& platform);

} // namespace boardsim
