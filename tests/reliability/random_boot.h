// Randomised whole boots of the real images. A seed gives a board (bus numbers, BARs, register
// values, absent devices, GPIO levels), a platform (protocols present or not, services failing on
// a chosen call, ready-to-lock before or after start-up, with or without the SMRAM instance) and
// a sequence of steps (slot calls on either instance, with the caller's records in SMRAM now and
// then, bursts of slot-9 calls that make the table grow, runtime entries from the SMRAM instance,
// bytes of the table overwritten in ACPI NVS, S3 resume). Every
// result of the images is checked against a reference model of the board hook and its recorder
// written here, independently of the modules; the memory sentinel stays on throughout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/scenario/boot.h"

namespace reliability {

struct Step {
  enum class Kind {
    slot,        // one call of slot `slot` (0 to 8) on one instance
    slot9,       // `count` calls of slot 9 on one instance, the register preset to `value` first
    readyToLock, // DXE SMM ready-to-lock, then SMM ready-to-lock
    tamper,      // `bytes` written over the table in ACPI NVS at `offset` (modulo its length)
  };
  Kind kind = Kind::slot;
  unsigned slot = 0;
  bool smram = false;       // the instance in SMRAM, called in SMM
  bool smramRecord = false; // slot: the caller's records lie in SMRAM
  bool barIntoSmram = false; // slot 4 in SMM: the OS moved a controller's BAR0 into SMRAM first
  unsigned count = 0;
  bool preset = false;
  std::uint32_t value = 0;
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

struct Scenario {
  std::uint64_t seed = 0;
  sim::BootPlan plan;
  std::vector<Step> steps;
  std::string describe() const;
};

Scenario generate(std::uint64_t seed);

// The boot that `boardsim boot --board` runs for `plan`, as a scenario: the consumer's slot
// calls on the ordinary instance (slots 0 to 8 in turn, then slot 9 `plan.slot9Calls` times),
// ready-to-lock, one runtime slot-9 call on the SMRAM instance, then what ends every scenario.
// The same boot as boardsim's, checked against the reference model.
Scenario boardFileBoot(const sim::BootPlan& plan);

// The services whose failures the generator draws.
std::vector<std::string> faultableServices();
// ... with how often a boot calls each (a fault lands on one of those calls).
struct FaultableService {
  const char* service;
  unsigned calls;
};
std::vector<FaultableService> faultable();

// Whether every fault of the plan lands where a real core can fail (the generator draws again
// where one does not).
bool realistic(const sim::BootPlan& plan);

// Boots the scenario on the emulator, through S3 resume; every disagreement with the reference
// model, every platform violation and every sentinel finding. Empty: the boot was sound.
std::vector<std::string> runAndCheck(const Scenario& scenario, const sim::ModuleFiles& files);

} // namespace reliability
