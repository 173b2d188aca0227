// `fwpack list` reads firmware volumes from anywhere: parsing (which reads every file in it, and
// decodes LZMA sections), placing it in flash and the listing must refuse a bad volume with a
// FwpackError, never crash or let another exception out.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/fwpack/error.h"
#include "tools/fwpack/fv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* origin = "fuzz.fv";
  fwpack::fv::Parsed volume;
  try {
    volume = fwpack::fv::parse(std::span(data, size), origin);
  } catch (const fwpack::FwpackError&) {
    return 0;
  }
  try {
    (void)fwpack::fv::describe(volume, std::nullopt, origin);
  } catch (const fwpack::FwpackError&) {
  }
  return 0;
}
