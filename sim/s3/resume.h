// S3 sleep and resume. Suspend puts every modelled device back to its power-on state; resume
// plays the boot script the way the platform's resume path does: the lock box copies marked
// for it are written back over the memory they were saved from, the table is found through the
// address saved under BootScriptHeaderKey, its framing is checked from end to end, and only then
// are its memory writes carried out. A table with any framing fault is refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/boot_script.h"
#include "sim/services/lock_box.h"
#include "sim/machine/machine.h"

namespace sim {

// Where the table lies, as the recorder saved it under BootScriptHeaderKey (the table address of
// its state record); nothing when the lock box keeps no such copy.
std::optional<std::uint64_t> savedTableAddress(const LockBox& lockBox);

class S3Resume {
public:
  S3Resume(Machine& machine, LockBox& lockBox) : machine_(machine), lockBox_(lockBox) {}

  void suspend();

  // Resume trusts only the lock box: the table is replayed from the data copy restored in place,
  // and what the header's total length claims beyond that copy lies in memory the OS can write,
  // so it is not executed.
  struct Result {
    std::string error;       // why the script was refused; empty when it ran
    std::uint64_t table = 0; // where the table was found (0: none was recorded)
    std::vector<ScriptEntry> replayed;
    std::string skipped;     // what was not replayed, and why; empty when nothing was skipped
    std::uint64_t skippedFrom = 0, skippedTo = 0; // table offsets of the skipped bytes
    bool ok() const { return error.empty(); }
  };
  Result resume();

private:
  Result run();
  void step(const std::string& what, std::uint64_t at = 0);

  Machine& machine_;
  LockBox& lockBox_;
};

} // namespace sim
