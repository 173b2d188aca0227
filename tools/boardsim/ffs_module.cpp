#include "ffs_module.h"

#include <cstdlib>

#include <fmt/format.h>

#include "board_file.h"
#include "sim/pe/pe_image.h"
#include "sim/pe/te_image.h"
#include "tools/fwpack/bytes.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/fv.h"
#include "tools/fwpack/package.h"

namespace boardsim {

namespace {
constexpr std::uint8_t kPe32Section = 0x10;
constexpr std::size_t kSectionHeaderSize = 4;
constexpr std::uint64_t kTeHeaderSize = 40;

// What the readers throw about a file is bad input to boardsim.
template <class Read> auto asInputError(Read read) {
  try {
    return read();
  } catch (const fwpack::OutputError&) {
    throw;
  } catch (const fwpack::FwpackError& error) {
    throw InputError(error.what());
  } catch (const sim::pe::PeError& error) {
    throw InputError(error.what());
  }
}

// An FFS file that holds the PEI module (as a PE32 or a TE image, rebased for the flash address
// of the file): where the file lies and where the entry point is.
sim::ModuleFiles::FlashContent peiFromFfs(const fwpack::Bytes& bytes, const std::string& origin) {
  const fwpack::ffs::File file = fwpack::ffs::parse(bytes, origin);
  const auto& section = fwpack::ffs::imageSection(file, origin);
  const std::uint64_t dataOffset = section.offset + kSectionHeaderSize;
  // The image was rebased for the place it lands in flash, which tells where the file lies.
  sim::ModuleFiles::FlashContent content;
  content.bytes = bytes;
  content.code = fwpack::ffs::imageCode(file, origin);
  if (section.type == kPe32Section) {
    const auto image = sim::pe::PeImage::parse(section.data, origin + " (PE32 section)");
    if (image.machine() != sim::pe::Machine::i386)
      throw InputError(origin + ": the image in the file is not an IA-32 PEI module");
    content.address = image.imageBase() - dataOffset;
    content.entry = image.imageBase() + image.entryRva();
  } else {
    const auto te = sim::pe::te::parse(section.data, origin + " (TE section)");
    if (te.machine != sim::pe::Machine::i386)
      throw InputError(origin + ": the image in the file is not an IA-32 PEI module");
    const std::uint64_t teAddress = te.imageBase + te.strippedSize - kTeHeaderSize;
    content.address = teAddress - dataOffset;
    content.entry = te.imageBase + te.entryRva;
  }
  return content;
}

// A bare TE image of the PEI module: it lies in flash where its header says it was rebased for.
sim::ModuleFiles::FlashContent peiFromTe(const fwpack::Bytes& bytes, const std::string& origin) {
  const auto te = sim::pe::te::parse(bytes, origin);
  if (te.machine != sim::pe::Machine::i386)
    throw InputError(origin + ": is an x64 TE image; the PEI slot takes an IA-32 image");
  const auto placed =
      sim::pe::te::placeInPlace(bytes, te.imageBase + te.strippedSize - kTeHeaderSize, origin);
  return {placed.address, placed.bytes, placed.entry, placed.code};
}

// The DXE driver's image in an FFS file, checked for its slot.
fwpack::Bytes dxeFromFfs(const fwpack::Bytes& bytes, const std::string& origin) {
  const fwpack::ModuleImage image = fwpack::moduleImage(bytes, origin);
  if (image.te)
    throw InputError(image.origin + ": is a TE image; the DXE slot takes an x64 PE32+ image");
  if (sim::pe::PeImage::parse(image.bytes, image.origin).machine() != sim::pe::Machine::amd64)
    throw InputError(image.origin + ": is an IA-32 image; the DXE slot takes an x64 image");
  return image.bytes;
}

// Whether a module input is a PE image by its first bytes; a TE image starts with "VZ", and
// anything else is taken for an FFS file, whose reader says what it is not.
bool startsWith(const fwpack::Bytes& bytes, const char (&signature)[3]) {
  return bytes.size() >= 2 && bytes[0] == signature[0] && bytes[1] == signature[1];
}

} // namespace

BootInputs::BootInputs(sim::ModuleFiles files) : files_(std::move(files)) {
  const std::string peiOrigin = files_.peiImage.string();
  const fwpack::Bytes pei = asInputError([&] { return fwpack::readFile(files_.peiImage); });
  if (startsWith(pei, "VZ"))
    files_.peiFlash = asInputError([&] { return peiFromTe(pei, peiOrigin); });
  else if (!startsWith(pei, "MZ"))
    files_.peiFlash = asInputError([&] { return peiFromFfs(pei, peiOrigin); });

  const std::string dxeOrigin = files_.dxeImage.string();
  const fwpack::Bytes dxe = asInputError([&] { return fwpack::readFile(files_.dxeImage); });
  if (startsWith(dxe, "MZ"))
    return;
  const fwpack::Bytes image = asInputError([&] { return dxeFromFfs(dxe, dxeOrigin); });
  keepDxe(image, files_.dxeImage.stem().string());
}

BootInputs BootInputs::fromVolume(const std::filesystem::path& volume, sim::ModuleFiles files) {
  const std::string origin = volume.string();
  const fwpack::Bytes bytes = asInputError([&] { return fwpack::readFile(volume); });
  const auto parsed = asInputError([&] { return fwpack::fv::parse(bytes, origin); });
  const auto base = asInputError([&] { return fwpack::fv::baseAddress(parsed, std::nullopt, origin); });
  // The one file of a type, as its bytes in the volume.
  auto only = [&](std::uint8_t type, const char* what) -> std::pair<std::size_t, fwpack::Bytes> {
    const fwpack::fv::ParsedFile* found = nullptr;
    for (const auto& file : parsed.files)
      if (file.file.type == type) {
        if (found)
          throw InputError(fmt::format("{}: holds more than one {} file", origin, what));
        found = &file;
      }
    if (!found)
      throw InputError(fmt::format("{}: holds no {} file", origin, what));
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(found->offset);
    return {found->offset, fwpack::Bytes(begin, begin + found->file.size)};
  };
  const auto pei = only(fwpack::ffs::file_type::peim, "PEIM");
  const auto dxe = only(fwpack::ffs::file_type::driver, "DRIVER");
  const std::size_t peiOffset = pei.first, dxeOffset = dxe.first;
  const fwpack::Bytes& peiFile = pei.second;
  const fwpack::Bytes& dxeFile = dxe.second;
  const std::string peiOrigin = fmt::format("{} (PEIM file at 0x{:X})", origin, peiOffset);
  auto flash = asInputError([&] { return peiFromFfs(peiFile, peiOrigin); });
  if (base && flash.address != *base + peiOffset)
    throw InputError(fmt::format("{}: the PEI module was rebased for 0x{:X}, but the volume puts its "
                                 "file at 0x{:X}",
                                 peiOrigin, flash.address, *base + peiOffset));
  files.peiImage = volume;
  files.peiFlash = std::move(flash);
  const std::string dxeOrigin = fmt::format("{} (DRIVER file at 0x{:X})", origin, dxeOffset);
  const fwpack::Bytes image = asInputError([&] { return dxeFromFfs(dxeFile, dxeOrigin); });
  return BootInputs(std::move(files), image);
}

BootInputs::BootInputs(sim::ModuleFiles files, const fwpack::Bytes& dxeImage) : files_(std::move(files)) {
  keepDxe(dxeImage, files_.peiImage.stem().string() + "Dxe");
}

void BootInputs::keepDxe(const fwpack::Bytes& image, const std::string& stem) {
  std::string folder = (std::filesystem::temp_directory_path() / "boardsim-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    throw std::runtime_error("cannot make a folder for the DXE driver of " + stem);
  scratch_ = folder;
  files_.dxeImage = scratch_ / (stem + ".efi");
  fwpack::writeFile(files_.dxeImage, image);
}

BootInputs::~BootInputs() {
  if (!scratch_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
}

} // namespace boardsim
