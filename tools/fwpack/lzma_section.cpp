#include "tools/fwpack/lzma_section.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>
#include <lzma.h>

#include "tools/fwpack/error.h"

namespace fwpack::lzma {

namespace {

constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

// Runs a raw LZMA1 coder over `in` to the end; the stream's state is released on every path.
Bytes run(lzma_stream& stream, std::span<const std::uint8_t> in, std::size_t reserve,
          const std::string& what) {
  struct Release {
    lzma_stream& s;
    ~Release() { lzma_end(&s); }
  } release{stream};
  Bytes out(std::max<std::size_t>(reserve, 64));
  stream.next_in = in.data();
  stream.avail_in = in.size();
  for (;;) {
    if (stream.total_out == out.size())
      out.resize(out.size() * 2);
    stream.next_out = out.data() + stream.total_out;
    stream.avail_out = out.size() - stream.total_out;
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    if (result == LZMA_STREAM_END)
      break;
    if (result == LZMA_BUF_ERROR)
      throw FwpackError(fmt::format("{}: the stream ends early", what));
    if (result == LZMA_DATA_ERROR)
      throw FwpackError(fmt::format("{}: corrupt data", what));
    if (result != LZMA_OK)
      throw FwpackError(fmt::format("{}: LZMA error {}", what, static_cast<int>(result)));
  }
  out.resize(stream.total_out);
  if (stream.avail_in != 0)
    throw FwpackError(
        fmt::format("{}: {} bytes follow the end of the stream", what, stream.avail_in));
  return out;
}

} // namespace

Bytes compress(std::span<const std::uint8_t> data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME))
    throw FwpackError("LZMA preset 9e is not available");
  options.dict_size = std::max<std::uint32_t>(
      LZMA_DICT_SIZE_MIN, std::bit_ceil(static_cast<std::uint32_t>(data.size())));
  options.ext_flags = 0; // no end marker: the header carries the size
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
    throw FwpackError("cannot start the LZMA encoder");
  const Bytes raw = run(stream, data, data.size(), "LZMA encoder");

  Bytes out(kHeaderSize);
  out[0] = static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
  le::write<std::uint32_t>(out, 1, options.dict_size);
  le::write<std::uint64_t>(out, 5, data.size());
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

Header header(std::span<const std::uint8_t> stream, const std::string& origin) {
  if (stream.size() < kHeaderSize)
    throw FwpackError(fmt::format("{}: LZMA stream of {} bytes is shorter than its 13-byte header",
                                  origin, stream.size()));
  const std::uint8_t properties = stream[0];
  if (properties >= 9 * 5 * 5)
    throw FwpackError(
        fmt::format("{}: LZMA properties byte 0x{:02X} is out of range", origin, properties));
  Header h;
  h.lc = properties % 9;
  h.lp = properties / 9 % 5;
  h.pb = properties / 45;
  h.dictionarySize = le::read<std::uint32_t>(stream, 1);
  h.uncompressedSize = le::read<std::uint64_t>(stream, 5);
  if (h.uncompressedSize == kUnknownSize)
    throw FwpackError(fmt::format("{}: the LZMA header gives no uncompressed size, which firmware "
                                  "decompressors need",
                                  origin));
  if (h.uncompressedSize > kMaxDecompressedSize)
    throw FwpackError(fmt::format("{}: the LZMA header claims 0x{:X} uncompressed bytes, more than "
                                  "a firmware file can hold",
                                  origin, h.uncompressedSize));
  return h;
}

Bytes decompress(std::span<const std::uint8_t> stream, const std::string& origin) {
  const Header h = header(stream, origin);
  lzma_options_lzma options{};
  options.lc = h.lc;
  options.lp = h.lp;
  options.pb = h.pb;
  // The decoder allocates the dictionary the header asks for; no match reaches further back
  // than the output is long, so a larger one is never needed and a crafted header cannot make
  // us allocate gigabytes.
  options.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(h.dictionarySize, LZMA_DICT_SIZE_MIN,
                                std::max<std::uint64_t>(h.uncompressedSize, LZMA_DICT_SIZE_MIN)));
  options.ext_flags = 0; // an end marker is an error: firmware decoders stop at the size
  lzma_set_ext_size(options, h.uncompressedSize);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream decoder = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&decoder, filters) != LZMA_OK)
    throw FwpackError(fmt::format("{}: cannot start the LZMA decoder", origin));
  // Room grows with what the stream really gives, not with what its header claims.
  Bytes out = run(decoder, stream.subspan(kHeaderSize),
                  static_cast<std::size_t>(std::min<std::uint64_t>(h.uncompressedSize, 64 * 1024)),
                  fmt::format("{}: LZMA stream", origin));
  if (out.size() != h.uncompressedSize)
    throw FwpackError(fmt::format("{}: the LZMA stream gives 0x{:X} bytes, its header says 0x{:X}",
                                  origin, out.size(), h.uncompressedSize));
  return out;
}

} // namespace fwpack::lzma
