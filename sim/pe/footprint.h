// What an image costs in flash: its bytes by kind, its relocations, and its size once a
// compressed firmware volume has LZMA-compressed it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "sim/pe/pe_image.h"

namespace sim::pe {

struct Footprint {
  std::uint64_t fileSize = 0;
  std::uint64_t headers = 0;     // DOS, PE and section headers up to the first section's data
  std::uint64_t code = 0;        // bytes of instructions (by the link map)
  std::uint64_t readOnly = 0;    // constant data, merged or not, and read-only sections
  std::uint64_t writable = 0;    // sections the code may write
  std::uint64_t relocations = 0; // bytes of the base relocation section
  std::uint64_t padding = 0;     // file alignment padding and whatever the rest leaves
  std::size_t relocationCount = 0;
  std::size_t instructions = 0;  // instructions in the code ranges
  std::uint64_t lzmaSize = 0;    // the file compressed as LZMA (.lzma "alone" format, preset 9)
};

Footprint measure(const PeImage& image, const std::filesystem::path& map);

// Size of `bytes` compressed in the LZMA format that firmware volumes use.
std::uint64_t lzmaCompressedSize(std::span<const std::uint8_t> bytes);

} // namespace sim::pe
