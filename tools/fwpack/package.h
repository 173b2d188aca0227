// Our two modules as FFS files: the PEI module packaged to run in place at a flash address, and
// the DXE driver.
#pragma once

#include <cstdint>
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

// Section order: PEI_DEPEX (TRUE END), a zero RAW section as pad when needed, the image, then
// USER_INTERFACE and VERSION. The pad puts the image where, with the file at `fileAddress`, its
// RVA 0 is aligned to its section alignment; the image is rebased to exactly that address. The
// file's data-alignment attribute declares the smallest encodable alignment that covers the
// image's, and `fileAddress` must honour it (the file data at fileAddress + 24).
PeiPackage packPei(std::span<const std::uint8_t> pe, const std::string& origin,
                   std::uint64_t fileAddress, ImageForm form, const ModuleInfo& info);

enum class Compression { none, lzma };

// DXE_DEPEX (PUSH <PCD protocol> END), PE32, USER_INTERFACE, VERSION. The DXE core copies the
// image into memory before running it, so the file needs no data alignment. With LZMA the PE32
// section goes inside an LZMA GUID-defined section; the depex and the names stay readable
// without decompressing.
Bytes packDxe(std::span<const std::uint8_t> pe, const std::string& origin, const ModuleInfo& info,
              Compression compression = Compression::none);

} // namespace fwpack
