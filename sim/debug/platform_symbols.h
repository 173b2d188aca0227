// What a debugger needs to know of the platform's side of an emulated CPU: an ELF file that names
// each slot of the trap region (each service the images call, each host caller that calls them)
// and says how to unwind from there.
//
// The services and callers are host code, so the trap region holds no instructions of theirs; the
// file gives the debugger what real firmware's symbols would: a function name for every address
// there, and call-frame information (.debug_frame) that takes a backtrace
//   - from a service's first byte back into the image code that called it;
//   - from a service's return point (where a callback of the service returns, a notification
//     say) through the frame the emulator keeps for the service into the image code that called
//     the service (X86Emulator::call);
//   - to its end at a caller's return point: the platform code that called the image first (the
//     dispatcher that called an entry point, say) is the outermost frame.
// It also carries the rules for the modules' own functions, which their images and debug copies
// lack (pe/frame_scan.h derives them from the code), at the addresses where they run.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/emu/x86_emulator.h"
#include "sim/pe/frame_scan.h"

namespace sim::debug {

// The file's bytes: an ELF executable for `arch` with one loadable segment at `trapRegion` (the
// region's used slots, as the CPU sees them), a function symbol per slot, and the unwind rules of
// the slots and of the modules' functions.
std::vector<std::uint8_t> platformSymbolFile(emu::Arch arch, std::uint64_t trapRegion,
                                             const std::vector<emu::TrapSymbol>& slots,
                                             const std::vector<pe::FunctionFrames>& moduleFrames);

} // namespace sim::debug
