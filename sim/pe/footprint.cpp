/*
 * Splits an image's file size into kinds of bytes and measures how small LZMA makes the whole
 * file. The link map supplies the code total, the section table supplies the other kinds, and
 * padding is what remains, so the parts add up to the file size.
 */
#include "sim/pe/footprint.h"

#include <lzma.h>

#include <algorithm>
#include <vector>

#include "sim/pe/code_scan.h"

namespace sim::pe {

std::uint64_t lzmaCompressedSize(std::span<const std::uint8_t> bytes) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME))
    throw PeError("LZMA preset unavailable");
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK)
    throw PeError("cannot start the LZMA encoder");
  // Sized so that a single lzma_code call can finish: 1000 bytes of input get 3024 bytes of room.
  std::vector<std::uint8_t> out(bytes.size() * 2 + 1024);
  stream.next_in = bytes.data();
  stream.avail_in = bytes.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
  const std::uint64_t size = out.size() - stream.avail_out;
  // Released before the result is tested, so the encoder's memory is freed on failure too.
  lzma_end(&stream);
  if (result != LZMA_STREAM_END)
    throw PeError("LZMA compression failed");
  return size;
}

Footprint measure(const PeImage& image, const std::filesystem::path& map) {
  Footprint f;
  const auto& bytes = image.fileBytes();
  f.fileSize = bytes.size();
  f.headers = image.sizeOfHeaders();
  f.relocationCount = image.relocations().size();
  const auto code = codeRangesFromMap(map, image);
  for (const auto& range : code)
    f.code += range.size;
  f.instructions = countInstructions(image, code);
  for (const auto& section : image.sections()) {
    // Leaves out the alignment at the end of a section: virtual size 0x1234 in 0x1400 raw bytes
    // counts 0x1234, and the other 0x1CC fall to padding. A virtual size of 0 means the raw size
    // is used.
    const std::uint64_t used = std::min(section.virtualSize ? section.virtualSize : section.rawSize, section.rawSize);
    if (section.name == ".reloc")
      f.relocations += used;
    else if (section.writable())
      f.writable += used;
    else if (section.executable()) {
      std::uint64_t codeHere = 0;
      for (const auto& range : code)
        if (range.rva >= section.virtualAddress && range.rva < section.virtualAddress + section.virtualSize)
          codeHere += range.size;
      // Code was already counted from the map, so only the constants merged into the section are
      // added: 0x3000 used bytes with 0x2000 of code leave 0x1000.
      f.readOnly += used - std::min(used, codeHere);
    } else
      f.readOnly += used;
  }
  f.padding = f.fileSize - (f.headers + f.code + f.readOnly + f.writable + f.relocations);
  f.lzmaSize = lzmaCompressedSize(bytes);
  return f;
}

} // namespace sim::pe
