// Firmware volumes: the header as the PI format lays it out, where each file lands, the volume
// top file, and the checks of the reader.
#include "tools/fwpack/fv.h"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "refusal.h"
#include "support/module_files.h"
#include "support/pe_builder.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "tools/fwpack/package.h"

namespace fwpack::fv {
namespace {

using fwpack_test::refusal;
using testing_support::TestPe;

// Builds firmware volumes in memory from small synthetic modules, then checks raw bytes at fixed
// offsets and what parse, baseAddress and describe make of them. The helpers package a PEI module
// for one exact address, and DXE or FREEFORM files that may go anywhere, so build has to place
// both kinds. Two tables cover refusals: one hands build inputs or options it must reject, the
// other damages a good volume before parse reads it. The two addresses here belong together:
// 0xFFFC0068 is offset 0x68 in a volume at 0xFFFC0000, so moving one means moving the other.
constexpr std::uint64_t kBase = 0xFFFC'0000, kPeiFile = 0xFFFC'0068;
const ModuleInfo kPei{sim::Guid::parse(testing_support::kPeiFileGuid), "BoardHookPei"};
const ModuleInfo kDxe{sim::Guid::parse(testing_support::kDxeFileGuid), "BoardHookDxe"};
// 8C8CE578-8A3D-4F1C-9935-896185C32DD3 and 1BA0062E-C779-4582-8566-336AE8F78F09 as stored.
const Bytes kFfs2Bytes = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                          0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
// The first three groups of a GUID are stored little-endian, so 1BA0062E becomes 2E 06 A0 1B; the
// last eight bytes keep their written order.
const Bytes kVtfBytes = {0x2E, 0x06, 0xA0, 0x1B, 0x79, 0xC7, 0x82, 0x45,
                         0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09};

// The address is that of the FFS file's first byte, not of the image inside it. It must equal the
// volume's base plus the offset where the file is expected, or build refuses the file.
Bytes peiFfs(ImageForm form = ImageForm::pe32, std::uint64_t address = kPeiFile,
             const ModuleInfo& info = kPei) {
  TestPe pe;
  pe.relocations = {{0x204, testing_support::kHighLow}};
  return packPei(pe.build(), "pei.efi", address, form, info).ffs;
}

// With inPlace off the file is tied to no address, so build may put it at the next 8-aligned
// offset.
Bytes dxeFfs(Compression compression = Compression::none) {
  TestPe pe;
  pe.plus = true;
  pe.inPlace = false;
  return packDxe(pe.build(), "dxe.efi", kDxe, compression);
}

// A FREEFORM file with one RAW section, no fixed place, and the given data alignment.
Bytes freeform(const char* name, std::uint8_t alignmentCode, std::size_t dataSize) {
  // The file takes 24 bytes of header, 4 of section header and then dataSize bytes. Alignment code
  // 5 asks for 4096 bytes.
  return ffs::build({sim::Guid::parse(name),
                     0x02,
                     true,
                     alignmentCode,
                     {{ffs::section_type::raw, Bytes(dataSize, 0x5A)}},
                     {}});
}

// Does no bounds check: at + n must not exceed the size of b.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
               b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Adds little-endian 16-bit words modulo 0x10000. n must be even, since an odd n would take in the
// byte after the range. Over a whole header, checksum included, the result must be 0.
std::uint16_t wordSum(const Bytes& b, std::size_t n) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < n; i += 2)
    sum = static_cast<std::uint16_t>(sum + le::read<std::uint16_t>(b, i));
  return sum;
}

// After an edit of the header: the checksum that makes its words sum to zero again.
void refreshChecksum(Bytes& fv) {
  // The old checksum has to be cleared first, or it would count in the sum that the new one
  // balances.
  le::write<std::uint16_t>(fv, 50, 0);
  // If the other words sum to 0x1234, the field becomes 0xEDCC and the total wraps to 0. The range
  // 0x48 holds for a header with a single block map entry and its terminator.
  le::write<std::uint16_t>(fv, 50, static_cast<std::uint16_t>(-wordSum(fv, 0x48)));
}

TEST(FvHeader, FollowsThePiLayout) {
  // Only the base is given, so the volume takes the whole range up to 4 GiB: 0x100000000 -
  // 0xFFFC0000 = 0x40000 bytes.
  const Bytes fv = build({{peiFfs(), "pei.ffs"}, {dxeFfs(), "dxe.ffs"}}, {kBase}).bytes;
  ASSERT_EQ(fv.size(), 0x40000u) << "up to 4 GiB";
  EXPECT_EQ(slice(fv, 0, 16), Bytes(16, 0)) << "ZeroVector";
  EXPECT_EQ(slice(fv, 16, 16), kFfs2Bytes);
  EXPECT_EQ(le::read<std::uint64_t>(fv, 32), 0x40000u) << "FvLength";
  EXPECT_EQ(slice(fv, 40, 4), (Bytes{'_', 'F', 'V', 'H'}));
  const auto attributes = le::read<std::uint32_t>(fv, 44);
  EXPECT_TRUE(attributes & 0x800) << "erase polarity 1";
  EXPECT_TRUE(attributes & 0x400) << "memory mapped";
  // Bits 16 to 20 hold the alignment as a power of two: 7 means 2^7 = 128.
  EXPECT_EQ((attributes >> 16) & 0x1F, 7u) << "aligned for the PEIM's 128-byte data alignment";
  EXPECT_EQ(le::read<std::uint16_t>(fv, 48), 0x48) << "HeaderLength";
  EXPECT_EQ(wordSum(fv, 0x48), 0) << "Checksum";
  EXPECT_EQ(le::read<std::uint16_t>(fv, 52), 0) << "no extended header";
  EXPECT_EQ(fv[55], 2) << "Revision";
  // 64 blocks of 0x1000 bytes make 0x40000, which must agree with FvLength above.
  EXPECT_EQ(le::read<std::uint32_t>(fv, 56), 64u) << "NumBlocks";
  EXPECT_EQ(le::read<std::uint32_t>(fv, 60), 0x1000u) << "block Length";
  // The all-zero entry ends the block map at byte 72, which is the 0x48 of HeaderLength.
  EXPECT_EQ(le::read<std::uint64_t>(fv, 64), 0u) << "block map terminator";
}

// The header ends at 0x48; the PEIM was packaged for 0xFFFC0068, so a 0x20-byte pad file fills
// the gap. The DXE file follows 8-aligned, and a pad file runs up to the 40-byte volume top file
// at 0x3FFD8, whose last 16 bytes are the reset vector at 0xFFFFFFF0.
class FvLayout : public ::testing::TestWithParam<std::pair<ImageForm, Compression>> {};

TEST_P(FvLayout, PutsThePeimWhereItWasRebasedForAndTheTopFileAtFourGiB) {
  const auto [form, compression] = GetParam();
  const Bytes pei = peiFfs(form), dxe = dxeFfs(compression);
  const auto volume = build({{pei, "pei.ffs"}, {dxe, "dxe.ffs"}}, {kBase});
  const Bytes& fv = volume.bytes;
  // Worked out from the real size because the PE32 and TE forms differ in length. A PEIM ending at
  // 0x40D, for instance, would put the next file at 0x410.
  const std::size_t dxeAt = alignUp(0x68 + pei.size(), 8);
  const std::size_t padAt = alignUp(dxeAt + dxe.size(), 8);

  EXPECT_EQ(slice(fv, 0x68, pei.size()), pei) << "the PEIM at 0xFFFC0068, unchanged";
  EXPECT_EQ(slice(fv, dxeAt, dxe.size()), dxe);
  // The count stops at the last input file's final byte, before rounding up to 8, and leaves out
  // the closing pad file and the volume top file.
  EXPECT_EQ(volume.used, dxeAt + dxe.size());
  // 0x40000 less the 40 bytes of the top file gives 0x3FFD8; the file's name is its first 16
  // bytes.
  EXPECT_EQ(slice(fv, 0x3FFD8, 16), kVtfBytes);
  // Byte 18 of an FFS file header is the file type.
  EXPECT_EQ(fv[0x3FFD8 + 18], ffs::file_type::raw);
  // The jump at 0xFFFFFFF2 ends at 0xFFFFFFF4 and goes back 3 bytes, to the hlt at 0xFFFFFFF1, so
  // a processor that wakes up halts again.
  EXPECT_EQ(slice(fv, 0x3FFF0, 4), (Bytes{0xFA, 0xF4, 0xEB, 0xFD})) << "cli; hlt; jmp $-1";

  const auto parsed = parse(fv, "t.fv");
  // The two inputs, a pad file on each side of them, and the volume top file.
  ASSERT_EQ(parsed.files.size(), 5u);
  const std::pair<std::size_t, std::uint8_t> expected[] = {{0x48, ffs::file_type::pad},
                                                           {0x68, ffs::file_type::peim},
                                                           {dxeAt, ffs::file_type::driver},
                                                           {padAt, ffs::file_type::pad},
                                                           {0x3FFD8, ffs::file_type::raw}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(parsed.files[i].offset, expected[i].first) << i;
    EXPECT_EQ(parsed.files[i].file.type, expected[i].second) << i;
  }
  EXPECT_EQ(parsed.files[3].file.size, 0x3FFD8 - padAt);
  // freeSpace is the offset where erased space begins, so a value equal to the volume's size means
  // there is none.
  EXPECT_EQ(parsed.freeSpace, 0x40000u) << "nothing left erased outside a file";
  // With no base passed in, the address has to be worked out from the volume's own contents.
  EXPECT_EQ(baseAddress(parsed, std::nullopt, "t.fv"), kBase);
  EXPECT_EQ(ffs::inPlaceAddress(parsed.files[1].file, "t"), kPeiFile);
  const std::string listing = describe(parsed, std::nullopt, "t.fv");
  EXPECT_NE(listing.find("at 0xFFFC0000-0xFFFFFFFF"), std::string::npos) << listing;
  EXPECT_NE(listing.find("file at 0x000068 (0xFFFC0068)"), std::string::npos) << listing;
}

INSTANTIATE_TEST_SUITE_P(Forms, FvLayout,
                         ::testing::Values(std::pair{ImageForm::pe32, Compression::none},
                                           std::pair{ImageForm::te, Compression::lzma}),
                         [](const auto& info) {
                           // The name depends on the form alone, which works while each form
                           // occurs once. A second pair with the same form would need a longer
                           // name, because GoogleTest rejects duplicates.
                           return std::string(info.param.first == ImageForm::pe32 ? "Pe32PlainDxe"
                                                                                  : "TeLzmaDxe");
                         });

// A file without a fixed place and a 4096-byte data alignment: its data must start at
// 0xFF001000, so the file at offset 0xFE8, after a pad file from 0x48.
TEST(FvLayout, AFreeFileGoesToTheFirstPlaceThatHonoursItsDataAlignment) {
  // The 24-byte header comes before the aligned data: 0xFE8 + 0x18 = 0x1000. The file is 24 + 4 +
  // 0x40 = 0x5C bytes long.
  const Bytes file = freeform("00000001-0000-0000-0000-000000000000", 5, 0x40);
  const auto volume = build({{file, "f.ffs"}}, {0xFF00'0000, 0x2000});
  const auto parsed = parse(volume.bytes, "t.fv");
  ASSERT_EQ(parsed.files.size(), 2u);
  EXPECT_EQ(parsed.files[0].file.type, ffs::file_type::pad);
  EXPECT_EQ(parsed.files[1].offset, 0xFE8u);
  EXPECT_EQ(parsed.alignment(), 4096u);
  // Below 4 GiB there is no volume top file; the rest is erased free space.
  EXPECT_EQ(parsed.freeSpace, alignUp(0xFE8 + file.size(), 8));
  // The file is not tied to an address and no top file marks 4 GiB, so the answer is empty instead
  // of a guess.
  EXPECT_EQ(baseAddress(parsed, std::nullopt, "t.fv"), std::nullopt) << "nothing tells";
}

// The base is the PEIM's own address less its offset: 0xFF000068 - 0x68 = 0xFF000000. A base
// passed in by the caller is checked against this and does not override it.
TEST(FvBase, ComesFromTheInPlaceFileBelowFourGiBAndMustAgreeWithIt) {
  const auto volume =
      build({{peiFfs(ImageForm::te, 0xFF00'0068), "pei.ffs"}}, {0xFF00'0000, 0x1000});
  const auto parsed = parse(volume.bytes, "t.fv");
  EXPECT_EQ(baseAddress(parsed, std::nullopt, "t.fv"), 0xFF00'0000u);
  const std::string what = refusal([&] { baseAddress(parsed, 0xFF00'1000, "t.fv"); });
  EXPECT_NE(what.find("runs in place at 0xFF000068, but the volume puts it at 0xFF001068"),
            std::string::npos)
      << what;
}

struct BuildRefusal {
  const char* name;
  std::function<std::vector<Input>()> inputs;
  Options options;
  std::string message;
  // The case's name in CTest's list and in failure messages.
  friend std::ostream& operator<<(std::ostream& out, const BuildRefusal& c) {
    return out << c.name;
  }
};

class FvBuildRefuses : public ::testing::TestWithParam<BuildRefusal> {};

TEST_P(FvBuildRefuses, WithOneClearMessage) {
  // The inputs are packaged inside the lambda too, so a refusal from packaging would also be
  // caught; the message check tells the two apart.
  const std::string what = refusal([] { build(GetParam().inputs(), GetParam().options); });
  EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FvBuildRefuses,
    ::testing::Values(
        BuildRefusal{"PeimOutsideTheVolume",
                     [] {
                       return std::vector<Input>{{peiFfs(), "p"}};
                     },
                     {0xFFFD'0000},
                     "p: packaged to run in place at 0xFFFC0068, outside"},
        BuildRefusal{"PeimPlaceTaken",
                     [] {
                       return std::vector<Input>{{dxeFfs(), "d"}, {peiFfs(), "p"}};
                     },
                     {kBase},
                     "the volume is taken up to"},
        // A bare 24-byte file at 0x48 ends at 0x60: the 8 bytes before the PEIM at 0x68 cannot
        // hold a pad file.
        BuildRefusal{"GapBelowAPadFile",
                     [] {
                       return std::vector<Input>{
                           {ffs::build({sim::Guid{}, ffs::file_type::raw, true, 0, {}, {}}), "f"},
                           {peiFfs(), "p"}};
                     },
                     {kBase},
                     "the 8-byte gap"},
        BuildRefusal{"SameNameTwice",
                     [] {
                       return std::vector<Input>{{dxeFfs(), "d"}, {dxeFfs(), "again"}};
                     },
                     {kBase},
                     "again: a second file named " + kDxe.fileName.str()},
        BuildRefusal{"TopFileNameTaken",
                     [] {
                       return std::vector<Input>{
                           {freeform("1BA0062E-C779-4582-8566-336AE8F78F09", 0, 4), "v"}};
                     },
                     {kBase},
                     "reserved for the volume top file"},
        BuildRefusal{"FilesDoNotFit",
                     [] {
                       return std::vector<Input>{
                           {freeform("00000001-0000-0000-0000-000000000000", 0, 0x1000), "f"}};
                     },
                     {0xFFFF'F000},
                     "run past"},
        BuildRefusal{"PartialBlock",
                     [] { return std::vector<Input>{}; },
                     {kBase, 0x1800},
                     "whole number of 0x1000-byte blocks"},
        BuildRefusal{"AboveFourGiB",
                     [] { return std::vector<Input>{}; },
                     {0xFFFF'F000, 0x2000},
                     "does not fit below 4 GiB"},
        BuildRefusal{"BaseBelowTheFilesAlignment",
                     [] {
                       return std::vector<Input>{
                           {freeform("00000001-0000-0000-0000-000000000000", 5, 4), "f"}};
                     },
                     {0xFF00'0800, 0x2000, 0x800},
                     "is not aligned to 4096"}),
    [](const auto& info) { return std::string(info.param.name); });

// One edit to a good volume and a fragment of the message parse must give for it.
struct Damage {
  const char* name;
  bool top; // the 4 GiB volume with both modules, or a small one with free space below 4 GiB
  std::function<void(Bytes&)> damage;
  const char* message;
  // The case's name in CTest's list and in failure messages.
  friend std::ostream& operator<<(std::ostream& out, const Damage& c) { return out << c.name; }
};

class FvCorrupt : public ::testing::TestWithParam<Damage> {};

TEST_P(FvCorrupt, IsRejectedWithOneClearMessage) {
  // Each case builds its volume afresh, so damage cannot leak into the next. The small volume
  // holds one DXE file and ends in erased space, which the 4 GiB one lacks.
  Bytes fv = GetParam().top ? build({{peiFfs(), "pei.ffs"}, {dxeFfs(), "dxe.ffs"}}, {kBase}).bytes
                            : build({{dxeFfs(), "dxe.ffs"}}, {0xFF00'0000, 0x2000}).bytes;
  GetParam().damage(fv);
  const std::string what = refusal([&] { parse(fv, "bad.fv"); });
  EXPECT_TRUE(what.starts_with("bad.fv: ")) << what;
  EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
}

// Edits inside the header recompute its checksum when the fault under test is found only after the
// checksum check; otherwise they would all report a bad checksum. The signature, zero vector and
// length cases leave it stale, so those checks must keep running first. FileSizePastTheEnd
// likewise leaves the file's header checksum stale and expects the size to be reported.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FvCorrupt,
    ::testing::Values(
        Damage{"NoSignature", true, [](Bytes& f) { f[40] = 'X'; }, "no volume header"},
        Damage{"ZeroVector", true, [](Bytes& f) { f[3] = 1; }, "zero vector"},
        Damage{"NotFfs2", true,
               [](Bytes& f) {
                 f[16] ^= 1;
                 refreshChecksum(f);
               },
               "is not FFS2"},
        Damage{"Truncated", true, [](Bytes& f) { f.resize(f.size() - 0x1000); }, "FvLength says"},
        Damage{"HeaderChecksum", true, [](Bytes& f) { f[44] ^= 1; }, "bad header checksum"},
        Damage{"Revision", true,
               [](Bytes& f) {
                 f[55] = 1;
                 refreshChecksum(f);
               },
               "revision 1"},
        Damage{"BlockMapShort", true,
               [](Bytes& f) {
                 // 63 blocks of 0x1000 bytes cover 0x3F000, one block short of the 0x40000 in
                 // FvLength.
                 le::write<std::uint32_t>(f, 56, 63);
                 refreshChecksum(f);
               },
               "the block map covers 0x3F000 bytes"},
        Damage{"ErasePolarityZero", true,
               [](Bytes& f) {
                 // Byte 45 holds bits 8 to 15 of the attributes, so 0x08 here is the 0x800 erase
                 // polarity bit.
                 f[45] &= ~0x08;
                 refreshChecksum(f);
               },
               "erase polarity 0"},
        Damage{"FileData", true, [](Bytes& f) { f[0x68 + 0x40] ^= 1; },
               "file at offset 0x68: corrupt FFS file: bad file checksum"},
        Damage{"FileSizePastTheEnd", true, [](Bytes& f) { f[0x68 + 22] = 0x7F; },
               "does not fit the volume"},
        Damage{"PadHoldsData", true, [](Bytes& f) { f[0x48 + 24] = 0; }, "pad file at 0x48"},
        Damage{"FreeSpaceHoldsData", false, [](Bytes& f) { f[0x1FF0] = 0; },
               "the free space from offset"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace fwpack::fv
