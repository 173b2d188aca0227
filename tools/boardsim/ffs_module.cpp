#include "ffs_module.h"

#include <fmt/format.h>

#include "board_file.h"
#include "sim/pe/pe_image.h"
#include "tools/fwpack/bytes.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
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

} // namespace boardsim
