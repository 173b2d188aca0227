/*
 * Turns what a boot left behind into an exit code and the lines that explain a failure.
 * verdictOf() gathers failures in boot order: PEI, the DXE entries, platform violations, then
 * resume. If there are some, the first injected fault that fired goes in front as their cause. A
 * fault that fired without a failure after it does not fail the boot.
 */
#include "verdict.h"

#include <fmt/format.h>

#include "sim/platform/status.h"

namespace boardsim {

namespace {

// ", from dxe+0x1689 (BoardHookDxeEntryPoint+0x28F)": where a module made a call.
std::string where(sim::Boot& boot, std::uint64_t address) {
  // A zero address adds no place to the line.
  if (address == 0)
    return {};
  const auto region = boot.regionOf(address);
  return ", from " + (region ? *region : fmt::format("0x{:X}", address));
}

// The first fault of the board file that answered a call, as the cause of what followed.
std::string firstFiredFault(sim::Boot& boot) {
  const sim::Platform& platform = boot.platform();
  // front() needs at least one fired fault, which verdictOf() checks before the call.
  const auto& fired = platform.firedFaults().front();
  const sim::Access& call = platform.log().entries().at(fired.logEntry);
  return fmt::format("injected fault: {} call {} by {} failed with {}{}", call.name, fired.call,
                     call.machine, sim::status::name(platform.faults()[fired.fault].status),
                     where(boot, call.returnAddress));
}

} // namespace

Ending verdictOf(sim::Boot& boot, const BootRecord& record, bool reachedResume) {
  using sim::status::isError;
  using sim::status::name;
  std::vector<std::string> failures;
  if (isError(record.pei.entryStatus))
    failures.push_back(fmt::format("the BoardHookPei entry returned {}: no BOARD_HOOK_PPI was "
                                   "installed, and its consumer never ran",
                                   name(record.pei.entryStatus)));
  for (std::size_t i = 0; i < record.entries.size(); ++i)
    if (isError(record.entries[i]))
      failures.push_back(fmt::format("the BoardHookDxe entry{} returned {}: the dispatcher "
                                     "unloaded the image",
                                     i == 1 ? " of the instance in SMRAM" : "",
                                     name(record.entries[i])));
  const auto& violations = boot.platform().violations();
  // Three violations give the text of the first and "(and 2 more)".
  if (!violations.empty())
    failures.push_back(fmt::format(
        "platform fault: {}{}", violations.front(),
        violations.size() > 1 ? fmt::format(" (and {} more)", violations.size() - 1) : ""));
  // When the boot stopped early, `record.resume` is not the result of a resume that ran, so
  // neither it nor the S3 verdict is judged.
  if (reachedResume) {
    if (!record.resume.ok())
      failures.push_back("resume refused the boot script: " + record.resume.error +
                         boot.platform().blame());
    else
      for (const auto& v : boot.s3Verdict())
        if (v.failed()) {
          // The first failed check is reported and the others are left out.
          failures.push_back(v.why);
          break;
        }
  }
  if (failures.empty())
    return {};
  Ending ending{kExitBootFault, {}};
  if (!boot.platform().firedFaults().empty())
    ending.lines.push_back(firstFiredFault(boot));
  ending.lines.insert(ending.lines.end(), failures.begin(), failures.end());
  return ending;
}

} // namespace boardsim
