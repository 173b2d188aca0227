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
struct BootRecord {
  std::string boardFile; // empty: the default board
  std::string peiFile;   // the PEI module's file name
  sim::PeiResults pei;
  std::vector<std::uint64_t> entries; // the DXE entries' statuses
  sim::SlotResults slots;
  std::vector<std::uint8_t> table; // the boot-script table as resume found it (or as it lies now)
  sim::S3Resume::Result resume;
  // The last phase that ran when the boot stopped early (boot --until); empty: it ran to its end.
  std::string stoppedAfter;
};

// The phases boot --until can stop after, in the order of the boot.
inline constexpr const char* kBootStops[] = {"pei",           "dxe",   "ready-to-lock",
                                             "runtime",       "ready-to-boot", "exit-boot-services",
                                             "suspend",       "resume"};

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
