// S3 sleep and resume. Suspend puts every modelled device back to its power-on state; resume
// plays the boot script the way the platform's resume path does: the lock box copies marked
// for it are written back over the memory they were saved from, the table is found through the
// address saved under BootScriptHeaderKey, its framing is checked from end to end, and only then
// are its memory writes carried out. A table with any framing fault is refused whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/lock_box.h"
#include "sim/machine.h"

namespace sim {

inline const char* kBootScriptDataKey = "AEA6B965-DCF5-4311-B4B8-0F12464494D2";
inline const char* kBootScriptBootTimeKey = "B5AF1D7A-B8CF-4EB3-8925-A820E16B687D";
inline const char* kBootScriptHeaderKey = "1810AB4A-2314-4DF6-81EB-67C6EC058591";

namespace script {
inline constexpr std::uint16_t kHeaderOpcode = 0x00AA;
inline constexpr std::uint16_t kMemWriteOpcode = 0x0002;
inline constexpr std::uint16_t kTerminatorOpcode = 0x00FF;
inline constexpr std::uint8_t kHeaderLength = 13;
inline constexpr std::uint8_t kMemWriteLength = 23;
inline constexpr std::uint8_t kTerminatorLength = 3;
inline constexpr std::uint32_t kWidthUint32 = 2;
} // namespace script

struct ScriptEntry {
  std::uint64_t offset = 0;
  std::uint16_t opcode = 0;
  std::uint8_t length = 0;
  std::uint32_t width = 0;   // memory writes only
  std::uint64_t address = 0; // memory writes only
  std::uint64_t value = 0;   // memory writes: the data; the header: its total length
};
std::string describe(const ScriptEntry& entry);

struct ScriptListing {
  std::vector<ScriptEntry> entries; // header, memory writes and terminator, up to any fault
  std::string error;                // the first framing fault, naming its offset; empty if none
  // A trusted prefix shorter than the header's total length: the bytes from `beyond` up to the
  // total length were not decoded (0 when the whole table was).
  std::uint64_t beyond = 0, total = 0;
  bool ok() const { return error.empty(); }
};
// Decodes a table blob that starts with the header; bytes past its total length are ignored. A
// blob shorter than its total length is a fault, unless it is a trusted prefix of the table (the
// lock box copy): then the entries wholly inside it are listed and the rest is left undecoded.
ScriptListing decodeBootScript(std::span<const std::uint8_t> table, bool trustedPrefix = false);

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
  Machine& machine_;
  LockBox& lockBox_;
};

} // namespace sim
