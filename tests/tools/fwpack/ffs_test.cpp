#include "tools/fwpack/ffs.h"

#include <functional>

#include <gtest/gtest.h>

#include "tools/fwpack/error.h"

namespace fwpack::ffs {
namespace {

const sim::Guid kName =
    sim::Guid::parse("00000001-0000-0000-0000-000000000000"); // bytes 01 00 00 ..

struct ChecksumCase {
  const char* name;
  bool checksum;
  std::uint8_t alignmentCode;
  std::uint8_t attributes, headerChecksum, fileChecksum;
};

class FfsChecksums : public ::testing::TestWithParam<ChecksumCase> {};

// One RAW section {1, 2, 3}: 24 + 4 + 3 = 31 = 0x1F bytes. The header sums (State and the file
// checksum counted as 0) to 0x01 (name) + 0x07 (type) + attributes + 0x1F (size); the data to
// 0x07 + 0x19 (section header) + 1 + 2 + 3 = 0x26.
TEST_P(FfsChecksums, MatchTheHandComputedFile) {
  const auto& c = GetParam();
  const Bytes file = build(
      {kName, file_type::driver, c.checksum, c.alignmentCode, {{section_type::raw, {1, 2, 3}}}});
  Bytes expected(16, 0);
  expected[0] = 0x01;
  expected.insert(expected.end(), {c.headerChecksum, c.fileChecksum, 0x07, c.attributes, 0x1F, 0x00,
                                   0x00, 0xF8, 0x07, 0x00, 0x00, 0x19, 1, 2, 3});
  EXPECT_EQ(file, expected);
  const auto parsed = parse(file, "t.ffs");
  EXPECT_EQ(parsed.size, 0x1Fu);
  EXPECT_EQ(parsed.dataAlignment(), kDataAlignments[c.alignmentCode]);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FfsChecksums,
    ::testing::Values(
        // 0x01 + 0x07 + 0x40 + 0x1F = 0x67 -> 0x99; data 0x26 -> 0xDA
        ChecksumCase{"Checksummed", true, 0, 0x40, 0x99, 0xDA},
        // 0x01 + 0x07 + 0x10 + 0x1F = 0x37 -> 0xC9; no checksum attribute -> 0xAA
        ChecksumCase{"Aligned128NotChecksummed", false, 2, 0x10, 0xC9, 0xAA}),
    [](const auto& info) { return std::string(info.param.name); });

// PEI_DEPEX of 6 bytes at 0x18 ends at 0x1E, so RAW (5 bytes) starts at 0x20 and ends at 0x25,
// and USER_INTERFACE "A" (8 bytes) starts at 0x28; Size 0x30.
Bytes threeSections(bool checksum) {
  return build({kName,
                file_type::peim,
                checksum,
                0,
                {{section_type::peiDepex, {0x06, 0x08}},
                 {section_type::raw, {0xEE}},
                 {section_type::userInterface, userInterface("A")}}});
}

TEST(Ffs, SectionsStartFourByteAligned) {
  const Bytes file = threeSections(false);
  ASSERT_EQ(file.size(), 0x30u);
  const auto parsed = parse(file, "t.ffs");
  ASSERT_EQ(parsed.sections.size(), 3u);
  EXPECT_EQ(parsed.sections[0].offset, 0x18u);
  EXPECT_EQ(parsed.sections[1].offset, 0x20u);
  EXPECT_EQ(parsed.sections[2].offset, 0x28u);
  EXPECT_EQ(parsed.sections[2].data, (Bytes{'A', 0, 0, 0}));
  EXPECT_EQ(Bytes(file.begin() + 0x1E, file.begin() + 0x20), (Bytes{0, 0}));
}

TEST(Ffs, StringSectionsAreUcs2WithNul) {
  EXPECT_EQ(userInterface("Ab"), (Bytes{'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(version(0x0102, "1"), (Bytes{0x02, 0x01, '1', 0, 0, 0}));
  EXPECT_THROW(userInterface("\xC3\xA9"), FwpackError);
}

TEST(Ffs, DataAlignmentCodeIsTheSmallestThatCovers) {
  const std::pair<std::uint32_t, std::uint8_t> cases[] = {
      {1, 0}, {16, 1}, {32, 2}, {128, 2}, {256, 3}, {4096, 5}, {8192, 6}, {65536, 7}};
  for (const auto& [needed, code] : cases)
    EXPECT_EQ(dataAlignmentCode(needed), code) << needed;
  EXPECT_THROW(dataAlignmentCode(0x20000), FwpackError);
}

struct Corruption {
  const char* name;
  bool checksum;
  std::function<void(Bytes&)> damage;
  const char* message;
};

class FfsCorrupt : public ::testing::TestWithParam<Corruption> {};

TEST_P(FfsCorrupt, IsRejectedWithOneClearMessage) {
  const auto& c = GetParam();
  Bytes file = threeSections(c.checksum);
  c.damage(file);
  try {
    parse(file, "bad.ffs");
    FAIL() << "accepted";
  } catch (const FwpackError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("bad.ffs: ", 0), 0u) << what;
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

// Damage past the header leaves the header checksum intact, so each case fails for its reason.
INSTANTIATE_TEST_SUITE_P(
    Files, FfsCorrupt,
    ::testing::Values(
        Corruption{"ShorterThanHeader", false, [](Bytes& f) { f.resize(20); }, "truncated"},
        Corruption{"ShorterThanSize", false, [](Bytes& f) { f.pop_back(); }, "Size says"},
        Corruption{"TrailingBytes", false, [](Bytes& f) { f.push_back(0xFF); }, "follow the end"},
        Corruption{"HeaderChecksum", false, [](Bytes& f) { f[18] ^= 1; }, "bad header checksum"},
        Corruption{"FileChecksum", true, [](Bytes& f) { f[0x24] ^= 1; }, "bad file checksum"},
        Corruption{"FileChecksumNotAA", false, [](Bytes& f) { f[17] = 0; }, "should be 0xAA"},
        Corruption{"SectionPastEnd", false, [](Bytes& f) { f[0x28] = 0x09; }, "runs past the end"},
        Corruption{"SectionBelowHeader", false, [](Bytes& f) { f[0x20] = 3; },
                   "smaller than its header"},
        Corruption{"UnknownSectionType", false, [](Bytes& f) { f[0x23] = 0x42; },
                   "unknown section type 0x42 at offset 0x20"},
        Corruption{"DepexWithoutEnd", false, [](Bytes& f) { f[0x1D] = 0x06; }, "missing END"},
        Corruption{"UiWithoutNul", false, [](Bytes& f) { f[0x2E] = 'B'; }, "NUL-terminated"},
        // Not damaged files but no files at all: what no FFS header has, whatever its checksum.
        Corruption{"TypeUndefined", false, [](Bytes& f) { f[18] = 0x42; },
                   "not an FFS file: its Type byte 0x42 is no file type"},
        Corruption{"ReservedAttribute", false, [](Bytes& f) { f[19] |= 0x80; },
                   "not an FFS file: its Attributes byte 0x80 sets the reserved bit 7"},
        Corruption{"ChecksumAndSizeWrong", false,
                   [](Bytes& f) {
                     f[0] ^= 1;
                     f.push_back(0xFF);
                   },
                   "not an FFS file: its header sums to 0xFF instead of 0 and its Size 0x30 is "
                   "not its 0x31 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ffs, ImageSectionMustBeUnique) {
  const Bytes two = build(
      {kName, file_type::peim, true, 0, {{section_type::pe32, {1}}, {section_type::te, {2}}}});
  EXPECT_THROW(imageSection(parse(two, "t"), "t"), FwpackError);
  EXPECT_THROW(imageSection(parse(threeSections(true), "t"), "t"), FwpackError);
}

} // namespace
} // namespace fwpack::ffs
