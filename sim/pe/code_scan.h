// Finds the code of a built image and checks it instruction by instruction.
//
// The images merge constant data into their code section, so the bytes cannot simply be
// disassembled end to end: the linker's map says which ranges hold code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/pe/pe_image.h"

namespace sim::pe {

struct CodeRange {
  std::uint32_t rva;
  std::uint32_t size;
};

// The code ranges of the image, read from the lld-link map written beside it.
std::vector<CodeRange> codeRangesFromMap(const std::filesystem::path& map, const PeImage& image);

struct Instruction {
  std::uint64_t address;
  std::string text; // mnemonic and operands
};

// Every instruction in the ranges that uses the x87 FPU, MMX, SSE or AVX (by instruction group
// or by register operand): firmware at this stage has not set up those units.
std::vector<Instruction> forbiddenInstructions(const PeImage& image, const std::vector<CodeRange>& code);

// Whether the one x64 instruction in `bytes` (at `address`) reaches memory only through the
// instruction pointer or the stack pointer: its own globals and its stack frame, never through a
// pointer it was handed. False when the bytes do not decode.
bool reachesOnlyOwnMemory(const std::uint8_t* bytes, std::size_t size, std::uint64_t address);

// Counts the instructions in the ranges (for the footprint report).
std::size_t countInstructions(const PeImage& image, const std::vector<CodeRange>& code);

} // namespace sim::pe
