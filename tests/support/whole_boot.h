// A whole boot as `boardsim boot` runs it, phase by phase, for tests that check what a board
// file's boot does: PEI, the DXE phase with the consumer's slot calls (when the ordinary
// instance's entry succeeded), ready-to-lock, the runtime slot-9 call on the SMRAM instance,
// ready-to-boot, ExitBootServices, S3 suspend and resume.
#pragma once

#include "sim/platform/status.h"
#include "sim/scenario/boot.h"

namespace testing_support {

// What resume did; an emulator stop on the way is thrown, as the boot throws it.
inline sim::S3Resume::Result runWholeBoot(sim::Boot& boot) {
  boot.runPei();
  const auto entries = boot.startDxe();
  if (!entries.empty() && !sim::status::isError(entries.front()))
    boot.callSlots();
  boot.readyToLock();
  if (auto* smm = boot.instance(true); smm && boot.protocolOf(*smm))
    boot.programRegister(*smm);
  boot.readyToBoot();
  boot.exitBootServices();
  boot.suspend();
  return boot.resume();
}

} // namespace testing_support
