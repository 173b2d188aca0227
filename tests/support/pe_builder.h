// Small PE files with known layouts, so the PE library and fwpack tests can state expected offsets
// and values worked out by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "sim/bytes/little_endian.h"

namespace testing_support {

using sim::le::Bytes;
namespace le = sim::le;

// Layout (e_lfanew 0x40, so the optional header starts at 0x58 and the section table at 0x138
// for PE32, 0x148 for PE32+):
//   in place:  alignment 0x20 both ways; .text VA = raw 0x200 (0x40 bytes), .reloc VA = raw 0x240
//              (0x20 bytes), SizeOfImage 0x260, SizeOfHeaders 0x200
//   otherwise: section alignment 0x1000, file alignment 0x200; .text VA 0x1000 raw 0x200
//              (0x200 bytes, `textVirtualSize` in memory), .reloc VA 0x2000 raw 0x400,
//              SizeOfImage 0x3000
// .text holds the byte pattern i * 7 + 1; entry point and BaseOfCode are the start of .text.
struct TestPe {
  static constexpr std::size_t kOpt = 0x58;
  bool plus = false; // PE32+ (x64) instead of PE32 (IA-32)
  bool inPlace = true;
  std::uint64_t imageBase = 0xFFF0'0000;
  std::uint32_t textVirtualSize = 0x200;                           // not in place only
  std::vector<std::pair<std::uint32_t, std::uint8_t>> relocations; // RVA, type; one 4 KiB page

  std::uint32_t textRva() const { return inPlace ? 0x200 : 0x1000; }
  std::uint32_t textFileOffset() const { return 0x200; }

  Bytes build() const {
    const std::size_t optSize = plus ? 240 : 224;
    const std::uint32_t textVa = textRva(), textRaw = 0x200;
    const std::uint32_t textRawSize = inPlace ? 0x40 : 0x200;
    const std::uint32_t textVsize = inPlace ? 0x40 : textVirtualSize;
    const std::uint32_t relocVa = inPlace ? 0x240 : 0x2000, relocRaw = inPlace ? 0x240 : 0x400;
    const std::uint32_t relocRawSize = inPlace ? 0x20 : 0x200;
    Bytes b(relocRaw + relocRawSize, 0);
    b[0] = 'M';
    b[1] = 'Z';
    le::write<std::uint32_t>(b, 0x3C, 0x40);
    std::memcpy(&b[0x40], "PE\0\0", 4);
    le::write<std::uint16_t>(b, 0x44, plus ? 0x8664 : 0x014C);
    le::write<std::uint16_t>(b, 0x46, 2);
    le::write<std::uint16_t>(b, 0x54, static_cast<std::uint16_t>(optSize));
    le::write<std::uint16_t>(b, 0x56, 0x0002 | (plus ? 0x0020 : 0x0100));
    le::write<std::uint16_t>(b, kOpt, plus ? 0x20B : 0x10B);
    le::write<std::uint32_t>(b, kOpt + 16, textVa);
    le::write<std::uint32_t>(b, kOpt + 20, textVa);
    if (plus)
      le::write<std::uint64_t>(b, kOpt + 24, imageBase);
    else
      le::write<std::uint32_t>(b, kOpt + 28, static_cast<std::uint32_t>(imageBase));
    le::write<std::uint32_t>(b, kOpt + 32, inPlace ? 0x20 : 0x1000);
    le::write<std::uint32_t>(b, kOpt + 36, inPlace ? 0x20 : 0x200);
    le::write<std::uint32_t>(b, kOpt + 56, inPlace ? 0x260 : 0x3000);
    le::write<std::uint32_t>(b, kOpt + 60, 0x200);
    le::write<std::uint16_t>(b, kOpt + 68, 11);
    const std::size_t dirs = kOpt + (plus ? 112 : 96);
    le::write<std::uint32_t>(b, dirs - 4, 16);

    auto section = [&](std::size_t h, const char* name, std::uint32_t vsize, std::uint32_t va,
                       std::uint32_t rawSize, std::uint32_t raw, std::uint32_t flags) {
      std::memcpy(&b[h], name, std::strlen(name));
      le::write<std::uint32_t>(b, h + 8, vsize);
      le::write<std::uint32_t>(b, h + 12, va);
      le::write<std::uint32_t>(b, h + 16, rawSize);
      le::write<std::uint32_t>(b, h + 20, raw);
      le::write<std::uint32_t>(b, h + 36, flags);
    };
    const std::size_t table = kOpt + optSize;
    section(table, ".text", textVsize, textVa, textRawSize, textRaw, 0x60000020);
    section(table + 40, ".reloc", 0x20, relocVa, relocRawSize, relocRaw, 0x42000040);
    for (std::uint32_t i = 0; i < textRawSize; ++i)
      b[textRaw + i] = static_cast<std::uint8_t>(i * 7 + 1);

    if (!relocations.empty()) {
      const std::uint32_t blockSize =
          8 + 2 * static_cast<std::uint32_t>(relocations.size() + relocations.size() % 2);
      le::write<std::uint32_t>(b, relocRaw, relocations.front().first & ~0xFFFu);
      le::write<std::uint32_t>(b, relocRaw + 4, blockSize);
      for (std::size_t i = 0; i < relocations.size(); ++i)
        le::write<std::uint16_t>(b, relocRaw + 8 + 2 * i,
                           static_cast<std::uint16_t>(relocations[i].second << 12 |
                                                      (relocations[i].first & 0xFFF)));
      le::write<std::uint32_t>(b, dirs + 5 * 8, relocVa);
      le::write<std::uint32_t>(b, dirs + 5 * 8 + 4, blockSize);
    }
    return b;
  }
};

inline constexpr std::uint8_t kHighLow = 3, kDir64 = 10;

} // namespace testing_support
