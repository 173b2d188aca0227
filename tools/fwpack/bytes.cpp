/*
 * Loads and stores whole files in one piece and parses PE images; the failures it detects are
 * thrown as FwpackError or OutputError, not returned.
 */
#include "tools/fwpack/bytes.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "tools/fwpack/error.h"

namespace fwpack {

Bytes readFile(const std::filesystem::path& path) {
  // With an error_code the query does not throw: a path that cannot be examined counts as absent
  // and gives an FwpackError instead of a filesystem_error.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw FwpackError(fmt::format("{}: no such file", path.string()));
  if (!std::filesystem::is_regular_file(path, ec))
    throw FwpackError(fmt::format("{}: not a regular file", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw FwpackError(fmt::format("{}: cannot open file", path.string()));
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    throw FwpackError(fmt::format("{}: read error", path.string()));
  if (bytes.empty())
    throw FwpackError(fmt::format("{}: file is empty", path.string()));
  return bytes;
}

sim::pe::PeImage parsePe(Bytes pe, const std::string& origin) {
  return peCall([&] { return sim::pe::PeImage::parse(std::move(pe), origin); });
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw OutputError(fmt::format("{}: cannot create file", path.string()));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what the stream still buffers, so a full disk that shows only at that point
  // sets the fail state before the check below.
  out.close();
  if (!out)
    throw OutputError(fmt::format("{}: write error", path.string()));
}

} // namespace fwpack
