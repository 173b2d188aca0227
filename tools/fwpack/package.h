// Our two modules as FFS files: the PEI module packaged to run in place at a flash address, and
// the DXE driver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "sim/platform/guid.h"
#include "tools/fwpack/bytes.h"

namespace fwpack {

enum class ImageForm { pe32, te };

struct ModuleInfo {
  sim::Guid fileName; // the FFS file's name GUID, fixed per module
  std::string uiName; // USER_INTERFACE section
  std::string versionString = "1.0";
  std::uint16_t buildNumber = 0;
};

struct PeiPackage {
  Bytes ffs;
  std::size_t imageOffset = 0; // of the image's first byte (PE or TE header) in the file
  std::uint64_t imageBase = 0; // the running image's RVA 0
  std::uint64_t entry = 0;
};

// The module image an input file holds: the file itself when it is a PE or TE image, else the
// PE32 or TE section of the FFS file it is (also one inside an LZMA section). Refuses a file that
// is none of these, naming `origin`.
struct ModuleImage {
  Bytes bytes;
  bool te = false;
  std::string origin; // the file, or the file and the section the image came from
};
ModuleImage moduleImage(std::span<const std::uint8_t> input, const std::string& origin);

// The USER_INTERFACE name a module packaged from `input` gets by default: the one of the FFS file
// it is, else the stem of its file name.
std::string defaultUiName(std::span<const std::uint8_t> input, const std::filesystem::path& path);

// `input` is one of the inputs moduleImage takes; the image must be IA-32. A PE image goes in as
// a PE32 section, or as a TE section with ImageForm::te; a TE image stays one.
//
// Section order: PEI_DEPEX (TRUE END), a zero RAW section as pad when needed, the image, then
// USER_INTERFACE and VERSION. The pad puts the image where, with the file at `fileAddress`, its
// RVA 0 is aligned to its section alignment; the image is rebased to exactly that address. The
// file's data-alignment attribute declares the smallest encodable alignment that covers the
// image's, and `fileAddress` must honour it (the file data at fileAddress + 24).
PeiPackage packPei(std::span<const std::uint8_t> input, const std::string& origin,
                   std::uint64_t fileAddress, ImageForm form, const ModuleInfo& info);

enum class Compression { none, lzma };

// `input` is one of the inputs moduleImage takes, holding a PE32+ (x64) image.
// DXE_DEPEX (PUSH <PCD protocol> END), PE32, USER_INTERFACE, VERSION. The DXE core copies the
// image into memory before running it, so the file needs no data alignment. With LZMA the PE32
// section goes inside an LZMA GUID-defined section; the depex and the names stay readable
// without decompressing.
Bytes packDxe(std::span<const std::uint8_t> input, const std::string& origin, const ModuleInfo& info,
              Compression compression = Compression::none);

} // namespace fwpack
