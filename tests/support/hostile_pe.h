// PE32+ files made to cost a reader work or memory out of proportion to their size, for the tests
// that hold the PE library and the tools to a bounded cost per byte of input.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/bytes/little_endian.h"
#include "sim/pe/pe_format.h"
#include "support/pe_builder.h"

namespace testing_support {

// An x64 driver whose relocation directory is cut into `pieces` blocks, each the raw data of a
// section of its own, and every such section maps the same few bytes of the file: the blocks lie
// end to end in memory, one section after the other, after the headers and a .text section of
// one page (`xor eax, eax; ret`). With no entries a piece is an empty 8-byte block; with entries, a block of that many
// HIGHLOW fix-ups into .text.
//
// 32768 empty pieces make a 1.3 MB file whose directory, read section by section for each byte,
// costs a billion lookups; with entries, the directory holds more bytes than the file.
struct SharedRelocationPieces {
  std::uint32_t pieces = 32768;
  std::uint32_t entriesPerPiece = 0;
  bool discardable = false; // the pieces' sections flagged discardable, as .reloc is

  static constexpr std::uint64_t kImageBase = 0x1'8000'0000ull;
  static constexpr std::size_t kPeAt = 0x40, kOptSize = 112 + 16 * 8;
  static constexpr std::size_t kTable = kPeAt + 4 + sim::pe::layout::kCoffHeaderSize + kOptSize;

  std::uint32_t pieceSize() const { return 8 + 2 * entriesPerPiece; }
  std::uint32_t directorySize() const { return pieces * pieceSize(); }
  std::uint32_t sizeOfHeaders() const {
    return static_cast<std::uint32_t>(
        sim::le::alignUp(kTable + std::size_t{pieces + 1} * sim::pe::layout::kSectionHeaderSize, 0x200));
  }
  std::uint32_t text() const { return static_cast<std::uint32_t>(sim::le::alignUp(sizeOfHeaders(), 0x1000)); }
  std::uint32_t directory() const { return text() + 0x1000; }

  sim::le::Bytes build() const {
    namespace le = sim::le;
    using namespace sim::pe::layout;
    constexpr std::size_t kOpt = kPeAt + 4 + kCoffHeaderSize;
    const std::uint32_t sections = pieces + 1, headers = sizeOfHeaders(), kText = text(),
                        kDirectory = directory();
    const std::uint32_t textRaw = headers, pieceRaw = headers + 0x200;
    const auto pieceRawSize = static_cast<std::uint32_t>(le::alignUp(pieceSize(), 0x200));
    const auto sizeOfImage = static_cast<std::uint32_t>(le::alignUp(kDirectory + std::uint64_t{directorySize()}, 0x1000));

    le::Bytes b(pieceRaw + pieceRawSize, 0);
    b[0] = 'M';
    b[1] = 'Z';
    le::write<std::uint32_t>(b, kLfanewOffset, kPeAt);
    le::write<std::uint32_t>(b, kPeAt, kPeSignature);
    const std::size_t coffAt = kPeAt + 4;
    le::write<std::uint16_t>(b, coffAt + coff::kMachine, 0x8664);
    le::write<std::uint16_t>(b, coffAt + coff::kNumberOfSections, static_cast<std::uint16_t>(sections));
    le::write<std::uint16_t>(b, coffAt + coff::kSizeOfOptionalHeader, kOptSize);
    le::write<std::uint16_t>(b, coffAt + coff::kCharacteristics, 0x0022);
    le::write<std::uint16_t>(b, kOpt + optional::kMagic, kMagicPe32Plus);
    le::write<std::uint32_t>(b, kOpt + optional::kEntryPoint, kText);
    le::write<std::uint32_t>(b, kOpt + optional::kBaseOfCode, kText);
    le::write<std::uint64_t>(b, kOpt + optional::kImageBasePe32Plus, kImageBase);
    le::write<std::uint32_t>(b, kOpt + optional::kSectionAlignment, 0x1000);
    le::write<std::uint32_t>(b, kOpt + optional::kFileAlignment, 0x200);
    le::write<std::uint32_t>(b, kOpt + optional::kSizeOfImage, sizeOfImage);
    le::write<std::uint32_t>(b, kOpt + optional::kSizeOfHeaders, headers);
    le::write<std::uint16_t>(b, kOpt + optional::kSubsystem, 11);
    const std::size_t dirs = kOpt + optional::kFixedPe32Plus;
    le::write<std::uint32_t>(b, dirs - 4, 16);
    le::write<std::uint32_t>(b, dirs + kRelocationDirectory * 8, kDirectory);
    le::write<std::uint32_t>(b, dirs + kRelocationDirectory * 8 + 4, directorySize());

    auto section = [&](std::uint32_t index, const char* name, std::uint32_t va, std::uint32_t size,
                       std::uint32_t raw, std::uint32_t rawSize, std::uint32_t flags) {
      const std::size_t h = kTable + std::size_t{index} * kSectionHeaderSize;
      std::memcpy(&b[h + section::kName], name, std::strlen(name));
      le::write<std::uint32_t>(b, h + section::kVirtualSize, size);
      le::write<std::uint32_t>(b, h + section::kVirtualAddress, va);
      le::write<std::uint32_t>(b, h + section::kRawSize, rawSize);
      le::write<std::uint32_t>(b, h + section::kRawOffset, raw);
      le::write<std::uint32_t>(b, h + section::kCharacteristics, flags);
    };
    section(0, ".text", kText, 0x10, textRaw, 0x200, 0x60000020);
    const std::uint8_t code[] = {0x31, 0xC0, 0xC3}; // xor eax, eax; ret
    std::memcpy(&b[textRaw], code, sizeof code);
    for (std::uint32_t i = 0; i < pieces; ++i)
      section(i + 1, ".reloc", kDirectory + i * pieceSize(), pieceSize(), pieceRaw, pieceSize(),
              discardable ? 0x42000040u : 0x40000040u);
    // The one piece all of them map: a block for the page of .text, its fix-ups 8 bytes apart.
    le::write<std::uint32_t>(b, pieceRaw, kText);
    le::write<std::uint32_t>(b, pieceRaw + 4, pieceSize());
    for (std::uint32_t e = 0; e < entriesPerPiece; ++e)
      le::write<std::uint16_t>(b, pieceRaw + 8 + 2 * e, static_cast<std::uint16_t>(0x3000 | ((e * 8) & 0xFF8)));
    return b;
  }
};

// A small valid image of either kind (the file-aligned layout of TestPe, with one relocation in
// .text), for SizeClaims to bend.
inline sim::le::Bytes imageForSizeClaims(bool plus) {
  TestPe pe;
  pe.plus = plus;
  pe.inPlace = false;
  pe.relocations = {{0x1010, plus ? kDir64 : kHighLow}};
  return pe.build();
}

// Each size field of the headers made to claim close to 4 GiB, and what a reader must say of it.
struct SizeClaim {
  const char* field;
  void (*edit)(sim::le::Bytes& image, bool plus);
  const char* refusal;
};

namespace size_claims {
using namespace sim::pe::layout;
inline constexpr std::uint32_t kHuge = 0xFFFF'F000;
inline std::size_t optionalHeader() { return TestPe::kOpt; }
inline std::size_t directories(bool plus) { return TestPe::kOpt + (plus ? optional::kFixedPe32Plus : optional::kFixedPe32); }
inline std::size_t text(bool plus) { return TestPe::kOpt + (plus ? 240 : 224); } // .text's section header
inline constexpr std::size_t kRelocationBlock = 0x400;                           // .reloc's raw data
} // namespace size_claims

inline constexpr SizeClaim kSizeClaims[] = {
    {"SizeOfImage",
     [](sim::le::Bytes& b, bool) {
       sim::le::write<std::uint32_t>(b, size_claims::optionalHeader() + size_claims::optional::kSizeOfImage, size_claims::kHuge);
     },
     "SizeOfImage 0xfffff000 runs past the headers and sections"},
    {"SizeOfHeaders",
     [](sim::le::Bytes& b, bool) {
       sim::le::write<std::uint32_t>(b, size_claims::optionalHeader() + size_claims::optional::kSizeOfHeaders, size_claims::kHuge);
     },
     "SizeOfHeaders 0xfffff000 exceeds the file size"},
    {"section raw size",
     [](sim::le::Bytes& b, bool plus) {
       sim::le::write<std::uint32_t>(b, size_claims::text(plus) + size_claims::section::kRawSize, size_claims::kHuge);
     },
     "truncated section .text: raw data 0x200+0xfffff000"},
    {"section raw offset",
     [](sim::le::Bytes& b, bool plus) {
       sim::le::write<std::uint32_t>(b, size_claims::text(plus) + size_claims::section::kRawOffset, size_claims::kHuge);
     },
     "truncated section .text: raw data 0xfffff000+0x200"},
    {"section virtual size",
     [](sim::le::Bytes& b, bool plus) {
       sim::le::write<std::uint32_t>(b, size_claims::text(plus) + size_claims::section::kVirtualSize, size_claims::kHuge);
     },
     "section .text at RVA 0x1000+0xfffff000 lies outside SizeOfImage"},
    {"section virtual address",
     [](sim::le::Bytes& b, bool plus) {
       sim::le::write<std::uint32_t>(b, size_claims::text(plus) + size_claims::section::kVirtualAddress, size_claims::kHuge);
     },
     "section .text at RVA 0xfffff000+0x200 lies outside SizeOfImage"},
    {"relocation directory size",
     [](sim::le::Bytes& b, bool plus) {
       sim::le::write<std::uint32_t>(b, size_claims::directories(plus) + size_claims::kRelocationDirectory * 8 + 4, size_claims::kHuge);
     },
     "relocation directory 0x2000+0xfffff000 lies outside SizeOfImage"},
    {"relocation block size",
     [](sim::le::Bytes& b, bool) { sim::le::write<std::uint32_t>(b, size_claims::kRelocationBlock + 4, size_claims::kHuge); },
     "BlockSize 0xfffff000"},
    {"number of data directories",
     [](sim::le::Bytes& b, bool plus) { sim::le::write<std::uint32_t>(b, size_claims::directories(plus) - 4, size_claims::kHuge); },
     "4294963200 data directories do not fit"},
    {"number of sections",
     [](sim::le::Bytes& b, bool) {
       sim::le::write<std::uint16_t>(b, size_claims::optionalHeader() - size_claims::kCoffHeaderSize + size_claims::coff::kNumberOfSections, 0xFFFF);
     },
     "truncated headers: section table"},
    {"optional header size",
     [](sim::le::Bytes& b, bool) {
       sim::le::write<std::uint16_t>(b, size_claims::optionalHeader() - size_claims::kCoffHeaderSize + size_claims::coff::kSizeOfOptionalHeader, 0xFFFF);
     },
     "truncated headers: optional header"},
    {"e_lfanew",
     [](sim::le::Bytes& b, bool) { sim::le::write<std::uint32_t>(b, size_claims::kLfanewOffset, size_claims::kHuge); },
     "e_lfanew 0xfffff000 points outside the file"},
};

} // namespace testing_support
