// Moving a PE32 / PE32+ image to another base through its own base relocations, in the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/pe/pe_image.h"
#include "tools/fwpack/bytes.h"

namespace fwpack {

// Parses `pe` (the whole file; `origin` names it in messages), turning the parser's PeError
// into FwpackError.
sim::pe::PeImage parsePe(Bytes pe, const std::string& origin);

// The file with every relocation site moved by (newBase - ImageBase) and ImageBase set to
// newBase. Refuses an image without relocations, a relocation that does not lie in the file's
// bytes, a base that is not a multiple of the section alignment, and a PE32 image that would not
// fit below 4 GiB.
Bytes rebase(std::span<const std::uint8_t> pe, std::uint64_t newBase, const std::string& origin);

// Where the optional header lies in the file (parse() has checked that it is there).
std::size_t optionalHeaderOffset(std::span<const std::uint8_t> pe);

// Offset of the section table in the file: the first byte after the optional header.
std::size_t sectionTableOffset(std::span<const std::uint8_t> pe);

// An entry of the optional header's data directory array; {0, 0} when the image has fewer.
struct DataDirectory {
  std::uint32_t rva = 0, size = 0;
};
DataDirectory dataDirectory(const sim::pe::PeImage& image, unsigned index);

} // namespace fwpack
