#include "ffs_module.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "board_file.h"
#include "sim/pe/pe_image.h"
#include "tools/fwpack/bytes.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/package.h"
#include "sim/pe/te_image.h"

namespace boardsim {

namespace {
constexpr std::uint8_t kPe32Section = 0x10;
constexpr std::size_t kSectionHeaderSize = 4;
constexpr std::uint64_t kTeHeaderSize = 40;
} // namespace

sim::ModuleFiles::FlashContent peiFromFfs(const std::filesystem::path& path) {
  const std::string origin = path.string();
  try {
    const fwpack::Bytes bytes = fwpack::readFile(path);
    const fwpack::ffs::File file = fwpack::ffs::parse(bytes, origin);
    const auto& section = fwpack::ffs::imageSection(file, origin);
    const std::uint64_t dataOffset = section.offset + kSectionHeaderSize;
    // The image was rebased for the place it lands in flash, which tells where the file lies.
    sim::ModuleFiles::FlashContent content;
    content.bytes = bytes;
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
  } catch (const fwpack::FwpackError& error) {
    throw InputError(error.what());
  } catch (const sim::pe::PeError& error) {
    throw InputError(error.what());
  }
}

namespace {

enum class InputKind { pe, te, other };

// What a module input is by its first bytes; anything else is taken for an FFS file, whose
// reader says what it is not.
InputKind inputKind(const fwpack::Bytes& bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z')
    return InputKind::pe;
  if (bytes.size() >= 2 && bytes[0] == 'V' && bytes[1] == 'Z')
    return InputKind::te;
  return InputKind::other;
}

InputKind inputKind(const std::filesystem::path& path) {
  try {
    return inputKind(fwpack::readFile(path));
  } catch (const fwpack::FwpackError& error) {
    throw InputError(error.what());
  }
}

} // namespace

sim::ModuleFiles::FlashContent peiFromTe(const std::filesystem::path& path) {
  const std::string origin = path.string();
  try {
    const fwpack::Bytes bytes = fwpack::readFile(path);
    const auto te = sim::pe::te::parse(bytes, origin);
    if (te.machine != sim::pe::Machine::i386)
      throw InputError(origin + ": is an x64 TE image; the PEI slot takes an IA-32 image");
    const auto placed = sim::pe::te::placeInPlace(bytes, te.imageBase + te.strippedSize - kTeHeaderSize, origin);
    return {placed.address, placed.bytes, placed.entry};
  } catch (const fwpack::FwpackError& error) {
    throw InputError(error.what());
  } catch (const sim::pe::PeError& error) {
    throw InputError(error.what());
  }
}

BootInputs::BootInputs(sim::ModuleFiles files) : files_(std::move(files)) {
  switch (inputKind(files_.peiImage)) {
  case InputKind::pe:
    break;
  case InputKind::te:
    files_.peiFlash = peiFromTe(files_.peiImage);
    break;
  case InputKind::other:
    files_.peiFlash = peiFromFfs(files_.peiImage);
    break;
  }
  if (inputKind(files_.dxeImage) == InputKind::pe)
    return;
  const std::string origin = files_.dxeImage.string();
  fwpack::ModuleImage image;
  try {
    image = fwpack::moduleImage(fwpack::readFile(files_.dxeImage), origin);
  } catch (const fwpack::FwpackError& error) {
    throw InputError(error.what());
  }
  if (image.te)
    throw InputError(image.origin + ": is a TE image; the DXE slot takes an x64 PE32+ image");
  try {
    if (sim::pe::PeImage::parse(image.bytes, image.origin).machine() != sim::pe::Machine::amd64)
      throw InputError(image.origin + ": is an IA-32 image; the DXE slot takes an x64 image");
  } catch (const sim::pe::PeError& error) {
    throw InputError(error.what());
  }
  std::string folder = (std::filesystem::temp_directory_path() / "boardsim-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    throw std::runtime_error("cannot make a folder for the DXE driver of " + origin);
  scratch_ = folder;
  files_.dxeImage = scratch_ / (files_.dxeImage.stem().string() + ".efi");
  std::ofstream out(files_.dxeImage, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.bytes.data()), std::streamsize(image.bytes.size()));
  if (!out.flush())
    throw std::runtime_error("cannot write " + files_.dxeImage.string());
}

BootInputs::~BootInputs() {
  if (!scratch_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
}

} // namespace boardsim
