// Properties of both built images that a change of code or build settings could silently lose:
// each fits its flash budget, uses general-purpose registers only, and has no section that is
// both writable and executable.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/module_files.h"
#include "sim/pe/code_scan.h"
#include "sim/pe/pe_image.h"

namespace {

struct BuiltImage {
  const char* name;
  std::filesystem::path path;
  std::uint64_t budget; // bytes on disk
};

void PrintTo(const BuiltImage& image, std::ostream* out) { *out << image.name; }

// The budgets are the footprint targets: the PEI module is stored uncompressed and runs in
// place, the DXE driver is stored in a compressed volume, but both are paid for in flash.
const BuiltImage kImages[] = {
    {"BoardHookPei", BOARDHOOK_PEI_IMAGE, 1216},
    {"BoardHookDxe", BOARDHOOK_DXE_IMAGE, 4608},
};

std::filesystem::path mapOf(std::filesystem::path image) { return image.replace_extension(".map"); }

class ImageBudget : public ::testing::TestWithParam<BuiltImage> {
protected:
  sim::pe::PeImage image() const { return sim::pe::PeImage::load(GetParam().path); }
  std::vector<sim::pe::CodeRange> code(const sim::pe::PeImage& image) const {
    return sim::pe::codeRangesFromMap(mapOf(GetParam().path), image);
  }
};

TEST_P(ImageBudget, FitsItsFlashBudget) {
  EXPECT_LE(std::filesystem::file_size(GetParam().path), GetParam().budget);
}

TEST_P(ImageBudget, NoSectionIsWritableAndExecutable) {
  const auto built = image();
  for (const auto& section : built.sections())
    EXPECT_FALSE(section.writable() && section.executable()) << section.name;
}

TEST_P(ImageBudget, UsesGeneralPurposeRegistersOnly) {
  const auto built = image();
  const auto ranges = code(built);
  ASSERT_FALSE(ranges.empty());
  for (const auto& found : sim::pe::forbiddenInstructions(built, ranges))
    ADD_FAILURE() << std::hex << found.address << ": " << found.text;
}

// The scan itself: the same image with an x87 and an SSE instruction planted in its code.
TEST_P(ImageBudget, CodeScanFindsPlantedFloatingPointCode) {
  const auto built = image();
  const auto ranges = code(built);
  ASSERT_FALSE(ranges.empty());
  const auto& range = ranges.front();
  const auto section = std::find_if(built.sections().begin(), built.sections().end(), [&](const auto& s) {
    return range.rva >= s.virtualAddress && range.rva < s.virtualAddress + s.rawSize;
  });
  ASSERT_NE(section, built.sections().end());
  auto bytes = built.fileBytes();
  const std::uint32_t start = section->rawOffset + (range.rva - section->virtualAddress);
  std::fill_n(bytes.begin() + start, range.size, std::uint8_t{0x90});
  const std::uint8_t planted[] = {0xD9, 0xE8 /* fld1 */, 0x0F, 0x28, 0x00 /* movaps xmm0,[eax] */};
  std::copy(std::begin(planted), std::end(planted), bytes.begin() + start);
  const auto patched = sim::pe::PeImage::parse(bytes, "patched");
  const auto found = sim::pe::forbiddenInstructions(patched, ranges);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text.substr(0, 4), "fld1");
  EXPECT_EQ(found[1].text.substr(0, 6), "movaps");
}

INSTANTIATE_TEST_SUITE_P(Images, ImageBudget, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

// The DXE driver's sections stay page-aligned in memory however tightly the file packs them, so
// that a platform with image memory protection can map code read-only and data non-executable.
TEST(DxeImageLayout, SectionsArePageAlignedInMemory) {
  const auto image = sim::pe::PeImage::load(BOARDHOOK_DXE_IMAGE);
  EXPECT_EQ(image.sectionAlignment(), 4096u);
  for (const auto& section : image.sections())
    EXPECT_EQ(section.virtualAddress % 4096, 0u) << section.name;
}

} // namespace
