/*
 * Moves a TE image by applying its own base relocations to a copy of the file. rebaseTe lets
 * te::parse validate the header, derives the new base from the wanted TE address, then walks the
 * relocation blocks and adds the difference at each site. teBaseAlignment tells which alignment
 * that base has to keep, judging by the section RVAs alone.
 */
#include "tools/fwpack/te_rebase.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "tools/fwpack/error.h"

namespace fwpack {

namespace {

constexpr std::size_t kImageBaseAt = 16; // in the TE header
constexpr std::size_t kBlockHeaderSize = 8;
constexpr std::uint8_t kAbsolute = 0, kHighLow = 3;
constexpr std::uint32_t kLeastAlignment = 4;

} // namespace

// The lowest set bit of an RVA is the largest power of two dividing it, and the smallest of these
// wins: 0x1000, 0x2400 and 0x3000 give 0x400. RVA 0 is skipped because it constrains nothing and
// would make the shift 32 bits wide, which is undefined.
std::uint32_t teBaseAlignment(const te::TeImage& image) {
  std::uint32_t alignment = 0;
  for (const auto& s : image.sections)
    if (s.virtualAddress != 0)
      alignment = std::min(alignment == 0 ? s.virtualAddress : alignment,
                           std::uint32_t{1} << std::countr_zero(s.virtualAddress));
  return std::max(alignment, kLeastAlignment);
}

Bytes rebaseTe(std::span<const std::uint8_t> teImage, std::uint64_t teAddress,
               const std::string& origin) {
  const auto image = peCall([&] { return te::parse(teImage, origin); });
  auto fail = [&](const std::string& what) -> void {
    throw FwpackError(fmt::format("{}: cannot move the TE image: {}", origin, what));
  };
  // The TE file holds the image from RVA StrippedSize on, its header standing in the 40 bytes
  // before; `width` bytes at `rva` must lie past that header and inside the file.
  const std::uint64_t shift = image.strippedSize - te::kHeaderSize;
  auto fileOffset = [&](std::uint64_t rva, std::uint64_t width, const char* what) {
    if (rva < image.strippedSize || rva - shift + width > teImage.size())
      fail(fmt::format("{} at RVA 0x{:X} (0x{:X} bytes) lies outside the TE file", what, rva,
                       width));
    return static_cast<std::size_t>(rva - shift);
  };

  // Sites are patched in this copy while the relocation blocks are read from the input, so no
  // patch can alter the blocks being walked.
  Bytes out(teImage.begin(), teImage.end());
  const std::uint64_t base = te::baseForTeAddress(teAddress, image.strippedSize);
  le::write<std::uint64_t>(out, kImageBaseAt, base);
  const std::uint64_t delta = base - image.imageBase; // wraps as the target's adds do
  // An image already at its place needs no relocations, so one without them is accepted here.
  if (delta == 0)
    return out;
  if (image.relocations.size == 0)
    fail("it has no base relocations");
  const std::size_t directory =
      fileOffset(image.relocations.rva, image.relocations.size, "the relocation directory");
  const auto blocks = teImage.subspan(directory, image.relocations.size);
  // Each pass advances by the block's own size. Fewer than 8 bytes left at the end cannot hold a
  // block header and are ignored.
  for (std::size_t at = 0; at + kBlockHeaderSize <= blocks.size();) {
    const auto page = le::read<std::uint32_t>(blocks, at);
    const auto blockSize = le::read<std::uint32_t>(blocks, at + 4);
    // A size of at least 8 guarantees that the walk advances, and an even one that the last 2-byte
    // entry ends within the block.
    if (blockSize < kBlockHeaderSize || blockSize % 2 != 0 || blockSize > blocks.size() - at)
      fail(fmt::format("the relocation block at directory offset 0x{:X} has size 0x{:X}", at,
                       blockSize));
    for (std::size_t e = at + kBlockHeaderSize; e < at + blockSize; e += 2) {
      // The top four bits are the type and the low twelve the offset in the page: 0x3A10 in page
      // 0x2000 is a HIGHLOW at RVA 0x2A10.
      const auto entry = le::read<std::uint16_t>(blocks, e);
      const std::uint8_t type = entry >> 12;
      const std::uint64_t rva = std::uint64_t{page} + (entry & 0xFFF);
      // These entries only pad a block, so their RVA is not checked.
      if (type == kAbsolute)
        continue;
      if (type != kHighLow)
        fail(fmt::format("relocation type {} at RVA 0x{:X} (an IA-32 image has HIGHLOW 3 only)",
                         type, rva));
      const std::size_t site = fileOffset(rva, 4, "a HIGHLOW relocation");
      // Modulo 2^32 a move downwards works as well: from base 0xFFE00000 to 0xFFD00000 the low
      // half of delta is 0xFFF00000, and 0xFFE01234 becomes 0xFFD01234.
      le::write<std::uint32_t>(out, site,
                               le::read<std::uint32_t>(out, site) +
                                   static_cast<std::uint32_t>(delta));
    }
    at += blockSize;
  }
  return out;
}

} // namespace fwpack
