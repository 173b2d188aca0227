// Moving a TE image: what `fwpack pei` does to a TE file it is given, so that the image runs in
// place wherever the FFS file puts it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/fwpack/bytes.h"

namespace fwpack {

// The IA-32 TE image with its header moved to `teAddress`: every base relocation (HIGHLOW) moved
// by the difference and ImageBase updated. Refuses, naming `origin`, an image without relocations
// that would have to move, a relocation block that is malformed or of another type, and a
// relocation or a relocation directory outside the TE file's bytes.
Bytes rebaseTe(std::span<const std::uint8_t> teImage, std::uint64_t teAddress,
               const std::string& origin);

// The alignment a TE image's base needs: a TE header does not keep the section alignment, so
// this is the largest power of two that divides every section's RVA (at least 4).
std::uint32_t teBaseAlignment(const te::TeImage& image);

} // namespace fwpack
