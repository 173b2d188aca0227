// LZMA in the form that firmware decompressors take: the 13-byte header of the "alone" format
// (properties byte, dictionary size, uncompressed size) followed by the raw LZMA stream, with
// the real uncompressed size in the header and no end marker. That is what a GUID-defined
// section of the LZMA custom-decompress GUID holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/platform/guid.h"
#include "tools/fwpack/bytes.h"

namespace fwpack::lzma {

// The PI firmware tools' GUID for LZMA-compressed GUID-defined sections.
inline constexpr const char* kSectionGuid = "EE4E5898-3914-4259-9D6E-DC7BD79403CF";
inline constexpr std::size_t kHeaderSize = 13;
// More than any firmware module decodes to (an FFS file's sections are at most 16 MiB); a header
// that claims more is taken as corrupt rather than decoded.
inline constexpr std::uint64_t kMaxDecompressedSize = 16ull << 20;

// Strongest preset; the dictionary is the smallest power of two (at least 4 KiB) that holds the
// input, so a decoder that reserves the dictionary size asks for no more memory than it needs.
Bytes compress(std::span<const std::uint8_t> data);

struct Header {
  std::uint8_t lc = 0, lp = 0, pb = 0;
  std::uint32_t dictionarySize = 0;
  std::uint64_t uncompressedSize = 0;
};

// Reads the header; throws FwpackError naming `origin` when it is short or malformed (including
// an unknown size, which the firmware decompressors cannot take).
Header header(std::span<const std::uint8_t> stream, const std::string& origin);

// The stream's contents; refuses a corrupt stream, one with an end marker, one that ends early,
// or bytes after its end.
Bytes decompress(std::span<const std::uint8_t> stream, const std::string& origin);

} // namespace fwpack::lzma
