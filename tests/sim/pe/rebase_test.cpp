#include "sim/pe/pe_image.h"

#include <gtest/gtest.h>

#include "support/pe_builder.h"

namespace sim::pe {
namespace {

using le::Bytes;
using testing_support::TestPe;

// Every byte but the ImageBase field and the relocation sites is left alone; the sites move by
// exactly the delta.
TEST(Rebase, InPlacePe32MovesEverySiteInTheFile) {
  TestPe pe;
  pe.relocations = {{0x204, testing_support::kHighLow}, {0x230, testing_support::kHighLow}};
  const Bytes before = pe.build();
  const Bytes after = rebase(PeImage::parse(before, "t.efi"), 0xFFE0'0000);
  const std::uint32_t delta = 0xFFE0'0000u - 0xFFF0'0000u;
  // The file is the memory image, so the sites are at file offsets 0x204 and 0x230.
  EXPECT_EQ(le::read<std::uint32_t>(after, 0x204), le::read<std::uint32_t>(before, 0x204) + delta);
  EXPECT_EQ(le::read<std::uint32_t>(after, 0x230), le::read<std::uint32_t>(before, 0x230) + delta);
  EXPECT_EQ(le::read<std::uint32_t>(after, TestPe::kOpt + 28), 0xFFE0'0000u);
  for (std::size_t i = 0; i < before.size(); ++i)
    if ((i < 0x204 || i >= 0x208) && (i < 0x230 || i >= 0x234) &&
        (i < TestPe::kOpt + 28 || i >= TestPe::kOpt + 32)) {
      ASSERT_EQ(after[i], before[i]) << "offset " << i;
    }
  EXPECT_EQ(PeImage::parse(after, "t").imageBase(), 0xFFE0'0000u);
}

// Sections away from their RVAs: the DIR64 site at RVA 0x1010 lies at file offset 0x210; the
// delta carries past bit 32.
TEST(Rebase, Pe32PlusMapsRvaToFileOffset) {
  TestPe pe;
  pe.plus = true;
  pe.inPlace = false;
  pe.imageBase = 0x1'4000'0000;
  pe.relocations = {{0x1010, testing_support::kDir64}};
  const Bytes before = pe.build();
  const Bytes after = rebase(PeImage::parse(before, "t.efi"), 0x2'0000'0000);
  EXPECT_EQ(le::read<std::uint64_t>(after, 0x210), le::read<std::uint64_t>(before, 0x210) + 0xC000'0000);
  EXPECT_EQ(le::read<std::uint64_t>(after, TestPe::kOpt + 24), 0x2'0000'0000u);
}

struct Refusal {
  const char* name;
  TestPe pe;
  std::uint64_t base;
  const char* message;
};

TestPe withRelocs(TestPe pe, std::vector<std::pair<std::uint32_t, std::uint8_t>> relocs) {
  pe.relocations = std::move(relocs);
  return pe;
}

TestPe bssImage() {
  TestPe pe;
  pe.plus = true;
  pe.inPlace = false;
  pe.imageBase = 0x1'4000'0000;
  pe.textVirtualSize = 0x800; // 0x200 bytes in the file, 0x800 in memory
  return pe;
}

class RebaseRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(RebaseRefuses, WithOneClearMessage) {
  const auto& c = GetParam();
  try {
    rebase(PeImage::parse(c.pe.build(), "t.efi"), c.base);
    FAIL() << "accepted";
  } catch (const PeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("t.efi: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, RebaseRefuses,
    ::testing::Values(Refusal{"NoRelocations", TestPe{}, 0xFFE0'0000, "no base relocations"},
                      // SizeOfImage 0x260 from 0xFFFF'FE00 ends 0x60 bytes past 4 GiB.
                      Refusal{"Past4GiB", withRelocs({}, {{0x204, testing_support::kHighLow}}),
                              0xFFFF'FE00, "not fit below 4 GiB"},
                      Refusal{"Unaligned", withRelocs({}, {{0x204, testing_support::kHighLow}}),
                              0xFFE0'0010, "multiple of the section alignment 0x20"},
                      Refusal{"SitePastSizeOfImage",
                              withRelocs({}, {{0x25E, testing_support::kHighLow}}), 0xFFE0'0000,
                              "lies outside the image"},
                      Refusal{"SiteInZeroFilledTail",
                              withRelocs(bssImage(), {{0x1400, testing_support::kDir64}}),
                              0x2'0000'0000, "RVA 0x1400 lies outside the image's file bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real module: every one of its fix-ups moves by the delta, nothing else changes.
TEST(Rebase, PeiImageEverySiteMoves) {
  const auto image = PeImage::load(BOARDHOOK_PEI_IMAGE);
  const Bytes& before = image.fileBytes();
  ASSERT_TRUE(image.fileIsMemoryImage());
  ASSERT_FALSE(image.relocations().empty());
  const std::uint64_t base = image.imageBase() - 0x0010'0000;
  const Bytes after = rebase(image, base);
  std::vector<bool> site(before.size());
  for (const auto& rel : image.relocations()) {
    EXPECT_EQ(le::read<std::uint32_t>(after, rel.rva),
              le::read<std::uint32_t>(before, rel.rva) - 0x0010'0000u)
        << std::hex << rel.rva;
    std::fill_n(site.begin() + rel.rva, 4, true);
  }
  std::fill_n(site.begin() + image.optionalHeaderOffset() + 28, 4, true);
  for (std::size_t i = 0; i < before.size(); ++i)
    if (!site[i]) {
      ASSERT_EQ(after[i], before[i]) << "offset " << i;
    }
  EXPECT_EQ(PeImage::parse(after, "pei").imageBase(), base);
}

} // namespace
} // namespace sim::pe
