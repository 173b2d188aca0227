/*
 * Turns a PE image into a TE image, whose 40-byte header replaces everything before the section
 * table, and reads such images back. fromPe checks the PE, rebases it for the address the TE file
 * will have, parses the result again and writes header and kept bytes. parse validates a TE file
 * into a TeImage, and placeInPlace builds on it to accept only an image already linked for its
 * address. RVAs and raw offsets keep their PE values throughout, so finding a byte in the TE file
 * means subtracting (StrippedSize - 40).
 */
#include "tools/fwpack/te.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/fwpack/error.h"

namespace fwpack::te {

namespace {

constexpr std::size_t kSectionHeaderSize = 40;
constexpr unsigned kRelocDirectory = 5, kDebugDirectory = 6;

} // namespace

std::uint32_t strippedSize(const sim::pe::PeImage& image) {
  return static_cast<std::uint32_t>(sectionTableOffset(image.fileBytes()));
}

// The header stands 40 bytes before the first kept byte, which has RVA `stripped`, so this base
// puts each kept byte at base + RVA. With 0x178 bytes stripped, a TE file at 0x1000150 gives
// 0x1000150 + 0x28 - 0x178 = 0x1000000. The arithmetic is unsigned and wraps when teAddress + 40
// is below `stripped`; fromPe rules that out before calling.
std::uint64_t baseForTeAddress(std::uint64_t teAddress, std::uint32_t stripped) {
  return teAddress + kHeaderSize - stripped;
}

Bytes fromPe(std::span<const std::uint8_t> pe, std::uint64_t teAddress, const std::string& origin) {
  const auto original = parsePe(Bytes(pe.begin(), pe.end()), origin);
  // Nothing will copy sections to their RVAs when the image runs in place, so the file must
  // already be laid out as memory is.
  if (!original.fileIsMemoryImage())
    throw FwpackError(fmt::format("{}: cannot make a TE image that runs in place: the file layout "
                                  "is not the memory layout",
                                  origin));
  const std::uint32_t stripped = strippedSize(original);
  // The upper bound is that of the 16-bit StrippedSize field. The lower one keeps (stripped - 40)
  // from going negative, which parse also insists on.
  if (stripped < kHeaderSize || stripped > 0xFFFF)
    throw FwpackError(fmt::format("{}: headers of 0x{:X} bytes before the section table cannot be "
                                  "stripped into a TE header",
                                  origin, stripped));
  if (original.sections().size() > 0xFF || original.subsystem() > 0xFF)
    throw FwpackError(fmt::format("{}: {} sections / subsystem {} do not fit the TE header's "
                                  "one-byte fields",
                                  origin, original.sections().size(), original.subsystem()));
  if (teAddress + kHeaderSize < stripped)
    throw FwpackError(
        fmt::format("{}: a TE file at 0x{:X} would put the image base below 0", origin, teAddress));
  const std::uint64_t base = baseForTeAddress(teAddress, stripped);
  // The address suggested in the message adds what the base lacks to the next multiple. With
  // alignment 0x1000, 0x178 bytes stripped and a TE file at 0x1000200, the base is 0x10000B0, so
  // 0xF50 is added and 0x1001150 is suggested, giving base 0x1001000.
  if (const std::uint32_t align = original.sectionAlignment(); align != 0 && base % align != 0)
    throw FwpackError(fmt::format("{}: a TE file at 0x{:X} puts the image base at 0x{:X}, which "
                                  "is not a multiple of the section alignment 0x{:X}; the next "
                                  "TE address that works is 0x{:X}",
                                  origin, teAddress, base, align,
                                  teAddress + (align - base % align)));
  // Rebasing needs the complete PE, because the TE header has no room for all its headers. Parsing
  // again makes the fields below come from the moved image; `stripped` still holds, since rebasing
  // changes values and not the header layout.
  const auto image = parsePe(rebase(pe, base, origin), origin);

  const auto& file = image.fileBytes();
  Bytes te(kHeaderSize);
  writeLe<std::uint16_t>(te, 0, kSignature);
  writeLe<std::uint16_t>(te, 2, static_cast<std::uint16_t>(image.machine()));
  // The narrowing casts here and in the next two fields lose nothing, because the ranges were
  // checked above.
  te[4] = static_cast<std::uint8_t>(image.sections().size());
  te[5] = static_cast<std::uint8_t>(image.subsystem());
  writeLe<std::uint16_t>(te, 6, static_cast<std::uint16_t>(stripped));
  writeLe<std::uint32_t>(te, 8, image.entryRva());
  // BaseOfCode is at offset 20 of the optional header in both PE32 and PE32+, so no case
  // distinction is needed.
  writeLe<std::uint32_t>(te, 12, readLe<std::uint32_t>(file, optionalHeaderOffset(file) + 20));
  // This is the base of the whole PE image, not the address of the TE file, which lies (stripped -
  // 40) bytes higher.
  writeLe<std::uint64_t>(te, 16, image.imageBase());
  const auto reloc = dataDirectory(image, kRelocDirectory);
  const auto debug = dataDirectory(image, kDebugDirectory);
  writeLe<std::uint32_t>(te, 24, reloc.rva);
  writeLe<std::uint32_t>(te, 28, reloc.size);
  writeLe<std::uint32_t>(te, 32, debug.rva);
  writeLe<std::uint32_t>(te, 36, debug.size);
  // The kept bytes stay at their distance from each other, so the section headers' raw offsets
  // still work once shifted by (StrippedSize - 40).
  te.insert(te.end(), file.begin() + stripped, file.end());
  return te;
}

TeImage parse(std::span<const std::uint8_t> te, const std::string& origin) {
  // Throws on every call, so the code after each check may rely on the condition having held.
  auto fail = [&](const std::string& what) -> void {
    throw FwpackError(fmt::format("{}: {}", origin, what));
  };
  if (te.size() < kHeaderSize)
    fail(fmt::format("truncated TE image: {} bytes, the TE header alone needs 40", te.size()));
  if (readLe<std::uint16_t>(te, 0) != kSignature)
    fail(fmt::format("not a TE image: signature 0x{:04X} instead of 0x5A56 (\"VZ\")",
                     readLe<std::uint16_t>(te, 0)));
  TeImage img;
  const auto machine = readLe<std::uint16_t>(te, 2);
  if (machine != static_cast<std::uint16_t>(sim::pe::Machine::i386) &&
      machine != static_cast<std::uint16_t>(sim::pe::Machine::amd64))
    fail(fmt::format("TE image for unknown machine 0x{:04X}", machine));
  img.machine = static_cast<sim::pe::Machine>(machine);
  const std::size_t count = te[4];
  img.subsystem = te[5];
  img.strippedSize = readLe<std::uint16_t>(te, 6);
  img.entryRva = readLe<std::uint32_t>(te, 8);
  img.baseOfCode = readLe<std::uint32_t>(te, 12);
  img.imageBase = readLe<std::uint64_t>(te, 16);
  img.relocations = {readLe<std::uint32_t>(te, 24), readLe<std::uint32_t>(te, 28)};
  img.debug = {readLe<std::uint32_t>(te, 32), readLe<std::uint32_t>(te, 36)};
  // Without this the subtraction for `shift` below would wrap.
  if (img.strippedSize < kHeaderSize)
    fail(fmt::format("StrippedSize 0x{:X} is smaller than the TE header it was replaced by",
                     img.strippedSize));
  if (kHeaderSize + count * kSectionHeaderSize > te.size())
    fail(fmt::format("truncated TE image: {} section headers do not fit in {} bytes", count,
                     te.size()));
  // A raw offset in the original file is this far past the same byte in the TE file.
  const std::uint64_t shift = img.strippedSize - kHeaderSize;
  // End of the image in RVAs, not in file bytes. It starts behind the section headers, whose first
  // one has RVA StrippedSize, and grows with each section.
  std::uint64_t extent = img.strippedSize + count * kSectionHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t h = kHeaderSize + i * kSectionHeaderSize;
    sim::pe::Section s;
    const auto* name = reinterpret_cast<const char*>(te.data() + h);
    // A name of exactly eight characters has no terminating NUL, so the search stops at the
    // field's end.
    s.name.assign(name, std::find(name, name + 8, '\0'));
    s.virtualSize = readLe<std::uint32_t>(te, h + 8);
    s.virtualAddress = readLe<std::uint32_t>(te, h + 12);
    s.rawSize = readLe<std::uint32_t>(te, h + 16);
    s.rawOffset = readLe<std::uint32_t>(te, h + 20);
    s.characteristics = readLe<std::uint32_t>(te, h + 36);
    // Testing the lower bound first keeps the subtraction from wrapping, and the 64-bit `shift`
    // keeps the sum from overflowing. With a shift of 0x150, raw data 0x400+0x200 occupies 0x2B0
    // to 0x4B0 of the TE file. A section without raw data may have any raw offset.
    if (s.rawSize != 0 &&
        (s.rawOffset < img.strippedSize || s.rawOffset - shift + s.rawSize > te.size()))
      fail(fmt::format("section {}: raw data 0x{:X}+0x{:X} lies outside the TE file ({} bytes, "
                       "StrippedSize 0x{:X})",
                       s.name, s.rawOffset, s.rawSize, te.size(), img.strippedSize));
    extent = std::max<std::uint64_t>(extent, std::uint64_t{s.virtualAddress} +
                                                 std::max(s.virtualSize, s.rawSize));
    img.sections.push_back(std::move(s));
  }
  // An entry RVA of 0 is refused too, since it lies below StrippedSize.
  if (img.entryRva < img.strippedSize || img.entryRva >= extent)
    fail(fmt::format("entry point RVA 0x{:X} lies outside the image", img.entryRva));
  // Size 0 means no relocations, and the RVA is then not looked at. This compares with the extent
  // in memory; rebaseTe checks against the file's bytes itself.
  if (img.relocations.size != 0 &&
      std::uint64_t{img.relocations.rva} + img.relocations.size > extent)
    fail(fmt::format("relocation directory 0x{:X}+0x{:X} lies outside the image",
                     img.relocations.rva, img.relocations.size));
  return img;
}

InPlaceImage placeInPlace(std::span<const std::uint8_t> te, std::uint64_t teAddress,
                          const std::string& origin) {
  const auto img = parse(te, origin);
  const std::uint64_t base = baseForTeAddress(teAddress, img.strippedSize);
  // The addresses inside the image are already fixed for ImageBase, so another location would
  // leave them wrong. The message turns the base back into the TE address it was linked for.
  if (img.imageBase != base)
    throw FwpackError(fmt::format("{}: the TE image is linked for base 0x{:X} (TE file at 0x{:X}), "
                                  "not for a TE file at 0x{:X} (base 0x{:X})",
                                  origin, img.imageBase,
                                  img.imageBase + img.strippedSize - kHeaderSize, teAddress, base));
  // No loader moves the sections or zeroes their tails, so each must lie at its RVA with its full
  // virtual size present in the file. A section with uninitialised data beyond its raw bytes is
  // therefore refused.
  for (const auto& s : img.sections)
    if (s.rawOffset != s.virtualAddress || s.rawSize < s.virtualSize)
      throw FwpackError(
          fmt::format("{}: cannot run in place: section {} lies at file offset 0x{:X} "
                      "(0x{:X} bytes) but RVA 0x{:X} (0x{:X} bytes)",
                      origin, s.name, s.rawOffset, s.rawSize, s.virtualAddress, s.virtualSize));
  const std::uint64_t limit =
      img.machine == sim::pe::Machine::i386 ? 0x1'0000'0000ull : ~std::uint64_t{0};
  // Comparing with the room left avoids an overflowing sum, and the first test keeps that
  // subtraction from wrapping. On i386, 0x1000 bytes at 0xFFFFF000 just fit.
  if (teAddress > limit || te.size() > limit - teAddress)
    throw FwpackError(fmt::format("{}: {} bytes at 0x{:X} do not fit the address space", origin,
                                  te.size(), teAddress));
  return {teAddress, Bytes(te.begin(), te.end()), base, base + img.entryRva};
}

} // namespace fwpack::te
