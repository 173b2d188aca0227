#include "sim/pe/te_image.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/pe_builder.h"

namespace sim::pe::te {
namespace {

using testing_support::TestPe;

TestPe relocatable() {
  TestPe pe;
  pe.relocations = {{0x204, testing_support::kHighLow}};
  return pe;
}

// The test image's section table starts at 0x138, so StrippedSize is 0x138 and the TE file is
// 0x28 + (0x260 - 0x138) = 0x150 bytes. With the TE file at 0xFFE00110 the image's RVA 0 is at
// 0xFFE00110 + 0x28 - 0x138 = 0xFFE00000.
TEST(Te, HeaderFieldsAndLayout) {
  const Bytes pe = relocatable().build();
  const Bytes te = fromPe(pe, 0xFFE0'0110, "t.efi");
  ASSERT_EQ(te.size(), 0x150u);
  const Bytes header(te.begin(), te.begin() + 40);
  const Bytes expected = {'V',  'Z',  0x4C, 0x01, 0x02, 0x0B, 0x38, 0x01, // sig machine n sub strip
                          0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, // entry, BaseOfCode
                          0x00, 0x00, 0xE0, 0xFF, 0x00, 0x00, 0x00, 0x00, // ImageBase
                          0x40, 0x02, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, // relocations
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; // debug
  EXPECT_EQ(header, expected);
  // The rest is the original from its section table on, with the fix-up (RVA 0x204, TE offset
  // 0x204 - 0x138 + 0x28 = 0xF4) moved by -0x100000.
  for (std::size_t i = 40; i < te.size(); ++i)
    if (i < 0xF4 || i >= 0xF8) {
      ASSERT_EQ(te[i], pe[i - 40 + 0x138]) << "TE offset " << i;
    }
  EXPECT_EQ(le::read<std::uint32_t>(te, 0xF4), le::read<std::uint32_t>(pe, 0x204) - 0x0010'0000u);

  const auto placed = placeInPlace(te, 0xFFE0'0110, "t.te");
  EXPECT_EQ(placed.base, 0xFFE0'0000u);
  EXPECT_EQ(placed.entry, 0xFFE0'0200u);
  EXPECT_EQ(placed.address, 0xFFE0'0110u);
  EXPECT_EQ(placed.bytes, te);
}

TEST(Te, RefusesAnAddressThatMisalignsTheImage) {
  // 0xFFE00100 would put RVA 0 at 0xFFDFFFF0.
  try {
    fromPe(relocatable().build(), 0xFFE0'0100, "t.efi");
    FAIL() << "accepted";
  } catch (const PeError& e) {
    EXPECT_NE(std::string(e.what()).find("next TE address that works is 0xFFE00110"),
              std::string::npos)
        << e.what();
  }
}

TEST(Te, PeiImageFitsTheSizeTarget) {
  const auto image = PeImage::load(BOARDHOOK_PEI_IMAGE);
  const Bytes& pe = image.fileBytes();
  // StrippedSize: e_lfanew, the 4-byte signature, the 20-byte COFF header, the optional header.
  const std::uint32_t stripped =
      le::read<std::uint32_t>(pe, 0x3C) + 24 + le::read<std::uint16_t>(pe, le::read<std::uint32_t>(pe, 0x3C) + 20);
  const std::uint64_t teAddress = image.imageBase() + stripped - 40;
  const Bytes te = fromPe(pe, teAddress, "pei");
  EXPECT_EQ(te.size(), pe.size() - stripped + 40);
  EXPECT_LE(te.size(), 888u);
  const auto parsed = parse(te, "pei.te");
  EXPECT_EQ(parsed.strippedSize, stripped);
  EXPECT_EQ(parsed.imageBase, image.imageBase());
  EXPECT_EQ(parsed.entryRva, image.entryRva());
  EXPECT_EQ(parsed.sections.size(), image.sections().size());
  EXPECT_EQ(placeInPlace(te, teAddress, "pei.te").entry, image.imageBase() + image.entryRva());
}

struct BadTe {
  const char* name;
  std::function<void(Bytes&)> damage;
  std::uint64_t address;
  const char* message;
};

class TeRefuses : public ::testing::TestWithParam<BadTe> {};

TEST_P(TeRefuses, WithOneClearMessage) {
  const auto& c = GetParam();
  Bytes te = fromPe(relocatable().build(), 0xFFE0'0110, "t.efi");
  c.damage(te);
  try {
    placeInPlace(te, c.address, "bad.te");
    FAIL() << "accepted";
  } catch (const PeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bad.te: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TeRefuses,
    ::testing::Values(
        BadTe{"ShorterThanHeader", [](Bytes& t) { t.resize(39); }, 0xFFE0'0110, "truncated"},
        BadTe{"Signature", [](Bytes& t) { t[0] = 'M'; }, 0xFFE0'0110, "not a TE image"},
        BadTe{"StrippedBelowHeader", [](Bytes& t) { t[6] = 0x20, t[7] = 0; }, 0xFFE0'0110,
              "StrippedSize 0x20"},
        BadTe{"SectionPastEnd", [](Bytes& t) { t.resize(0x140); }, 0xFFE0'0110,
              "section .reloc: raw data"},
        BadTe{"LinkedElsewhere", [](Bytes&) {}, 0xFFE0'0130, "linked for base 0xFFE00000"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sim::pe::te
