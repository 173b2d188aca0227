// What a PE file may cost its reader: a header that claims more than the file holds is refused
// before any memory is taken for the claim, and reading the relocations is work linear in the
// file, however its sections are laid over each other. This executable counts every allocation
// (support/allocation_peak.cpp).
#include <gtest/gtest.h>

#include <string>

#include "sim/pe/pe_format.h"
#include "sim/pe/pe_image.h"
#include "support/allocation_peak.h"
#include "support/hostile_pe.h"

namespace sim::pe {
namespace {

using le::Bytes;
using testing_support::AllocationPeak;

// What a refusal may allocate besides the file it reads: its message and the few sections it
// read before it; nothing sized by what the header claims.
constexpr std::size_t kRefusalAllocation = 64 * 1024;

struct Parsed {
  std::string error; // empty when it parsed
  std::size_t peak = 0;
};

Parsed parseCounting(const Bytes& file) {
  Bytes copy = file; // taken before counting: the file is the reader's input, not its cost
  Parsed result;
  const AllocationPeak peak;
  try {
    (void)PeImage::parse(std::move(copy), "hostile.efi");
  } catch (const PeError& e) {
    result.error = e.what();
  }
  result.peak = peak.bytes();
  return result;
}

// Each size field of the headers, made to claim close to 4 GiB, on a small valid image of either
// kind.
TEST(PeInputCost, EachHeaderSizeClaimIsRefusedBeforeMemoryIsTaken) {
  for (const bool plus : {false, true}) {
    const Bytes good = testing_support::imageForSizeClaims(plus);
    ASSERT_EQ(parseCounting(good).error, "");
    for (const auto& claim : testing_support::kSizeClaims) {
      SCOPED_TRACE(std::string(claim.field) + (plus ? " (PE32+)" : " (PE32)"));
      Bytes bytes = good;
      claim.edit(bytes, plus);
      const Parsed parsed = parseCounting(bytes);
      EXPECT_NE(parsed.error.find(claim.refusal), std::string::npos) << parsed.error;
      EXPECT_LE(parsed.peak, kRefusalAllocation);
    }
  }
}

// An image whose sections do describe 1.25 GiB (.reloc with a long zero-filled tail) is what it
// claims: it parses, and a broken relocation block in it is refused, both without laying the
// image out.
TEST(PeInputCost, AnImageItsSectionsMakeHugeIsReadWithoutLayingItOut) {
  using namespace layout;
  constexpr std::uint32_t kSize = 0x5000'0000;
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    Bytes bytes = testing_support::imageForSizeClaims(plus);
    const std::size_t opt = testing_support::TestPe::kOpt, reloc = opt + (plus ? 240 : 224) + kSectionHeaderSize;
    le::write<std::uint32_t>(bytes, opt + optional::kSizeOfImage, kSize);
    le::write<std::uint32_t>(bytes, reloc + section::kVirtualSize, kSize - 0x2000);
    const Parsed whole = parseCounting(bytes);
    EXPECT_EQ(whole.error, "");
    EXPECT_LE(whole.peak, kRefusalAllocation);

    le::write<std::uint32_t>(bytes, 0x400 + 4, 6); // BlockSize below its own header
    const Parsed broken = parseCounting(bytes);
    EXPECT_NE(broken.error.find("relocation block at directory offset 0x0 is malformed"), std::string::npos)
        << broken.error;
    EXPECT_LE(broken.peak, kRefusalAllocation);
  }
}

// The directory of SharedRelocationPieces, as the section table cuts it, read in steps linear in
// the file: twice the sections, twice the steps.
TEST(PeInputCost, RelocationsCutAcrossManySectionsAreReadInLinearSteps) {
  std::uint64_t stepsBefore = 0;
  std::size_t sectionsBefore = 0;
  for (const std::uint32_t pieces : {4096u, 8192u, 32768u}) {
    SCOPED_TRACE(pieces);
    const testing_support::SharedRelocationPieces crafted{pieces};
    const Bytes file = crafted.build();
    const auto image = PeImage::parse(file, "crafted.efi");
    ASSERT_EQ(image.sections().size(), pieces + 1u);
    EXPECT_TRUE(image.relocations().empty()); // empty blocks only
    // Each section placed once, each stretch passed once, each block read once.
    EXPECT_LE(image.relocationReadSteps(), 4 * (image.sections().size() + 1));
    EXPECT_GE(image.relocationReadSteps(), pieces); // every block was read
    if (stepsBefore != 0)
      EXPECT_LE(image.relocationReadSteps() * sectionsBefore,
                stepsBefore * image.sections().size() * 11 / 10);
    stepsBefore = image.relocationReadSteps();
    sectionsBefore = image.sections().size();
    // Laid out, every piece holds the block all of them map.
    const Bytes memory = image.mapAt(image.imageBase());
    for (const std::uint32_t at : {0u, pieces / 2, pieces - 1}) {
      const std::size_t rva = crafted.directory() + std::size_t{at} * crafted.pieceSize();
      EXPECT_EQ(le::read<std::uint32_t>(memory, rva), crafted.text());
      EXPECT_EQ(le::read<std::uint32_t>(memory, rva + 4), crafted.pieceSize());
    }
  }
}

// With fix-ups in the piece every section maps, the directory holds more bytes than the file:
// refused as soon as it reads past the file's size, with the entries taken so far (no more than
// the file could hold) the only memory.
TEST(PeInputCost, SectionsMappingTheSameRelocationsOverAndOverAreRefused) {
  const testing_support::SharedRelocationPieces crafted{8192, 64};
  const Bytes file = crafted.build();
  ASSERT_GT(crafted.directorySize(), file.size());
  const Parsed parsed = parseCounting(file);
  EXPECT_NE(parsed.error.find("reads more than the file's"), std::string::npos) << parsed.error;
  EXPECT_NE(parsed.error.find("map the same file bytes more than once"), std::string::npos) << parsed.error;
  // The file's worth of entries (8 bytes each for 2 in the file), their vector's doubling, and
  // the layout of the sections.
  EXPECT_LE(parsed.peak, 16 * file.size());
}

} // namespace
} // namespace sim::pe
