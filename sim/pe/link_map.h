// What each function and each constant of an image costs in its file, read from the lld-link map
// written beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/pe/pe_image.h"

namespace sim::pe {

struct MapSymbol {
  std::string name;   // readable: "ConfigRead32", not its decorated form; names the linker folded
                      // onto one address are joined with " = "
  std::uint32_t rva = 0;
  std::uint32_t size = 0; // to the next symbol, or to the end of its range
  bool code = false;      // in a code range; otherwise constant data merged into the code section
};

// The link map lld-link writes beside an image: BoardHookDxe.efi, BoardHookDxe.map.
std::filesystem::path mapBeside(std::filesystem::path image);

// The symbols of the ranges that the image's file holds (code and read-only data), by address.
std::vector<MapSymbol> symbolsFromMap(const std::filesystem::path& map, const PeImage& image);

// A symbol name as a person reads it: the bare name of a decorated C++ name, without the
// underscore that IA-32 C names carry.
std::string readableName(std::string_view name, bool ia32);

} // namespace sim::pe
