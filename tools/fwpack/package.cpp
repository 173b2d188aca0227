#include "tools/fwpack/package.h"

#include <bit>

#include <fmt/format.h>

#include "tools/fwpack/depex.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/bytes.h"
#include "sim/pe/te_image.h"

namespace fwpack {

namespace {

void addTrailer(ffs::FileSpec& spec, const ModuleInfo& info) {
  spec.sections.push_back({ffs::section_type::userInterface, ffs::userInterface(info.uiName)});
  spec.sections.push_back(
      {ffs::section_type::version, ffs::version(info.buildNumber, info.versionString)});
}

} // namespace

PeiPackage packPei(std::span<const std::uint8_t> pe, const std::string& origin,
                   std::uint64_t fileAddress, ImageForm form, const ModuleInfo& info) {
  const auto image = parsePe(Bytes(pe.begin(), pe.end()), origin);
  if (!image.fileIsMemoryImage())
    throw FwpackError(fmt::format("{}: cannot run in place from flash: its file layout is not its "
                                  "memory layout",
                                  origin));
  const std::uint32_t align = image.sectionAlignment();
  if (!std::has_single_bit(align))
    throw FwpackError(
        fmt::format("{}: section alignment 0x{:X} is not a power of two", origin, align));
  const std::uint8_t code = ffs::dataAlignmentCode(align);
  const std::uint32_t dataAlign = ffs::kDataAlignments[code];
  if ((fileAddress + ffs::kFileHeaderSize) % dataAlign != 0)
    throw FwpackError(fmt::format(
        "{}: an FFS file at 0x{:X} does not honour its data alignment: its data at 0x{:X} must be "
        "{}-byte aligned (the image needs {}); the next address that does is 0x{:X}",
        origin, fileAddress, fileAddress + ffs::kFileHeaderSize, dataAlign, align,
        alignUp(fileAddress + ffs::kFileHeaderSize, dataAlign) - ffs::kFileHeaderSize));

  // Where the image's RVA 0 lies relative to the first byte of the image section's data: there
  // for a PE, (StrippedSize - 40) bytes before the TE header for a TE image.
  const std::uint64_t bias =
      form == ImageForm::pe32 ? 0 : te::baseForTeAddress(0, te::strippedSize(image));
  const std::uint64_t mask = align - 1;
  const std::uint64_t wanted = (0 - (fileAddress + bias)) & mask; // image offset modulo align
  if (wanted % ffs::kSectionAlignment != 0)
    throw FwpackError(fmt::format("{}: no 4-aligned section puts the image's base on a 0x{:X} "
                                  "boundary (TE StrippedSize 0x{:X})",
                                  origin, align, te::strippedSize(image)));

  ffs::FileSpec spec{info.fileName, ffs::file_type::peim, true, code, {}, {}};
  spec.sections.push_back({ffs::section_type::peiDepex, depex::encode(depex::peiModuleDepex())});
  const std::size_t padAt = ffs::nextSectionOffset(ffs::kFileHeaderSize + ffs::kSectionHeaderSize +
                                                   spec.sections.back().data.size());
  const std::size_t earliest = padAt + ffs::kSectionHeaderSize;
  const std::size_t imageOffset = earliest + ((wanted - earliest) & mask);
  // Gaps are multiples of 4, so a non-empty one always holds at least a RAW section's header.
  if (imageOffset != earliest)
    spec.sections.push_back(
        {ffs::section_type::raw, Bytes(imageOffset - earliest - ffs::kSectionHeaderSize, 0)});

  const std::uint64_t imageAddress = fileAddress + imageOffset;
  PeiPackage out;
  out.imageOffset = imageOffset;
  if (form == ImageForm::pe32) {
    spec.sections.push_back({ffs::section_type::pe32, peCall([&] { return sim::pe::rebase(image, imageAddress); })});
    out.imageBase = imageAddress;
  } else {
    spec.sections.push_back({ffs::section_type::te, peCall([&] { return te::fromPe(pe, imageAddress, origin); })});
    out.imageBase = imageAddress + bias;
  }
  out.entry = out.imageBase + image.entryRva();
  addTrailer(spec, info);
  out.ffs = ffs::build(spec);
  if (!image.isPe32Plus() && fileAddress + out.ffs.size() > 0x1'0000'0000ull)
    throw FwpackError(fmt::format("{}: an FFS file of 0x{:X} bytes at 0x{:X} does not fit below "
                                  "4 GiB",
                                  origin, out.ffs.size(), fileAddress));
  return out;
}

Bytes packDxe(std::span<const std::uint8_t> pe, const std::string& origin, const ModuleInfo& info,
              Compression compression) {
  parsePe(Bytes(pe.begin(), pe.end()), origin); // refuse anything the loader would
  ffs::FileSpec spec{info.fileName, ffs::file_type::driver, true, 0, {}, {}};
  spec.sections.push_back({ffs::section_type::dxeDepex, depex::encode(depex::dxeDriverDepex())});
  ffs::Section image{ffs::section_type::pe32, Bytes(pe.begin(), pe.end())};
  spec.sections.push_back(compression == Compression::lzma ? ffs::lzmaCompressed({image})
                                                           : std::move(image));
  addTrailer(spec, info);
  return ffs::build(spec);
}

} // namespace fwpack
