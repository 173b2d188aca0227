// PI firmware volumes: the volume header with its block map and checksum, and the FFS2 file
// system inside it (erase polarity 1), built from FFS files and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/platform/guid.h"
#include "tools/fwpack/bytes.h"
#include "tools/fwpack/ffs.h"

namespace fwpack::fv {

inline constexpr const char* kFfs2Guid = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
inline constexpr const char* kVolumeTopFileGuid = "1BA0062E-C779-4582-8566-336AE8F78F09";
inline constexpr std::uint32_t kSignature = 0x4856'465F; // "_FVH"
// The header with a block map of one entry and its terminator: where the first file may start.
inline constexpr std::size_t kHeaderSize = 0x48;
inline constexpr std::size_t kFileAlignment = 8; // every FFS2 file starts 8-aligned in the volume
inline constexpr std::uint64_t kTop = 0x1'0000'0000; // 4 GiB, where the reset vector lies

struct Input {
  Bytes ffs;
  std::string origin; // names the file in messages and in the layout
};

struct Options {
  std::uint64_t base = 0;           // flash address of the volume's first byte
  std::uint64_t size = 0;           // 0: up to 4 GiB
  std::uint32_t blockSize = 0x1000; // erase block; the size is a whole number of them
};

struct Placement {
  std::string what; // the input's origin, "pad" or "volume top file"
  std::size_t offset = 0;
  std::uint32_t size = 0;
  sim::Guid name;
  std::uint8_t type = 0;
};

struct Volume {
  Bytes bytes;
  std::vector<Placement> files; // in volume order, pads included
  std::size_t used = 0;         // end of the last input file (before a pad to the top file)
};

// Files in the order given. A file whose image runs in place (a PEIM packaged for a flash
// address) goes exactly where it was rebased for; the others go to the next place that honours
// their data alignment. Gaps become pad files. A volume that ends at 4 GiB gets a volume top
// file whose last 16 bytes are the reset vector (a halt loop: this volume holds no SEC). Throws
// FwpackError naming the file that cannot be placed.
Volume build(const std::vector<Input>& inputs, const Options& options);

// Reading a volume.
struct ParsedFile {
  std::size_t offset = 0;
  ffs::File file;
};

struct Parsed {
  std::uint64_t length = 0;
  std::uint32_t attributes = 0;
  std::uint16_t headerLength = 0, checksum = 0, extHeaderOffset = 0;
  std::uint8_t revision = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blockMap; // (NumBlocks, Length)
  std::vector<ParsedFile> files;
  std::size_t freeSpace = 0; // offset where the erased space begins; the length when full
  std::uint32_t alignment() const { return 1u << ((attributes >> 16) & 0x1F); }
};

// True when the bytes start with a volume header (signature at its place).
bool isVolume(std::span<const std::uint8_t> bytes);

// Checks header, checksum, block map, every file (through ffs::parse) and the erased space.
Parsed parse(std::span<const std::uint8_t> bytes, const std::string& origin);

// Where the volume lies: `base` when given; otherwise just below 4 GiB when it has a volume top
// file, or where its in-place files say; nullopt when nothing tells.
std::optional<std::uint64_t> baseAddress(const Parsed& volume, std::optional<std::uint64_t> base,
                                         const std::string& origin);

// Header fields, each file with offset, address, size, checksums and sections.
std::string describe(const Parsed& volume, std::optional<std::uint64_t> base,
                     const std::string& origin);

} // namespace fwpack::fv
