// Bytes, little-endian fields and whole-file I/O shared by the fwpack formats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "sim/bytes/little_endian.h"
#include "sim/pe/pe_image.h"
#include "sim/pe/te_image.h"
#include "tools/fwpack/error.h"

namespace fwpack {

using sim::le::Bytes;
using sim::le::alignUp;
namespace le = sim::le;
namespace te = sim::pe::te;

// A call into the PE library, its refusals reported as fwpack's own.
template <class Call> auto peCall(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const sim::pe::PeError& e) {
    throw FwpackError(e.what());
  }
}

// Parses a PE image (the whole file; `origin` names it in messages) as the loader would.
sim::pe::PeImage parsePe(Bytes pe, const std::string& origin);

// Both name the path in what they throw: FwpackError for a file that cannot be read, OutputError
// for one that cannot be written.
Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

} // namespace fwpack
