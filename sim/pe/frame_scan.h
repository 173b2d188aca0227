// Where each function of an image keeps its return address and the registers it saved, at each
// of its instructions: the call-frame information that the images do not carry.
//
// The images are built without unwind tables (they would cost flash) and without frame pointers,
// and their debug copies have DWARF line and variable information but no .debug_frame, so a
// debugger cannot tell where a caller's frame lies. The code says it: this follows each function
// from its entry through every branch, as the stack pointer moves (push, pop, sub and add of
// the stack pointer, lea of it from itself), and records the distance from the stack pointer to
// the return address and where each callee-saved register was pushed. An instruction that moves
// the stack pointer any other way ends the path (no rule is given from there).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/pe/pe_image.h"

namespace sim::pe {

struct FrameRow {
  std::uint64_t address = 0; // from this instruction on
  // The canonical frame address (the stack pointer before the call that entered the function)
  // is the stack pointer plus this.
  std::uint32_t cfaOffset = 0;
  // The callee-saved registers pushed so far, by DWARF register number: each lies at the
  // canonical frame address minus the offset.
  std::map<unsigned, std::uint32_t> saved;
  bool operator==(const FrameRow& other) const {
    return cfaOffset == other.cfaOffset && saved == other.saved;
  }
};

struct FunctionFrames {
  std::uint64_t start = 0, size = 0;
  std::vector<FrameRow> rows; // by address, each where the rule changes; the first at `start`
};

// The rules of each code symbol of the image's link map, at `base` (where the image runs).
// `memory` is the image as it lies in memory there.
std::vector<FunctionFrames> scanFrames(const PeImage& image, const std::vector<std::uint8_t>& memory,
                                       std::uint64_t base, const std::filesystem::path& map);

} // namespace sim::pe
