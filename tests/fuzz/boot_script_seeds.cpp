// The boot-script fuzzer's seeds, written through the codec so that they follow the format as it
// stands: tables as the recorder leaves them, the near misses of the decoder's checks, and entries
// of the other PI opcodes for the listing.
//   boot_script_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/s3/boot_script.h"

namespace {

namespace script = sim::script;
using Bytes = script::Bytes;

void write(const std::filesystem::path& folder, const char* name, const Bytes& bytes) {
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + (folder / name).string());
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: boot_script_seeds <folder>\n");
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // The default board's table after a boot-time and a runtime entry, and the example board's
    // after three boot-time entries of a register that read all ones.
    const Bytes defaultBoard = script::table(
        {script::memWrite(0x80F2'A480, 0x4C03'18C6), script::memWrite(0x80F2'A480, 0x4C03'18C6)});
    write(folder, "empty_table.bin", script::table({}));
    write(folder, "default_board.bin", defaultBoard);
    write(folder, "example_board.bin",
          script::table({script::memWrite(0x80F2'A480, 0xFFF3'18C6),
                         script::memWrite(0x80F2'A480, 0xFFF3'18C6),
                         script::memWrite(0x80F2'A480, 0xFFF3'18C6)}));
    // Bytes past the total length, which the decoder leaves alone.
    Bytes trailing = defaultBoard;
    trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    write(folder, "trailing_bytes.bin", trailing);
    // A total length that ends inside the terminator's frame.
    Bytes short_ = script::table({script::memWrite(0x80F2'A480, 0xFFF3'18C6)});
    script::setTotalLength(short_, script::totalLength(short_) - 1);
    write(folder, "frame_past_total_length.bin", short_);
    // A stall of 500 us and an I/O write of two bytes to port 0x80, as the PI opcodes lay them out.
    write(folder, "pi_opcodes.bin",
          script::table({script::frame(0x0007, Bytes{0xF4, 0x01, 0, 0, 0, 0, 0, 0}),
                         script::frame(0x0000, Bytes{0, 0, 0, 0, 2, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0,
                                                     0, 0x12, 0x34})}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "boot_script_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
