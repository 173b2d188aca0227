// The boot fuzzer's input: a byte stream that reads as a board file's boot. Any bytes give a
// valid, realistic plan: board values, the platform's protocols and the order of its
// ready-to-lock signals, the instances, services failing with statuses a real core returns,
// slot-9 calls and attacks of the attack library. Each field is read as a change to the default
// board (missing bytes read as zeros: no change), so the empty input is the default boot and a
// board file encodes to the bytes that decode back to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "sim/scenario/boot.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// The attacks an input may name: those of the attack library's board files whose boot holds
// (an attack that succeeds against today's driver would be found again on every input).
std::vector<sim::Attack> attackTemplates(const std::filesystem::path& library);

sim::BootPlan decodeBootInput(std::span<const std::uint8_t> input,
                              const std::vector<sim::Attack>& templates);

// The input that decodes to `plan`, as near as the input form reaches: board values outside the
// ranges the decoder gives (a BAR below 2.5 GiB, say), a register other than the first, and
// attacks that are no template come out as the decoder's nearest.
Bytes encodeBootInput(const sim::BootPlan& plan, const std::vector<sim::Attack>& templates);

// Writes `<input>.json`, the board file of the input file `input`; its path.
std::filesystem::path writeBoardFileOf(const std::filesystem::path& input,
                                       const std::vector<sim::Attack>& templates);

// What the boot of an input found: empty when it was sound. Without attacks, the reference
// model of the randomised boots checks every result; with them, the model cannot follow what
// the attacker changes, and the platform's checks are the verdict (a violation, the sentinel,
// the emulator stopping on a fault of the images).
std::vector<std::string> bootFindings(const sim::BootPlan& plan, const sim::ModuleFiles& files);

} // namespace fuzz
