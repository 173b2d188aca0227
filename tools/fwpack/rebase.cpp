/*
 * Parses PE images, locates their header fields and moves an image to a new base. rebase() works
 * on two copies: a parsed one that supplies the relocations and layout, and a plain one whose
 * bytes are patched, first at each relocation site and then in the ImageBase field. The offset
 * helpers read the raw headers without checking them, so they are meant for bytes that parsePe()
 * has accepted.
 */
#include "tools/fwpack/rebase.h"

#include <optional>

#include <fmt/format.h>

#include "tools/fwpack/error.h"

namespace fwpack {

namespace {

// Where the DOS header stores the file offset of the PE signature.
constexpr std::size_t kLfanewOffset = 0x3c;
constexpr std::size_t kCoffHeaderSize = 20;
// The relocation type with an 8-byte site; other types are patched as 4 bytes.
constexpr std::uint8_t kRelDir64 = 10;

// File offset of [rva, rva + width): headers map at RVA 0, a section's raw data at its RVA. A
// site in a zero-filled tail has no file bytes to patch.
std::optional<std::size_t> fileOffsetOf(const sim::pe::PeImage& image, std::uint32_t rva,
                                        std::uint32_t width) {
  // File offset and RVA are the same here, so only the end of the file limits the site.
  if (image.fileIsMemoryImage())
    return std::uint64_t{rva} + width <= image.fileBytes().size() ? std::optional<std::size_t>(rva)
                                                                  : std::nullopt;
  // Added in 64 bits, so an RVA near 2^32 cannot wrap round and look like a header address.
  const std::uint64_t end = std::uint64_t{rva} + width;
  if (end <= image.sizeOfHeaders())
    return rva;
  for (const auto& s : image.sections()) {
    // Raw data past the virtual size is only file padding: raw 0x200 and virtual 0x150 leave 0x150
    // usable bytes. A virtual size of 0 means that the raw size counts.
    const std::uint64_t inFile =
        s.virtualSize != 0 ? std::min(s.rawSize, s.virtualSize) : s.rawSize;
    if (rva >= s.virtualAddress && end <= s.virtualAddress + inFile)
      return s.rawOffset + (rva - s.virtualAddress);
  }
  return std::nullopt;
}

} // namespace

// Turns PeError into FwpackError, so callers have one type to expect for a bad image.
sim::pe::PeImage parsePe(Bytes pe, const std::string& origin) {
  try {
    return sim::pe::PeImage::parse(std::move(pe), origin);
  } catch (const sim::pe::PeError& e) {
    throw FwpackError(e.what());
  }
}

// Skips the 4-byte signature and the COFF header: a PE header at 0x80 gives 0x98.
std::size_t optionalHeaderOffset(std::span<const std::uint8_t> pe) {
  return readLe<std::uint32_t>(pe, kLfanewOffset) + 4 + kCoffHeaderSize;
}

// The optional header's length is stored 16 bytes into the COFF header: with a PE header at 0x80
// and length 0xE0, the table starts at 0x178.
std::size_t sectionTableOffset(std::span<const std::uint8_t> pe) {
  const std::size_t coff = readLe<std::uint32_t>(pe, kLfanewOffset) + 4;
  return coff + kCoffHeaderSize + readLe<std::uint16_t>(pe, coff + 16);
}

DataDirectory dataDirectory(const sim::pe::PeImage& image, unsigned index) {
  const auto& b = image.fileBytes();
  const std::size_t fixed = optionalHeaderOffset(b) + (image.isPe32Plus() ? 112 : 96);
  // The entry count sits just before the first entry; an index past it gives an empty directory.
  if (index >= readLe<std::uint32_t>(b, fixed - 4))
    return {};
  return {readLe<std::uint32_t>(b, fixed + index * 8),
          readLe<std::uint32_t>(b, fixed + index * 8 + 4)};
}

Bytes rebase(std::span<const std::uint8_t> pe, std::uint64_t newBase, const std::string& origin) {
  const auto image = parsePe(Bytes(pe.begin(), pe.end()), origin);
  if (image.relocations().empty())
    throw FwpackError(fmt::format("{}: cannot rebase: the image has no base relocations", origin));
  if (image.sectionAlignment() != 0 && newBase % image.sectionAlignment() != 0)
    throw FwpackError(fmt::format("{}: cannot rebase to 0x{:X}: the base must be a multiple of "
                                  "the section alignment 0x{:X}",
                                  origin, newBase, image.sectionAlignment()));
  const std::uint64_t limit = image.isPe32Plus() ? ~std::uint64_t{0} : 0xFFFF'FFFFull;
  // `newBase > limit` is tested first so that the subtraction cannot go below zero. For a PE32 at
  // 0xFFFF0000, 0x10000 bytes are left.
  if (newBase > limit || image.sizeOfImage() > limit - newBase + 1)
    throw FwpackError(fmt::format("{}: cannot rebase to 0x{:X}: the image of 0x{:X} bytes would "
                                  "not fit below {}",
                                  origin, newBase, image.sizeOfImage(),
                                  image.isPe32Plus() ? "2^64" : "4 GiB"));

  Bytes out(pe.begin(), pe.end());
  // Unsigned arithmetic wraps exactly as the target's adds do.
  const std::uint64_t delta = newBase - image.imageBase();
  for (const auto& rel : image.relocations()) {
    const std::uint32_t width = rel.type == kRelDir64 ? 8 : 4;
    const auto off = fileOffsetOf(image, rel.rva, width);
    if (!off)
      throw FwpackError(fmt::format("{}: relocation at RVA 0x{:X} lies outside the image's file "
                                    "bytes",
                                    origin, rel.rva));
    // Moving down works too: from 0x10000000 to 0x400000 the low half of the delta is 0xF0400000,
    // and a 4-byte site holding 0x10001234 becomes 0x00401234.
    if (width == 8)
      writeLe<std::uint64_t>(out, *off, readLe<std::uint64_t>(out, *off) + delta);
    else
      writeLe<std::uint32_t>(out, *off,
                             readLe<std::uint32_t>(out, *off) + static_cast<std::uint32_t>(delta));
  }
  // ImageBase is 8 bytes at offset 24 in PE32+, but 4 bytes at offset 28 in PE32.
  const std::size_t opt = optionalHeaderOffset(out);
  if (image.isPe32Plus())
    writeLe<std::uint64_t>(out, opt + 24, newBase);
  else
    writeLe<std::uint32_t>(out, opt + 28, static_cast<std::uint32_t>(newBase));
  return out;
}

} // namespace fwpack
