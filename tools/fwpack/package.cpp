/*
 * Builds FFS files around a PEI or DXE module image. Both packers first let moduleImage() pull the
 * image out of whatever the input is, then check its machine, then assemble sections in order and
 * hand the list to ffs::build. The PEI path has more to do because its image runs where it lies:
 * peiImage() reduces PE and TE inputs to one description, packPei() solves for an offset that
 * aligns the image's base, and only then is the image rebased to its final address. The DXE path
 * stores the image bytes as they are.
 */
#include "tools/fwpack/package.h"

#include <bit>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "tools/fwpack/depex.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/bytes.h"
#include "sim/pe/te_image.h"
#include "tools/fwpack/te_rebase.h"

namespace fwpack {

namespace {

using sim::pe::Machine;

// Goes after the image section, so the length of the name or version string cannot shift the image
// from the offset it was rebased for.
void addTrailer(ffs::FileSpec& spec, const ModuleInfo& info) {
  spec.sections.push_back({ffs::section_type::userInterface, ffs::userInterface(info.uiName)});
  spec.sections.push_back(
      {ffs::section_type::version, ffs::version(info.buildNumber, info.versionString)});
}

// Inputs shorter than two bytes simply do not match; the size test has to come before the read.
bool startsWith(std::span<const std::uint8_t> bytes, std::uint16_t signature) {
  return bytes.size() >= 2 && le::read<std::uint16_t>(bytes, 0) == signature;
}

// Read as little-endian, so the file's bytes 4D 5A give 0x5A4D.
constexpr std::uint16_t kMz = 0x5A4D; // "MZ"

// Refuses an image of the other machine than the module's: `wanted` names what the module must be.
void requireMachine(Machine machine, bool teForm, Machine module, const std::string& origin,
                    const char* wanted) {
  if (machine == module)
    return;
  const bool ia32 = machine == Machine::i386;
  const char* is = teForm ? (ia32 ? "an IA-32 TE" : "an x64 TE")
                          : (ia32 ? "a PE32 (IA-32)" : "a PE32+ (x64)");
  throw FwpackError(fmt::format("{}: {} image, but {}", origin, is, wanted));
}

constexpr const char* kPeiWanted = "a PEI module must be a PE32 (IA-32) or an IA-32 TE image";
constexpr const char* kDxeWanted = "a DXE driver must be a PE32+ (x64) image";

// What packPei needs of the image it packages, whichever form it comes in.
struct PeiImage {
  // The form the image is packaged in, which for a TE input is TE whatever the caller asked for.
  ImageForm form = ImageForm::pe32;
  std::uint32_t alignment = 0; // of the running image's base
  // Zero for a PE. For a TE it is negative, held as a wrapped unsigned value: with StrippedSize
  // 0x1C0 it is 0x28 - 0x1C0 = -0x198, and adding it to an address subtracts 0x198.
  std::uint64_t bias = 0;      // from the image's first byte to its RVA 0
  std::uint32_t entryRva = 0;
  std::function<Bytes(std::uint64_t)> placeAt; // the image, rebased to lie at that address
};

// Describes the image without moving it, since the final address depends on the alignment and bias
// returned here. Two of the placeAt functions hold a reference to `module`, so `module` must
// outlive the result; packPei keeps both as locals.
PeiImage peiImage(const ModuleImage& module, ImageForm form) {
  PeiImage out;
  if (module.te) {
    const auto image = peCall([&] { return te::parse(module.bytes, module.origin); });
    requireMachine(image.machine, true, Machine::i386, module.origin, kPeiWanted);
    out.form = ImageForm::te;
    out.alignment = teBaseAlignment(image);
    out.bias = te::baseForTeAddress(0, image.strippedSize);
    out.entryRva = image.entryRva;
    out.placeAt = [&module](std::uint64_t address) {
      // The relocations are applied first, so that placeInPlace gets the bytes already moved to
      // `address`.
      Bytes moved = rebaseTe(module.bytes, address, module.origin);
      peCall([&] { return te::placeInPlace(moved, address, module.origin); });
      return moved;
    };
    return out;
  }
  // Shared because the placeAt function may use the parsed image after this function has returned,
  // and std::function needs a callable that can be copied.
  auto image = std::make_shared<sim::pe::PeImage>(parsePe(module.bytes, module.origin));
  requireMachine(image->machine(), false, Machine::i386, module.origin, kPeiWanted);
  // Nothing spreads the sections out to their RVAs when code runs from flash, so each byte's file
  // offset must already equal its RVA.
  if (!image->fileIsMemoryImage())
    throw FwpackError(fmt::format("{}: cannot run in place from flash: its file layout is not its "
                                  "memory layout",
                                  module.origin));
  out.form = form;
  out.alignment = image->sectionAlignment();
  // A PE begins with its headers at RVA 0. A TE made from it drops StrippedSize bytes and puts a
  // 40-byte header in front, which moves RVA 0 to before its first byte.
  out.bias = form == ImageForm::pe32 ? 0 : te::baseForTeAddress(0, te::strippedSize(*image));
  out.entryRva = image->entryRva();
  if (form == ImageForm::pe32)
    out.placeAt = [image](std::uint64_t address) {
      // A PE's first byte is its RVA 0, so the address where it lies is also its new base.
      return peCall([&] { return sim::pe::rebase(*image, address); });
    };
  else
    out.placeAt = [&module](std::uint64_t address) {
      return peCall([&] { return te::fromPe(module.bytes, address, module.origin); });
    };
  return out;
}

} // namespace

// Tries the two image signatures first and treats the input as an FFS file only when neither
// matches. The result owns a copy of the bytes, so `input` need not outlive it.
ModuleImage moduleImage(std::span<const std::uint8_t> input, const std::string& origin) {
  if (startsWith(input, kMz))
    return {Bytes(input.begin(), input.end()), false, origin};
  if (startsWith(input, te::kSignature))
    return {Bytes(input.begin(), input.end()), true, origin};
  // Must precede notAFile, which is meant for input that has at least a full file header.
  if (input.size() < ffs::kFileHeaderSize)
    throw FwpackError(fmt::format("{}: neither a PE or TE image nor an FFS file: {} bytes, without "
                                  "the MZ or VZ signature",
                                  origin, input.size()));
  if (const auto why = ffs::notAFile(input))
    throw FwpackError(fmt::format("{}: neither a PE or TE image (no MZ or VZ signature) nor an FFS "
                                  "file ({})",
                                  origin, *why));
  const auto file = ffs::parse(input, origin);
  const auto& section = ffs::imageSection(file, origin);
  // The origin is extended with the section, so later errors about the image say where in the file
  // it was found.
  return {section.data, section.type == ffs::section_type::te,
          fmt::format("{}: {} section at offset 0x{:X}", origin,
                      ffs::sectionTypeName(section.type), section.offset)};
}

// Follows the same tests as moduleImage to recognise an FFS file. Images, unreadable inputs and
// files without a name section end at the stem: out/Foo.efi gives Foo.
std::string defaultUiName(std::span<const std::uint8_t> input, const std::filesystem::path& path) {
  const bool image = startsWith(input, kMz) || startsWith(input, te::kSignature);
  if (!image && input.size() >= ffs::kFileHeaderSize && !ffs::notAFile(input)) {
    try {
      if (const auto name = ffs::userInterfaceName(ffs::parse(input, path.string())))
        return *name;
    } catch (const FwpackError&) {
      // Packaging refuses the file with this very message.
    }
  }
  return path.stem().string();
}

// Works out the image's offset in the file before building anything, because the rebased bytes
// depend on it. The order is fixed: alignment, wanted offset, depex, pad, image, trailer. A
// section added or resized ahead of the image has to be part of the offset calculation.
PeiPackage packPei(std::span<const std::uint8_t> input, const std::string& origin,
                   std::uint64_t fileAddress, ImageForm form, const ModuleInfo& info) {
  const ModuleImage module = moduleImage(input, origin);
  const PeiImage image = peiImage(module, form);
  const std::uint32_t align = image.alignment;
  // The masks below only work for powers of two. An alignment of 0 is refused here as well.
  if (!std::has_single_bit(align))
    throw FwpackError(
        fmt::format("{}: section alignment 0x{:X} is not a power of two", module.origin, align));
  const std::uint8_t code = ffs::dataAlignmentCode(align);
  const std::uint32_t dataAlign = ffs::kDataAlignments[code];
  // The file's data starts 24 bytes after the file, so aligned data means an unaligned-looking
  // address: for 4096, a file at 0xFFE00FE8 has its data at 0xFFE01000.
  if ((fileAddress + ffs::kFileHeaderSize) % dataAlign != 0)
    throw FwpackError(fmt::format(
        "{}: an FFS file at 0x{:X} does not honour its data alignment: its data at 0x{:X} must be "
        "{}-byte aligned (the image needs {}); the next address that does is 0x{:X}",
        module.origin, fileAddress, fileAddress + ffs::kFileHeaderSize, dataAlign, align,
        alignUp(fileAddress + ffs::kFileHeaderSize, dataAlign) - ffs::kFileHeaderSize));

  // Where the image's RVA 0 lies relative to the first byte of the image section's data: there
  // for a PE, (StrippedSize - 40) bytes before the TE header for a TE image.
  const std::uint64_t bias = image.bias;
  const std::uint64_t mask = align - 1;
  // For a file at 0xFFE00FE8, alignment 0x20 and bias 0 this is 0x18, as 0xFFE00FE8 + 0x18 =
  // 0xFFE01000. With a bias of -0x198 it is 0x10, which puts the base at 0xFFE00E60 plus a
  // multiple of 0x20.
  const std::uint64_t wanted = (0 - (fileAddress + bias)) & mask; // image offset modulo align
  // Sections start at multiples of 4, so padding cannot reach an offset such as 0xE.
  if (wanted % ffs::kSectionAlignment != 0)
    throw FwpackError(fmt::format("{}: no 4-aligned section puts the image's base on a 0x{:X} "
                                  "boundary (its first byte lies 0x{:X} bytes past its base)",
                                  module.origin, align, 0 - bias));

  ffs::FileSpec spec{info.fileName, ffs::file_type::peim, true, code, {}, {}};
  spec.sections.push_back({ffs::section_type::peiDepex, depex::encode(depex::peiModuleDepex())});
  // File offset of the section that follows the depex: with 2 bytes of depex, 24 + 4 + 2 = 30
  // rounds up to 32.
  const std::size_t padAt = ffs::nextSectionOffset(ffs::kFileHeaderSize + ffs::kSectionHeaderSize +
                                                   spec.sections.back().data.size());
  const std::size_t earliest = padAt + ffs::kSectionHeaderSize;
  // The first offset from `earliest` on that equals `wanted` modulo the alignment. With earliest
  // 36, wanted 0x18 and mask 0x1F the gap is 20, so the image starts at 56; the pad is then a
  // 4-byte header and 16 zero bytes.
  const std::size_t imageOffset = earliest + ((wanted - earliest) & mask);
  // Gaps are multiples of 4, so a non-empty one always holds at least a RAW section's header.
  if (imageOffset != earliest)
    spec.sections.push_back(
        {ffs::section_type::raw, Bytes(imageOffset - earliest - ffs::kSectionHeaderSize, 0)});

  // Address of the image's first byte, the PE or TE header, and not of its RVA 0.
  const std::uint64_t imageAddress = fileAddress + imageOffset;
  PeiPackage out;
  out.imageOffset = imageOffset;
  spec.sections.push_back(
      {image.form == ImageForm::pe32 ? ffs::section_type::pe32 : ffs::section_type::te,
       image.placeAt(imageAddress)});
  // For a TE the bias wraps around, so this addition moves back to the aligned RVA 0.
  out.imageBase = imageAddress + bias;
  out.entry = out.imageBase + image.entryRva;
  addTrailer(spec, info);
  out.ffs = ffs::build(spec);
  // A file may end exactly at 4 GiB: 0xFFFFF000 plus 0x1000 bytes passes, one byte more does not.
  // It is tested after the build because the trailer adds to the size.
  if (fileAddress + out.ffs.size() > 0x1'0000'0000ull)
    throw FwpackError(fmt::format("{}: an FFS file of 0x{:X} bytes at 0x{:X} does not fit below "
                                  "4 GiB",
                                  module.origin, out.ffs.size(), fileAddress));
  return out;
}

// The image goes in byte for byte; it is parsed only to check it.
Bytes packDxe(std::span<const std::uint8_t> input, const std::string& origin, const ModuleInfo& info,
              Compression compression) {
  const ModuleImage module = moduleImage(input, origin);
  // Must come before parsePe, which expects a PE and could not give this reason.
  if (module.te)
    throw FwpackError(fmt::format("{}: a TE image, but {}", module.origin, kDxeWanted));
  // Refuse anything the loader would.
  const auto image = parsePe(module.bytes, module.origin);
  requireMachine(image.machine(), false, Machine::amd64, module.origin, kDxeWanted);
  ffs::FileSpec spec{info.fileName, ffs::file_type::driver, true, 0, {}, {}};
  spec.sections.push_back({ffs::section_type::dxeDepex, depex::encode(depex::dxeDriverDepex())});
  ffs::Section section{ffs::section_type::pe32, module.bytes};
  // Only the image section is wrapped, and the uncompressed case moves it to save copying the
  // image again.
  spec.sections.push_back(compression == Compression::lzma ? ffs::lzmaCompressed({section})
                                                           : std::move(section));
  addTrailer(spec, info);
  return ffs::build(spec);
}

} // namespace fwpack
