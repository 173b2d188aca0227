// `fwpack inspect` reads FFS files from anywhere: parsing, finding the image and the listing
// (which decodes the PE32/TE image and the depex inside) must refuse a bad file with a
// FwpackError, never crash or let another exception out.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* origin = "fuzz.ffs";
  fwpack::ffs::File file;
  try {
    file = fwpack::ffs::parse(std::span(data, size), origin);
  } catch (const fwpack::FwpackError&) {
    return 0;
  }
  try {
    (void)fwpack::ffs::imageSection(file, origin);
  } catch (const fwpack::FwpackError&) {
  }
  try {
    (void)fwpack::ffs::describe(file, origin);
  } catch (const fwpack::FwpackError&) {
  }
  return 0;
}
