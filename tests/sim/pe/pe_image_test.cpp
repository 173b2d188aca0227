#include "sim/pe/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/bytes/little_endian.h"

namespace sim::pe {
namespace {

using le::Bytes;

constexpr std::size_t kLfanewField = 0x3c;
// Right after the four-byte field at 0x3c, so the file has no DOS stub. The COFF header then
// starts at 0x44 and the optional header at 0x58.
constexpr std::size_t kPeSig = 0x40;
constexpr std::size_t kCoff = kPeSig + 4;
constexpr std::size_t kOpt = kCoff + 20;
constexpr const char* kOrigin = "fw.efi";

struct SectionSpec {
  std::string name;
  std::uint32_t va, vsize, rawOffset, rawSize, characteristics;
  Bytes data; // written at rawOffset; may be shorter than rawSize to fake a truncated file
};

// Writes a minimal PE32 / PE32+ file from a description the tests can bend before building.
struct PeBuilder {
  Machine machine = Machine::amd64;
  std::uint64_t imageBase = 0;
  std::uint32_t entry = 0, sizeOfImage = 0, sizeOfHeaders = 0x200;
  std::uint32_t sectionAlignment = 0, fileAlignment = 0x200;
  std::uint16_t fileCharacteristics = 0x0002, subsystem = 11, dllCharacteristics = 0x0140;
  std::uint32_t relocRva = 0, relocSize = 0;
  std::vector<SectionSpec> sections;

  bool plus() const { return machine == Machine::amd64; }
  // Fixed part plus 16 directories of 8 bytes: 240 bytes for PE32+, 224 for PE32. The section
  // table starts right after it, so it must agree with the directory count that build() writes.
  std::size_t optSize() const { return (plus() ? 112 : 96) + 16 * 8; }

  // Writes fields at fixed offsets into a zeroed buffer and checks nothing, so contradictory
  // descriptions reach the parser. The buffer must reach past the section table, through
  // sizeOfHeaders or through section data: three sections on amd64 need 0x58 + 240 + 3 * 40 =
  // 0x1c0 bytes.
  Bytes build() const {
    std::size_t size = sizeOfHeaders;
    for (const auto& s : sections)
      size = std::max(size, s.rawOffset + s.data.size());
    Bytes b(size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    le::write<std::uint32_t>(b, kLfanewField, kPeSig);
    std::memcpy(&b[kPeSig], "PE\0\0", 4);
    le::write<std::uint16_t>(b, kCoff, static_cast<std::uint16_t>(machine));
    le::write<std::uint16_t>(b, kCoff + 2, static_cast<std::uint16_t>(sections.size()));
    le::write<std::uint16_t>(b, kCoff + 16, static_cast<std::uint16_t>(optSize()));
    le::write<std::uint16_t>(b, kCoff + 18, fileCharacteristics);
    le::write<std::uint16_t>(b, kOpt, plus() ? 0x20b : 0x10b);
    le::write<std::uint32_t>(b, kOpt + 16, entry);
    // PE32 has an extra four-byte field at offset 24, so its 32-bit base sits at 28. Both forms
    // end at 32, which lets the writes below share their offsets.
    if (plus())
      le::write<std::uint64_t>(b, kOpt + 24, imageBase);
    else
      le::write<std::uint32_t>(b, kOpt + 28, static_cast<std::uint32_t>(imageBase));
    le::write<std::uint32_t>(b, kOpt + 32, sectionAlignment);
    le::write<std::uint32_t>(b, kOpt + 36, fileAlignment);
    le::write<std::uint32_t>(b, kOpt + 56, sizeOfImage);
    le::write<std::uint32_t>(b, kOpt + 60, sizeOfHeaders);
    le::write<std::uint16_t>(b, kOpt + 68, subsystem);
    le::write<std::uint16_t>(b, kOpt + 70, dllCharacteristics);
    // The directories start 16 bytes later in PE32+, whose four stack and heap sizes are 64 bits
    // wide. The directory count is the four bytes just before them, and entry 5 is the base
    // relocation directory.
    const std::size_t dirs = kOpt + (plus() ? 112 : 96);
    le::write<std::uint32_t>(b, dirs - 4, 16);
    le::write<std::uint32_t>(b, dirs + 5 * 8, relocRva);
    le::write<std::uint32_t>(b, dirs + 5 * 8 + 4, relocSize);
    std::size_t h = kOpt + optSize();
    for (const auto& s : sections) {
      // The name field has eight bytes; a longer name is cut, and a shorter one keeps the zeros of
      // the buffer as padding.
      std::memcpy(&b[h], s.name.data(), std::min<std::size_t>(s.name.size(), 8));
      le::write<std::uint32_t>(b, h + 8, s.vsize);
      le::write<std::uint32_t>(b, h + 12, s.va);
      le::write<std::uint32_t>(b, h + 16, s.rawSize);
      le::write<std::uint32_t>(b, h + 20, s.rawOffset);
      le::write<std::uint32_t>(b, h + 36, s.characteristics);
      std::copy(s.data.begin(), s.data.end(), b.begin() + s.rawOffset);
      h += 40;
    }
    return b;
  }
};

// Repeats only after 256 bytes because the step 7 is odd, so bytes copied from a slightly wrong
// offset show up. The seed sets sections apart: seed 1 gives 2, 9, 16 and seed 2 gives 3, 10, 17.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
  return b;
}

// Pointer slots the relocations fix up, relative to their section.
constexpr std::uint32_t kTextHighLow = 0x10, kTextDir64 = 0x18, kDataHighLow = 0x20;
// Below the raw size of 0x200, so the last 0x80 bytes of .data are in the file but must not reach
// the mapped image.
constexpr std::uint32_t kDataVsize = 0x180;

// Three sections: .text and .data holding absolute pointers, .reloc with two blocks (one padded
// with ABSOLUTE entries). `inPlace` lays the file out exactly as its memory image.
PeBuilder goodImage(Machine m, bool inPlace = false) {
  PeBuilder b;
  b.machine = m;
  b.imageBase = m == Machine::amd64 ? 0x140000000ull : 0x10000000ull;
  // With step 0x200 the sections land at 0x200, 0x400 and 0x600, right behind the headers and
  // equal to their raw offsets.
  const std::uint32_t step = inPlace ? 0x200 : 0x1000;
  const std::uint32_t text = step, data = 2 * step, reloc = 3 * step;
  b.sectionAlignment = step;
  b.sizeOfImage = 4 * step;
  b.entry = text + 0x40;

  Bytes textBytes = pattern(0x200, 1);
  // A stored pointer is the linked base plus an RVA. On amd64 this slot keeps just the low half:
  // 0x140000000 + 0x2000 is stored as 0x40002000.
  le::write<std::uint32_t>(textBytes, kTextHighLow, static_cast<std::uint32_t>(b.imageBase + data));
  le::write<std::uint64_t>(textBytes, kTextDir64, b.imageBase + text + 0x40);
  Bytes dataBytes = pattern(0x200, 2);
  le::write<std::uint32_t>(dataBytes, kDataHighLow, static_cast<std::uint32_t>(b.imageBase + text));

  Bytes relocBytes(0x200, 0);
  le::write<std::uint32_t>(relocBytes, 0, text);
  // The block size counts the 8-byte header and the two-byte entries: 8 + 4 * 2 = 16. Entries
  // three and four are left zero, which is type ABSOLUTE.
  le::write<std::uint32_t>(relocBytes, 4, 16);
  // The type is in the top four bits and the offset from the block's RVA in the low twelve, so
  // 0x3010 is HIGHLOW at 0x10 and 0xa018 is DIR64 at 0x18.
  le::write<std::uint16_t>(relocBytes, 8, 0x3000 | kTextHighLow);
  le::write<std::uint16_t>(relocBytes, 10, 0xa000 | kTextDir64);
  le::write<std::uint32_t>(relocBytes, 16, data);
  // One HIGHLOW entry and one zero entry: 8 + 2 * 2 = 12, which brings the directory to 28 bytes.
  // Tests that patch offsets 16, 20 and 24 edit this block.
  le::write<std::uint32_t>(relocBytes, 20, 12);
  le::write<std::uint16_t>(relocBytes, 24, 0x3000 | kDataHighLow);
  b.relocRva = reloc;
  b.relocSize = 28;

  b.sections = {
      {".text", text, 0x100, 0x200, 0x200, 0x60000020, textBytes},
      {".data", data, kDataVsize, 0x400, 0x200, 0xc0000040, dataBytes},
      {".reloc", reloc, 28, 0x600, 0x200, 0x42000040, relocBytes},
  };
  if (inPlace)
    for (auto& s : b.sections)
      s.rawOffset = s.va;
  return b;
}

// Returns the message of the PeError, or a text with none of the expected phrases, so that an
// input wrongly accepted fails the caller's comparison readably. Other exception types pass
// through.
std::string errorOf(const Bytes& bytes) {
  try {
    PeImage::parse(bytes, kOrigin);
  } catch (const PeError& e) {
    return e.what();
  }
  return "(parsed without error)";
}

class PerMachine : public ::testing::TestWithParam<Machine> {};
INSTANTIATE_TEST_SUITE_P(Both, PerMachine, ::testing::Values(Machine::i386, Machine::amd64));

TEST_P(PerMachine, ParsesHeaderFieldsSectionsAndRelocations) {
  const auto spec = goodImage(GetParam());
  const auto img = PeImage::parse(spec.build(), kOrigin);

  EXPECT_EQ(img.origin(), kOrigin);
  EXPECT_EQ(img.machine(), GetParam());
  EXPECT_EQ(img.isPe32Plus(), GetParam() == Machine::amd64);
  EXPECT_EQ(img.imageBase(), spec.imageBase);
  EXPECT_EQ(img.entryRva(), spec.entry);
  EXPECT_EQ(img.sizeOfImage(), spec.sizeOfImage);
  EXPECT_EQ(img.sizeOfHeaders(), spec.sizeOfHeaders);
  EXPECT_EQ(img.sectionAlignment(), spec.sectionAlignment);
  EXPECT_EQ(img.fileAlignment(), spec.fileAlignment);
  EXPECT_EQ(img.subsystem(), spec.subsystem);
  EXPECT_EQ(img.dllCharacteristics(), spec.dllCharacteristics);
  EXPECT_EQ(img.fileCharacteristics(), spec.fileCharacteristics);
  EXPECT_FALSE(img.relocationsStripped());

  ASSERT_EQ(img.sections().size(), spec.sections.size());
  for (std::size_t i = 0; i < spec.sections.size(); ++i) {
    const auto& got = img.sections()[i];
    const auto& want = spec.sections[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.virtualAddress, want.va);
    EXPECT_EQ(got.virtualSize, want.vsize);
    EXPECT_EQ(got.rawOffset, want.rawOffset);
    EXPECT_EQ(got.rawSize, want.rawSize);
  }
  EXPECT_TRUE(img.sections()[0].executable());
  EXPECT_FALSE(img.sections()[0].writable());
  EXPECT_TRUE(img.sections()[1].writable());
  EXPECT_TRUE(img.sections()[1].readable());

  // The ABSOLUTE padding entries of the first block are gone; order follows the directory.
  const std::uint32_t text = spec.sections[0].va, data = spec.sections[1].va;
  ASSERT_EQ(img.relocations().size(), 3u);
  EXPECT_EQ(img.relocations()[0].rva, text + kTextHighLow);
  EXPECT_EQ(img.relocations()[0].type, 3);
  EXPECT_EQ(img.relocations()[1].rva, text + kTextDir64);
  EXPECT_EQ(img.relocations()[1].type, 10);
  EXPECT_EQ(img.relocations()[2].rva, data + kDataHighLow);
  EXPECT_EQ(img.relocations()[2].type, 3);
}

TEST_P(PerMachine, MapsSectionsAndAppliesRelocationsAtEachBase) {
  const auto spec = goodImage(GetParam());
  const Bytes file = spec.build();
  const auto img = PeImage::parse(file, kOrigin);
  const std::uint64_t linked = spec.imageBase;
  // Same base, up, and down (a negative delta must wrap back correctly).
  for (const std::uint64_t base : {linked, linked + 0x3450000, linked - 0x800000}) {
    SCOPED_TRACE(base);
    const Bytes mem = img.mapAt(base);
    ASSERT_EQ(mem.size(), spec.sizeOfImage);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + spec.sizeOfHeaders, mem.begin()));
    // Moving down leaves a huge unsigned delta, and adding it wraps back to the right sum: on
    // i386, 0x10002000 moved down by 0x800000 becomes 0x0f802000.
    const std::uint64_t delta = base - linked;
    for (const auto& s : spec.sections) {
      const std::uint32_t copied = std::min(s.vsize, s.rawSize);
      // Compare everything that is not a relocated slot, then the slots on their own.
      Bytes expected(s.data.begin(), s.data.begin() + copied);
      Bytes got(mem.begin() + s.va, mem.begin() + s.va + copied);
      for (const auto& r : img.relocations())
        if (r.rva >= s.va && r.rva < s.va + copied) {
          // HIGHLOW covers 4 bytes and DIR64 covers 8; a width too small would leave relocated
          // bytes in the comparison.
          const std::size_t off = r.rva - s.va, width = r.type == 10 ? 8 : 4;
          std::fill_n(expected.begin() + off, width, 0);
          std::fill_n(got.begin() + off, width, 0);
        }
      EXPECT_EQ(got, expected) << s.name;
      // Raw bytes past the virtual size (the .data tail) and the gap to the next page stay zero.
      const std::uint32_t end = s.va + spec.sectionAlignment;
      EXPECT_TRUE(std::all_of(mem.begin() + s.va + copied, mem.begin() + end, [](std::uint8_t v) {
        return v == 0;
      })) << s.name;
    }
    const std::uint32_t text = spec.sections[0].va, data = spec.sections[1].va;
    EXPECT_EQ(le::read<std::uint32_t>(mem, text + kTextHighLow),
              static_cast<std::uint32_t>(linked + data + delta));
    EXPECT_EQ(le::read<std::uint64_t>(mem, text + kTextDir64), linked + text + 0x40 + delta);
    EXPECT_EQ(le::read<std::uint32_t>(mem, data + kDataHighLow),
              static_cast<std::uint32_t>(linked + text + delta));
  }
}

// A virtual size of zero stands for the raw size, so the 0x80 bytes that are otherwise cut off are
// expected too. Mapping at the linked base keeps the delta zero, so the pointer slot can be
// compared without blanking.
TEST(PeImageMap, ZeroVirtualSizeMapsTheWholeRawData) {
  auto spec = goodImage(Machine::amd64);
  spec.sections[1].vsize = 0;
  const Bytes mem = PeImage::parse(spec.build(), kOrigin).mapAt(spec.imageBase);
  const auto& data = spec.sections[1];
  EXPECT_TRUE(std::equal(data.data.begin(), data.data.end(), mem.begin() + data.va));
}

// Parsing must succeed for every case here; it is mapAt that has to refuse, with an error that
// names both the reason and the origin.
TEST(PeImageMap, RefusesBasesItCannotHonour) {
  struct Case {
    const char* name;
    Machine machine;
    bool dropRelocations;
    std::uint64_t base;
    const char* expected;
  };
  // The second base itself fits in 32 bits, but the end of the image does not: 0xfffff000 + 0x4000
  // = 0x100003000.
  const Case cases[] = {
      {"moved without relocations", Machine::amd64, true, 0x200000000ull, "no base relocations"},
      {"i386 crossing 4 GiB", Machine::i386, false, 0x100000000ull - 0x1000, "4 GiB"},
      {"i386 above 4 GiB", Machine::i386, false, 0x200000000ull, "4 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = goodImage(c.machine);
    if (c.dropRelocations)
      spec.relocSize = 0;
    const auto img = PeImage::parse(spec.build(), kOrigin);
    try {
      img.mapAt(c.base);
      ADD_FAILURE() << "mapAt succeeded";
    } catch (const PeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(kOrigin), std::string::npos) << e.what();
    }
    // Without relocations the linked base is still fine.
    if (c.dropRelocations) {
      EXPECT_EQ(img.mapAt(spec.imageBase).size(), spec.sizeOfImage);
    }
  }
}

// Starts each case from a valid image and applies its edit. Matching on the phrase matters: a file
// rejected for another reason would otherwise count as a pass.
TEST(PeImageParse, RejectsMalformedInput) {
  using SpecEdit = void (*)(PeBuilder&);
  using ByteEdit = void (*)(Bytes&);
  struct Case {
    const char* name;
    Machine machine;
    // Runs before build(), so dependent places such as the file length follow the change.
    SpecEdit editSpec;
    // Runs on the finished bytes, for cutting the file or for fields that build() fills in by
    // itself, such as the signature and the directory count.
    ByteEdit editBytes;
    const char* expected;
  };
  const Case cases[] = {
      {"no MZ", Machine::amd64, nullptr, [](Bytes& b) { b[1] = 'X'; }, "not an MZ file"},
      {"tiny file", Machine::amd64, nullptr, [](Bytes& b) { b.resize(1); }, "not an MZ file"},
      {"e_lfanew past end", Machine::amd64, nullptr,
       [](Bytes& b) { le::write<std::uint32_t>(b, kLfanewField, static_cast<std::uint32_t>(b.size())); },
       "e_lfanew"},
      {"no PE signature", Machine::amd64, nullptr, [](Bytes& b) { b[kPeSig + 1] = 'X'; },
       "missing PE signature"},
      {"arm64 machine", Machine::amd64, nullptr,
       [](Bytes& b) { le::write<std::uint16_t>(b, kCoff, 0xaa64); }, "unknown machine 0xaa64"},
      {"i386 with PE32+", Machine::amd64, nullptr,
       [](Bytes& b) { le::write<std::uint16_t>(b, kCoff, 0x014c); }, "does not match machine"},
      {"amd64 with PE32", Machine::i386, nullptr,
       [](Bytes& b) { le::write<std::uint16_t>(b, kCoff, 0x8664); }, "does not match machine"},
      {"cut in COFF header", Machine::amd64, nullptr, [](Bytes& b) { b.resize(kCoff + 10); },
       "truncated headers"},
      {"cut in optional header", Machine::i386, nullptr, [](Bytes& b) { b.resize(kOpt + 50); },
       "truncated headers"},
      {"optional header too small", Machine::amd64, nullptr,
       [](Bytes& b) { le::write<std::uint16_t>(b, kCoff + 16, 100); }, "truncated headers"},
      {"too many data directories", Machine::amd64, nullptr,
       [](Bytes& b) { le::write<std::uint32_t>(b, kOpt + 108, 17); }, "data directories"},
      {"section table past SizeOfHeaders", Machine::amd64,
       [](PeBuilder& b) { b.sizeOfHeaders = 0x100; }, nullptr, "section table"},
      {"SizeOfHeaders past file", Machine::amd64, nullptr,
       [](Bytes& b) { le::write<std::uint32_t>(b, kOpt + 60, static_cast<std::uint32_t>(b.size() + 1)); },
       "truncated headers: SizeOfHeaders"},
      {"SizeOfHeaders past SizeOfImage", Machine::amd64,
       [](PeBuilder& b) { b.sizeOfImage = 0x100; }, nullptr, "exceeds SizeOfImage"},
      {"section raw data past file", Machine::amd64,
       [](PeBuilder& b) { b.sections[0].rawSize = 0x1000; }, nullptr, "truncated section .text"},
      {"section past SizeOfImage", Machine::i386,
       [](PeBuilder& b) { b.sections[1].vsize = b.sizeOfImage; }, nullptr,
       "section .data at RVA 0x2000+0x4000 lies outside SizeOfImage"},
      {"entry point at SizeOfImage", Machine::amd64, [](PeBuilder& b) { b.entry = b.sizeOfImage; },
       nullptr, "entry point"},
      {"relocation directory past image", Machine::amd64,
       [](PeBuilder& b) { b.relocRva = b.sizeOfImage - 8; }, nullptr, "relocation directory"},
      {"block size below header", Machine::amd64,
       [](PeBuilder& b) { le::write<std::uint32_t>(b.sections[2].data, 4, 6); }, nullptr,
       "relocation block"},
      {"odd block size", Machine::amd64,
       [](PeBuilder& b) {
         // Ends exactly at the directory end, so only the oddness itself is wrong.
         le::write<std::uint32_t>(b.sections[2].data, 20, 11);
         b.relocSize = 27;
       },
       nullptr, "BlockSize 0xb"},
      {"block past directory", Machine::amd64,
       [](PeBuilder& b) { le::write<std::uint32_t>(b.sections[2].data, 20, 14); }, nullptr,
       "relocation block"},
      {"trailing bytes after blocks", Machine::i386, [](PeBuilder& b) { b.relocSize += 4; },
       nullptr, "relocation block"},
      {"HIGHADJ entry", Machine::amd64,
       [](PeBuilder& b) { le::write<std::uint16_t>(b.sections[2].data, 12, 0x4000); }, nullptr,
       "unsupported relocation type 4"},
      {"DIR64 target straddles end", Machine::amd64,
       [](PeBuilder& b) {
         // The block now starts at 0x3000. The entry below adds 0xffc, so its 8 bytes run from
         // 0x3ffc to 0x4004, four past the end of the image.
         le::write<std::uint32_t>(b.sections[2].data, 16, b.sizeOfImage - 0x1000);
         le::write<std::uint16_t>(b.sections[2].data, 24, 0xa000 | 0xffc);
       },
       nullptr, "DIR64 relocation at RVA 0x3ffc lies outside the image"},
      {"HIGHLOW target straddles end", Machine::i386,
       [](PeBuilder& b) {
         // Here 4 bytes from 0x3ffd end at 0x4001, one past the image.
         le::write<std::uint32_t>(b.sections[2].data, 16, b.sizeOfImage - 0x1000);
         le::write<std::uint16_t>(b.sections[2].data, 24, 0x3000 | 0xffd);
       },
       nullptr, "HIGHLOW relocation at RVA 0x3ffd lies outside the image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = goodImage(c.machine);
    if (c.editSpec)
      c.editSpec(spec);
    Bytes bytes = spec.build();
    if (c.editBytes)
      c.editBytes(bytes);
    const std::string msg = errorOf(bytes);
    EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    EXPECT_EQ(msg.rfind(kOrigin, 0), 0u) << msg;
  }
}

// Counterpart of the straddling cases: 0x3000 + 0xff8 + 8 is exactly 0x4000, which is still
// inside. The slot lies in .reloc past its 28 mapped bytes, so it starts as zero and holds the
// bare delta 0x10000 after mapping.
TEST(PeImageParse, AcceptsRelocationEndingExactlyAtImageEnd) {
  auto spec = goodImage(Machine::amd64);
  le::write<std::uint32_t>(spec.sections[2].data, 16, spec.sizeOfImage - 0x1000);
  le::write<std::uint16_t>(spec.sections[2].data, 24, 0xa000 | 0xff8);
  const auto img = PeImage::parse(spec.build(), kOrigin);
  ASSERT_EQ(img.relocations().size(), 3u);
  EXPECT_EQ(img.relocations()[2].rva, spec.sizeOfImage - 8);
  const Bytes mem = img.mapAt(spec.imageBase + 0x10000);
  EXPECT_EQ(le::read<std::uint64_t>(mem, spec.sizeOfImage - 8), 0x10000u);
}

// Sections laid over each other and over the headers: the image holds what copying the headers,
// then each section in table order, leaves; and every byte that fileOffset places in the file
// is that byte.
TEST(PeImageLayout, OverlappingSectionsLayOutAsCopiedInTurn) {
  struct Piece {
    std::uint32_t va, vsize, rawOffset, rawSize;
  };
  const std::vector<std::vector<Piece>> layouts = {
      // one inside another, one across the end of it, one over the headers
      {{0x1000, 0x300, 0x200, 0x200}, {0x1100, 0x80, 0x400, 0x80}, {0x1250, 0x1b0, 0x600, 0x200}, {0x100, 0x80, 0x800, 0x80}},
      // later sections lower and wider, covering earlier ones whole
      {{0x1300, 0x40, 0x200, 0x40}, {0x1200, 0x200, 0x400, 0x100}, {0x1000, 0x600, 0x600, 0x200}},
      // the same raw bytes at three places, and a zero-filled tail under a later section
      {{0x1000, 0x100, 0x200, 0x100}, {0x1080, 0x100, 0x200, 0x100}, {0x1800, 0x400, 0x200, 0x100}, {0x1900, 0x20, 0x400, 0x20}},
  };
  for (std::size_t n = 0; n < layouts.size(); ++n) {
    SCOPED_TRACE(n);
    PeBuilder b = goodImage(Machine::amd64);
    b.relocRva = b.relocSize = 0;
    b.entry = 0x1000;
    b.sizeOfImage = 0x2000;
    b.sections.clear();
    for (std::size_t i = 0; i < layouts[n].size(); ++i) {
      const Piece& p = layouts[n][i];
      b.sections.push_back({".s" + std::to_string(i), p.va, p.vsize, p.rawOffset, p.rawSize, 0x40000040,
                            pattern(p.rawSize, static_cast<std::uint8_t>(0x31 * (i + 1)))});
    }
    const Bytes file = b.build();
    const auto img = PeImage::parse(file, kOrigin);
    Bytes expected(b.sizeOfImage, 0);
    std::copy_n(file.begin(), b.sizeOfHeaders, expected.begin());
    for (const auto& p : layouts[n]) {
      const std::uint32_t copied = p.vsize ? std::min(p.vsize, p.rawSize) : p.rawSize;
      std::copy_n(file.begin() + p.rawOffset, copied, expected.begin() + p.va);
    }
    EXPECT_EQ(img.mapAt(b.imageBase), expected);
    for (std::uint32_t rva = 0; rva < b.sizeOfImage; ++rva) {
      const auto at = img.fileOffset(rva, 1);
      ASSERT_EQ(at ? file[*at] : 0, expected[rva]) << "RVA 0x" << std::hex << rva;
    }
  }
}

// Parsing has to accept these layouts too, since the answer is read from the parsed image. One
// byte is enough to tip it: a virtual size of 0x201 reaches past the 0x200 raw bytes.
TEST(PeImageLayout, FileIsMemoryImage) {
  struct Case {
    const char* name;
    bool inPlace;
    void (*edit)(PeBuilder&);
    bool expected;
  };
  const Case cases[] = {
      {"raw offsets equal RVAs", true, nullptr, true},
      {"file aligned apart from memory", false, nullptr, false},
      {"virtual size beyond raw data", true, [](PeBuilder& b) { b.sections[1].vsize = 0x201; },
       false},
      {"one raw offset differs", true,
       [](PeBuilder& b) {
         // goodImage has already fixed the raw offset at 0x400, so moving the RVA separates the
         // two. The smaller size keeps the section's end at 0x600, where .reloc begins.
         b.sections[1].va = 0x500;
         b.sections[1].vsize = 0x100;
       },
       false},
      {"headers run into first section", true, [](PeBuilder& b) { b.sizeOfHeaders = 0x300; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = goodImage(Machine::amd64, c.inPlace);
    if (c.edit)
      c.edit(spec);
    EXPECT_EQ(PeImage::parse(spec.build(), kOrigin).fileIsMemoryImage(), c.expected);
  }
}

// The directory is made before a test and removed after it with whatever write() put there, so a
// test need not clean up, even after a failed assertion.
class PeImageLoad : public ::testing::Test {
protected:
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "pe_image_load";
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stream is a temporary destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned, so the caller can read it at once.
  std::filesystem::path write(const char* name, const Bytes& bytes) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
};

TEST_F(PeImageLoad, ReadsFileAndNamesItInErrors) {
  const auto good = write("good.efi", goodImage(Machine::i386).build());
  const auto img = PeImage::load(good);
  EXPECT_EQ(img.origin(), good.string());
  EXPECT_EQ(img.fileBytes(), goodImage(Machine::i386).build());

  // Here the origin is the path, not kOrigin. missing.efi is never written, and dir itself serves
  // as a path that exists but is no regular file.
  const std::pair<std::filesystem::path, const char*> bad[] = {
      {dir / "missing.efi", "cannot open"},
      {write("empty.efi", {}), "empty"},
      {dir, "not a regular file"},
      {write("text.efi", {'h', 'i', '\n'}), "not an MZ file"},
  };
  for (const auto& [path, expected] : bad) {
    SCOPED_TRACE(path.string());
    try {
      PeImage::load(path);
      ADD_FAILURE() << "load succeeded";
    } catch (const PeError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(expected), std::string::npos) << msg;
      EXPECT_EQ(msg.rfind(path.string(), 0), 0u) << msg;
    }
  }
}

} // namespace
} // namespace sim::pe
