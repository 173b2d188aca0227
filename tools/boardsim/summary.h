// The summary at the end of a boot: what each phase gave, the boot script, the lock box, the S3
// verdict and the reports, as lines of the trace.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/boot_script.h"
#include "sim/scenario/boot.h"

#include "trace.h"

namespace boardsim {

// What the boot command collected while it ran the phases.
struct BootRecord : sim::WholeBoot {
  std::string boardFile; // empty: the default board
  std::string peiFile;   // the PEI module's file name
};

void printSummary(Trace& trace, sim::Boot& boot, const BootRecord& record);

// A boot-script table as a listing: one line an entry (hex offset, opcode name and code, length,
// width in bytes, address, count, value), each followed by its raw bytes with `rawBytes`; and the
// same as JSON, one object an entry with its bytes as an array.
std::string scriptListing(const sim::ScriptListing& listing, std::span<const std::uint8_t> table,
                          bool rawBytes);
nlohmann::json scriptJson(const sim::ScriptListing& listing, std::span<const std::uint8_t> table);

// One line for each fault of the board that answered no call: the failure path it names was
// never tried.
std::vector<std::string> faultsThatNeverFired(const sim::Platform& platform);

} // namespace boardsim
