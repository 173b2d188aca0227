// Terse Executable images: a PE image with its DOS, COFF and optional headers replaced by one
// 40-byte header, which is what PEIMs that run in place from flash usually ship as.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/bytes/little_endian.h"
#include "sim/pe/pe_image.h"

namespace sim::pe::te {

using le::Bytes;

inline constexpr std::size_t kHeaderSize = 40;
inline constexpr std::uint16_t kSignature = 0x5A56; // "VZ"

// Bytes a PE image loses in its TE form: everything before its section table.
std::uint32_t strippedSize(const PeImage& image);

// The running image's RVA 0 when the TE file lies at `teAddress`: the stripped headers would
// have preceded the kept bytes, and the TE header stands in the last 40 of them.
std::uint64_t baseForTeAddress(std::uint64_t teAddress, std::uint32_t strippedSize);

// The TE form of `pe`, rebased so that it runs in place with the TE file at `teAddress`. The
// image must run in place (its file layout is its memory layout) and keep its relocations.
Bytes fromPe(std::span<const std::uint8_t> pe, std::uint64_t teAddress, const std::string& origin);

struct TeImage {
  Machine machine{};
  std::uint8_t subsystem = 0;
  std::uint16_t strippedSize = 0;
  std::uint32_t entryRva = 0, baseOfCode = 0;
  std::uint64_t imageBase = 0;
  DataDirectory relocations, debug;
  std::vector<Section> sections; // raw offsets as in the original PE file
};

// Reads and checks a TE file: signature, machine, section table and section data inside it.
TeImage parse(std::span<const std::uint8_t> te, const std::string& origin);

// The TE file's stretches that hold the executable sections' bytes, by offset in the TE file.
std::vector<CodeInFile> codeInFile(const TeImage& image);

// What the simulator maps into flash to run a TE image in place: the TE file's bytes at
// `address`, with the image's RVA 0 at `base`.
struct InPlaceImage {
  std::uint64_t address = 0;
  Bytes bytes;
  std::uint64_t base = 0;
  std::uint64_t entry = 0;
  std::vector<CodeInFile> code; // offsets in `bytes`
};

// Refuses an image that was not linked for `teAddress` or whose sections do not lie at their
// RVAs in the file (it could not run from flash unmodified).
InPlaceImage placeInPlace(std::span<const std::uint8_t> te, std::uint64_t teAddress,
                          const std::string& origin);

} // namespace sim::pe::te
