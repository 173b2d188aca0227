/*
 * Turns PE images into TE files, reads TE files back and prepares them to run in place. Two sets
 * of offsets meet here: section headers and directories keep the values of the PE file, while the
 * same bytes lie lower in the TE file by StrippedSize - 40. fromPe() checks and rebases the PE
 * image before it swaps the headers. placeInPlace() starts from TE bytes and goes through parse(),
 * a check of the linked base and codeInFile(). Both take the image base from baseForTeAddress(),
 * so they agree on it for the same address and StrippedSize.
 */
#include "sim/pe/te_image.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/pe/pe_format.h"

namespace sim::pe::te {

namespace {
using namespace layout;
using le::read;
using le::write;
} // namespace

// A PE32 file whose PE header starts at 0x80 and that has 16 data directories loses 0x80 + 4 + 20
// + 224 = 0x178 bytes.
std::uint32_t strippedSize(const PeImage& image) {
  return static_cast<std::uint32_t>(image.sectionTableOffset());
}

// With 0x178 stripped bytes, a TE file at 0xFFF00150 gives base 0xFFF00150 + 0x28 - 0x178 =
// 0xFFF00000. The arithmetic is unsigned, so fromPe() rules out a result below 0 before it calls
// this.
std::uint64_t baseForTeAddress(std::uint64_t teAddress, std::uint32_t stripped) {
  return teAddress + kHeaderSize - stripped;
}

// The checks run from the file layout to the address, and the header is written last, from the
// rebased image. Nothing is returned unless all of them pass.
Bytes fromPe(std::span<const std::uint8_t> pe, std::uint64_t teAddress, const std::string& origin) {
  const auto original = PeImage::parse(Bytes(pe.begin(), pe.end()), origin);
  // The bytes after the headers are copied as they are, with no step that could move a section to
  // its RVA or zero its tail.
  if (!original.fileIsMemoryImage())
    throw PeError(fmt::format("{}: cannot make a TE image that runs in place: the file layout "
                                  "is not the memory layout",
                                  origin));
  const std::uint32_t stripped = strippedSize(original);
  // StrippedSize is a 16-bit field, and below 40 the TE header would be larger than what it
  // replaces, which would make StrippedSize - 40 negative.
  if (stripped < kHeaderSize || stripped > 0xFFFF)
    throw PeError(fmt::format("{}: headers of 0x{:X} bytes before the section table cannot be "
                                  "stripped into a TE header",
                                  origin, stripped));
  // The casts to one byte further down would drop the high bits without notice: 256 sections would
  // be recorded as 0.
  if (original.sections().size() > 0xFF || original.subsystem() > 0xFF)
    throw PeError(fmt::format("{}: {} sections / subsystem {} do not fit the TE header's "
                                  "one-byte fields",
                                  origin, original.sections().size(), original.subsystem()));
  if (teAddress + kHeaderSize < stripped)
    throw PeError(
        fmt::format("{}: a TE file at 0x{:X} would put the image base below 0", origin, teAddress));
  const std::uint64_t base = baseForTeAddress(teAddress, stripped);
  // The failure names an address that works. With 0x178 stripped bytes and alignment 0x1000, a TE
  // file at 0xFFF00100 gets base 0xFFEFFFB0, which is 0xFB0 past a multiple, so the address
  // offered is 0x50 higher: 0xFFF00150. A zero alignment skips the test, as the modulo would
  // divide by zero.
  if (const std::uint32_t align = original.sectionAlignment(); align != 0 && base % align != 0)
    throw PeError(fmt::format("{}: a TE file at 0x{:X} puts the image base at 0x{:X}, which "
                                  "is not a multiple of the section alignment 0x{:X}; the next "
                                  "TE address that works is 0x{:X}",
                                  origin, teAddress, base, align,
                                  teAddress + (align - base % align)));
  // The rebased bytes are parsed again so that the header fields below and the copied sections
  // come from the same file. `original` still has the old ImageBase.
  const auto image = PeImage::parse(rebase(original, base), origin);

  const auto& file = image.fileBytes();
  Bytes te(kHeaderSize);
  write<std::uint16_t>(te, 0, kSignature);
  write<std::uint16_t>(te, 2, static_cast<std::uint16_t>(image.machine()));
  te[4] = static_cast<std::uint8_t>(image.sections().size());
  te[5] = static_cast<std::uint8_t>(image.subsystem());
  write<std::uint16_t>(te, 6, static_cast<std::uint16_t>(stripped));
  write<std::uint32_t>(te, 8, image.entryRva());
  // PeImage has no accessor for BaseOfCode, so it is read from the optional header in the file.
  write<std::uint32_t>(te, 12,
                       read<std::uint32_t>(file, image.optionalHeaderOffset() + optional::kBaseOfCode));
  // The base of the image's RVA 0 is stored, not the address of the TE file. placeInPlace()
  // compares this field with the base it computes.
  write<std::uint64_t>(te, 16, image.imageBase());
  const auto reloc = image.dataDirectory(kRelocationDirectory);
  const auto debug = image.dataDirectory(kDebugDirectory);
  write<std::uint32_t>(te, 24, reloc.rva);
  write<std::uint32_t>(te, 28, reloc.size);
  write<std::uint32_t>(te, 32, debug.rva);
  write<std::uint32_t>(te, 36, debug.size);
  // The kept bytes stay at their distance from each other, so the section headers' raw offsets
  // still work once shifted by (StrippedSize - 40).
  te.insert(te.end(), file.begin() + stripped, file.end());
  return te;
}

// Fields are read in header order, and each size or offset is checked before something is computed
// from it or read through it. The sections keep their PE raw offsets, so callers have to subtract
// the shift themselves, as codeInFile() does.
TeImage parse(std::span<const std::uint8_t> te, const std::string& origin) {
  // Throws on every call, so the code after a fail() can rely on the condition it tested.
  auto fail = [&](const std::string& what) -> void {
    throw PeError(fmt::format("{}: {}", origin, what));
  };
  if (te.size() < kHeaderSize)
    fail(fmt::format("truncated TE image: {} bytes, the TE header alone needs 40", te.size()));
  if (read<std::uint16_t>(te, 0) != kSignature)
    fail(fmt::format("not a TE image: signature 0x{:04X} instead of 0x5A56 (\"VZ\")",
                     read<std::uint16_t>(te, 0)));
  TeImage img;
  const auto machine = read<std::uint16_t>(te, 2);
  if (machine != static_cast<std::uint16_t>(Machine::i386) &&
      machine != static_cast<std::uint16_t>(Machine::amd64))
    fail(fmt::format("TE image for unknown machine 0x{:04X}", machine));
  img.machine = static_cast<Machine>(machine);
  const std::size_t count = te[4];
  img.subsystem = te[5];
  img.strippedSize = read<std::uint16_t>(te, 6);
  img.entryRva = read<std::uint32_t>(te, 8);
  img.baseOfCode = read<std::uint32_t>(te, 12);
  img.imageBase = read<std::uint64_t>(te, 16);
  img.relocations = {read<std::uint32_t>(te, 24), read<std::uint32_t>(te, 28)};
  img.debug = {read<std::uint32_t>(te, 32), read<std::uint32_t>(te, 36)};
  // Keeps `shift` below from wrapping around: it is an unsigned 64-bit value.
  if (img.strippedSize < kHeaderSize)
    fail(fmt::format("StrippedSize 0x{:X} is smaller than the TE header it was replaced by",
                     img.strippedSize));
  // The count comes from one byte, so the largest table ends at 40 + 255 * 40 = 10240 and the sum
  // cannot overflow.
  if (kHeaderSize + count * kSectionHeaderSize > te.size())
    fail(fmt::format("truncated TE image: {} section headers do not fit in {} bytes", count,
                     te.size()));
  // A raw offset in the original file is this far past the same byte in the TE file.
  const std::uint64_t shift = img.strippedSize - kHeaderSize;
  // End of the image in RVAs, starting behind the section table as it lay in the PE file. With
  // 0x178 stripped bytes and three sections that is 0x178 + 0x78 = 0x1F0. The loop raises it to
  // the end of the furthest section.
  std::uint64_t extent = img.strippedSize + count * kSectionHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t h = kHeaderSize + i * kSectionHeaderSize;
    Section s;
    const auto* name = reinterpret_cast<const char*>(te.data() + h);
    // A name of exactly 8 characters has no NUL, so the search is bounded by the field and not by
    // a terminator.
    s.name.assign(name, std::find(name, name + 8, '\0'));
    s.virtualSize = read<std::uint32_t>(te, h + 8);
    s.virtualAddress = read<std::uint32_t>(te, h + 12);
    s.rawSize = read<std::uint32_t>(te, h + 16);
    s.rawOffset = read<std::uint32_t>(te, h + 20);
    s.characteristics = read<std::uint32_t>(te, h + 36);
    // With a shift of 0x150, raw data 0x1000+0x200 ends at 0x10B0 in the TE file. The first
    // comparison keeps the subtraction from wrapping, and the 64-bit shift widens the sum. A
    // section without raw data has no bytes in the file, so its offset is not tested.
    if (s.rawSize != 0 &&
        (s.rawOffset < img.strippedSize || s.rawOffset - shift + s.rawSize > te.size()))
      fail(fmt::format("section {}: raw data 0x{:X}+0x{:X} lies outside the TE file ({} bytes, "
                       "StrippedSize 0x{:X})",
                       s.name, s.rawOffset, s.rawSize, te.size(), img.strippedSize));
    extent = std::max<std::uint64_t>(extent, std::uint64_t{s.virtualAddress} +
                                                 std::max(s.virtualSize, s.rawSize));
    img.sections.push_back(std::move(s));
  }
  // An entry point inside the stripped headers is refused too, which includes RVA 0.
  if (img.entryRva < img.strippedSize || img.entryRva >= extent)
    fail(fmt::format("entry point RVA 0x{:X} lies outside the image", img.entryRva));
  // Widened to 64 bits so that a large RVA plus size cannot wrap to a small sum and pass. An empty
  // directory may hold any RVA.
  if (img.relocations.size != 0 &&
      std::uint64_t{img.relocations.rva} + img.relocations.size > extent)
    fail(fmt::format("relocation directory 0x{:X}+0x{:X} lies outside the image",
                     img.relocations.rva, img.relocations.size));
  return img;
}

// Padding after the code is left out: a section with 0x200 raw bytes and a virtual size of 0x1A4
// yields 0x1A4 bytes. A virtual size of 0 means that the raw size counts.
std::vector<CodeInFile> codeInFile(const TeImage& image) {
  // parse() has checked that every section's raw data lies in the file past the TE header.
  const std::uint64_t shift = image.strippedSize - kHeaderSize;
  std::vector<CodeInFile> code;
  for (const auto& s : image.sections)
    if (s.executable() && s.rawSize != 0)
      code.push_back({s.rawOffset - shift, s.virtualSize ? std::min(s.virtualSize, s.rawSize) : s.rawSize, s.name});
  return code;
}

InPlaceImage placeInPlace(std::span<const std::uint8_t> te, std::uint64_t teAddress,
                          const std::string& origin) {
  const auto img = parse(te, origin);
  const std::uint64_t base = baseForTeAddress(teAddress, img.strippedSize);
  // No relocation is applied here, so the image has to be linked for exactly this place.
  if (img.imageBase != base)
    throw PeError(fmt::format("{}: the TE image is linked for base 0x{:X} (TE file at 0x{:X}), "
                                  "not for a TE file at 0x{:X} (base 0x{:X})",
                                  origin, img.imageBase,
                                  img.imageBase + img.strippedSize - kHeaderSize, teAddress, base));
  // Flash contents cannot be moved or extended with zeros at run time, so a section whose virtual
  // size exceeds its raw size is refused as well.
  for (const auto& s : img.sections)
    if (s.rawOffset != s.virtualAddress || s.rawSize < s.virtualSize)
      throw PeError(
          fmt::format("{}: cannot run in place: section {} lies at file offset 0x{:X} "
                      "(0x{:X} bytes) but RVA 0x{:X} (0x{:X} bytes)",
                      origin, s.name, s.rawOffset, s.rawSize, s.virtualAddress, s.virtualSize));
  // Comparing with the space left avoids an overflowing sum. An IA-32 file of 0x10000 bytes at
  // 0xFFFF0000 still fits, as it ends exactly at 4 GiB.
  const std::uint64_t limit =
      img.machine == Machine::i386 ? 0x1'0000'0000ull : ~std::uint64_t{0};
  if (teAddress > limit || te.size() > limit - teAddress)
    throw PeError(fmt::format("{}: {} bytes at 0x{:X} do not fit the address space", origin,
                                  te.size(), teAddress));
  // The entry is counted from the base, not from the TE file. Entry RVA 0x1010 with base
  // 0xFFF00000 is 0xFFF01010, which is offset 0xEC0 in a TE file at 0xFFF00150.
  return {teAddress, Bytes(te.begin(), te.end()), base, base + img.entryRva, codeInFile(img)};
}

} // namespace sim::pe::te
