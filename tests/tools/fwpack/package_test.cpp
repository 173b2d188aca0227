#include "tools/fwpack/package.h"

#include <gtest/gtest.h>

#include "sim/machine/emu/emu_machine.h"
#include "sim/board/memory_map.h"
#include "sim/services/pei_foundation.h"
#include "sim/scenario/pei_phase.h"
#include "sim/platform/platform.h"
#include "sim/platform/sentinel.h"
#include "sim/platform/status.h"
#include "support/module_files.h"
#include "support/pe_builder.h"
#include "tools/fwpack/depex.h"
#include "tools/fwpack/error.h"
#include "tools/fwpack/ffs.h"
#include "sim/pe/te_image.h"

namespace fwpack {
namespace {

using testing_support::TestPe;

const ModuleInfo kPei{sim::Guid::parse(testing_support::kPeiFileGuid), "BoardHookPei"};
const ModuleInfo kDxe{sim::Guid::parse(testing_support::kDxeFileGuid), "BoardHookDxe"};

// Any address whose file data (24 bytes on) is 128-aligned, as the attribute for a 32-aligned
// image demands; not the image's linked base, so packaging has to move it.
constexpr std::uint64_t kFile = 0xFFE0'0068;

struct PeiLayout {
  const char* name;
  ImageForm form;
  std::uint8_t imageSectionType;
  std::size_t padSize, imageOffset;
  std::uint64_t base;
};

class PeiPackageLayout : public ::testing::TestWithParam<PeiLayout> {};

// The depex (6 bytes at 0x18) ends at 0x1E; the earliest image section would start at 0x20 with
// its data at 0x24 = 0xFFE0008C.
//   PE32: RVA 0 is the PE's first byte; the next 32-aligned address is 0xFFE000A0 (offset
//         0x38), so a RAW pad of 0x38 - 0x24 = 0x14 bytes precedes the image section.
//   TE:   RVA 0 lies StrippedSize - 40 = 0x110 bytes before the TE header; a TE header at
//         offset 0x28 puts it at 0xFFE00090 - 0x110 = 0xFFDFFF80, 32-aligned; the pad is a bare
//         4-byte RAW header.
TEST_P(PeiPackageLayout, PutsTheImageWhereItsBaseIsAligned) {
  const auto& c = GetParam();
  TestPe pe;
  pe.relocations = {{0x204, testing_support::kHighLow}};
  const auto out = packPei(pe.build(), "t.efi", kFile, c.form, kPei);
  EXPECT_EQ(out.imageOffset, c.imageOffset);
  EXPECT_EQ(out.imageBase, c.base);
  EXPECT_EQ(out.entry, c.base + 0x200);

  const auto file = ffs::parse(out.ffs, "t.ffs");
  EXPECT_EQ(file.name, kPei.fileName);
  EXPECT_EQ(file.type, ffs::file_type::peim);
  EXPECT_EQ(file.attributes, 0x50) << "checksum, data alignment 128";
  ASSERT_EQ(file.sections.size(), 5u);
  const std::pair<std::size_t, std::uint8_t> expected[] = {{0x18, ffs::section_type::peiDepex},
                                                           {0x20, ffs::section_type::raw},
                                                           {0x20 + c.padSize, c.imageSectionType},
                                                           {0, ffs::section_type::userInterface},
                                                           {0, ffs::section_type::version}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(file.sections[i].type, expected[i].second) << i;
    if (expected[i].first) {
      EXPECT_EQ(file.sections[i].offset, expected[i].first) << i;
    }
  }
  EXPECT_EQ(file.sections[0].data, (Bytes{0x06, 0x08}));
  EXPECT_EQ(file.sections[1].data, Bytes(c.padSize - 4, 0));
  EXPECT_EQ(file.sections[2].offset + 4, c.imageOffset);
  EXPECT_NE(ffs::describe(file, "t.ffs").find("the file at 0xFFE00068)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Forms, PeiPackageLayout,
                         ::testing::Values(PeiLayout{"Pe32", ImageForm::pe32,
                                                     ffs::section_type::pe32, 0x14, 0x38,
                                                     0xFFE0'00A0},
                                           PeiLayout{"Te", ImageForm::te, ffs::section_type::te,
                                                     0x04, 0x28, 0xFFDF'FF80}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeiPackage, RefusesAnAddressThatBreaksTheDataAlignment) {
  TestPe pe;
  pe.relocations = {{0x204, testing_support::kHighLow}};
  try {
    packPei(pe.build(), "t.efi", 0xFFE0'0000, ImageForm::pe32, kPei);
    FAIL() << "accepted";
  } catch (const FwpackError& e) {
    EXPECT_NE(std::string(e.what()).find("the next address that does is 0xFFE00068"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(packPei(TestPe{}.build(), "t.efi", kFile, ImageForm::pe32, kPei), FwpackError)
      << "no relocations";
}

// DXE_DEPEX: 4 + 18 = 22 bytes at 0x18, so PE32 starts at align4(0x2E) = 0x30.
TEST(DxePackage, CarriesThePcdDepexAndTheImageUnchanged) {
  TestPe pe;
  pe.plus = true;
  pe.inPlace = false;
  const Bytes image = pe.build();
  const auto file = ffs::parse(packDxe(image, "t.efi", kDxe), "t.ffs");
  EXPECT_EQ(file.type, ffs::file_type::driver);
  EXPECT_EQ(file.attributes, 0x40);
  ASSERT_EQ(file.sections.size(), 4u);
  EXPECT_EQ(file.sections[0].type, ffs::section_type::dxeDepex);
  EXPECT_EQ(depex::decode(file.sections[0].data, "t"), depex::dxeDriverDepex());
  EXPECT_EQ(file.sections[1].offset, 0x30u);
  EXPECT_EQ(file.sections[1].data, image);
  EXPECT_EQ(file.sections[2].data, ffs::userInterface("BoardHookDxe"));
  EXPECT_EQ(file.sections[3].data, ffs::version(0, "1.0"));
}

// An FFS file, or a TE image made for another address, is packaged as the image it holds: the
// same bytes as packaging that image itself. The inputs lie elsewhere than kFile, so the PEI
// module's image (PE or TE) has to be moved by its relocations.
TEST(ModuleInputs, AreRepackagedAsTheImageTheyHold) {
  const Bytes pei = readFile(BOARDHOOK_PEI_IMAGE), dxe = readFile(BOARDHOOK_DXE_IMAGE);
  constexpr std::uint64_t kElsewhere = 0xFFFC'0068;
  const auto peiFile = [](const Bytes& input, ImageForm form, std::uint64_t at = kFile) {
    return packPei(input, "input", at, form, kPei).ffs;
  };
  const Bytes peiFfs = peiFile(pei, ImageForm::pe32), peiTeFfs = peiFile(pei, ImageForm::te);
  const Bytes dxeFfs = packDxe(dxe, "input", kDxe);
  const Bytes dxeLzmaFfs = packDxe(dxe, "input", kDxe, Compression::lzma);
  const Bytes teElsewhere = te::fromPe(pei, 0xFFF0'00A8, "pei");
  const struct {
    const char* input;
    Bytes got, want;
  } cases[] = {
      {"DXE FFS file", packDxe(dxeFfs, "input", kDxe), dxeFfs},
      {"DXE FFS file with LZMA", packDxe(dxeLzmaFfs, "input", kDxe), dxeFfs},
      {"DXE FFS file, into LZMA", packDxe(dxeFfs, "input", kDxe, Compression::lzma), dxeLzmaFfs},
      {"PEI FFS file", peiFile(peiFile(pei, ImageForm::pe32, kElsewhere), ImageForm::pe32), peiFfs},
      {"PEI FFS file, into TE", peiFile(peiFile(pei, ImageForm::pe32, kElsewhere), ImageForm::te),
       peiTeFfs},
      {"PEI FFS file in TE form", peiFile(peiFile(pei, ImageForm::te, kElsewhere), ImageForm::te),
       peiTeFfs},
      {"TE image", peiFile(teElsewhere, ImageForm::te), peiTeFfs},
      {"TE image, which stays one", peiFile(teElsewhere, ImageForm::pe32), peiTeFfs},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.input;
}

// The FFS file written into the simulated flash at its address, the module's entry called in
// place (its FfsHeader argument the file's address), and the PPI it installs checked.
class PeiPackageRunsInPlace : public ::testing::TestWithParam<ImageForm> {};

TEST_P(PeiPackageRunsInPlace, FromTheFlashRangeOfTheFile) {
  const auto out = packPei(readFile(BOARDHOOK_PEI_IMAGE), "pei", kFile, GetParam(), kPei);
  const auto file = ffs::parse(out.ffs, "pei.ffs");
  const auto& section = ffs::imageSection(file, "pei.ffs");
  const std::uint64_t imageAddress = kFile + section.offset + ffs::kSectionHeaderSize;
  ASSERT_EQ(imageAddress, kFile + out.imageOffset);
  std::uint64_t entry = 0;
  if (GetParam() == ImageForm::pe32) {
    const auto pe = sim::pe::PeImage::parse(section.data, "extracted");
    ASSERT_EQ(pe.imageBase(), imageAddress);
    entry = pe.imageBase() + pe.entryRva();
  } else {
    const auto placed = te::placeInPlace(section.data, imageAddress, "extracted");
    ASSERT_EQ(placed.base % 32, 0u);
    entry = placed.entry;
  }
  EXPECT_EQ(entry, out.entry);

  sim::Platform platform;
  sim::EmuMachine machine(platform, "pei", sim::emu::Arch::ia32);
  machine.placeInFlash(kFile, out.ffs, "pei.ffs", "pei", entry, ffs::imageCode(file, "pei.ffs"));
  sim::PeiFoundation foundation(machine);
  platform.setRunning("pei");
  ASSERT_EQ(machine.callStatus(entry, {kFile, foundation.peiServices()}), sim::status::success);
  // The file gets flash by section: its header and the image section's header may be read, not
  // run; the image's code may run; nothing may be written.
  auto& sentinel = machine.sentinel();
  for (const std::uint64_t header : {kFile, imageAddress - ffs::kSectionHeaderSize}) {
    EXPECT_EQ(sentinel.check(header, 4, sim::Sentinel::read, false), "");
    EXPECT_NE(sentinel.check(header, 4, sim::Sentinel::execute, false), "");
  }
  EXPECT_EQ(sentinel.check(entry, 1, sim::Sentinel::execute, false), "");
  for (const std::uint64_t address : {kFile, entry})
    EXPECT_NE(sentinel.check(address, 1, sim::Sentinel::write, false), "");

  auto& memory = machine.memory();
  const auto inFile = [&](std::uint64_t address, std::uint64_t size) {
    return address >= kFile && address + size <= kFile + out.ffs.size();
  };
  const auto installed = foundation.locate(sim::Guid::parse(sim::kBoardHookPpiGuid));
  ASSERT_TRUE(installed);
  // The descriptor may be copied to pool memory; what it points to is the module's own data.
  EXPECT_TRUE(inFile(memory.load<std::uint32_t>(installed->descriptor + 4), 16)) << "Guid";
  EXPECT_EQ(memory.load<std::uint32_t>(installed->descriptor + 8), installed->ppi);
  EXPECT_TRUE(inFile(installed->ppi, 9 * 4)) << std::hex << installed->ppi;

  // GetBoardTable(Unused, Unused, Unused, &Size, Unused, &Table), the sixth PPI member.
  const std::uint64_t size = sim::map::kPeiRamBase + sim::map::kPeiRamSize / 2, table = size + 8;
  const std::uint64_t getBoardTable = memory.load<std::uint32_t>(installed->ppi + 5 * 4);
  EXPECT_TRUE(inFile(getBoardTable, 1));
  machine.sentinel().grant(size, 12, sim::Sentinel::readWrite, "the consumer's size and pointer");
  machine.call(getBoardTable, {0, 0, 0, size, 0, table}, sim::ArgKind::u32);
  EXPECT_TRUE(inFile(memory.load<std::uint32_t>(table), memory.load<std::uint32_t>(size)))
      << std::hex << memory.load<std::uint32_t>(table);
  EXPECT_TRUE(platform.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, PeiPackageRunsInPlace,
                         ::testing::Values(ImageForm::pe32, ImageForm::te), [](const auto& info) {
                           return std::string(info.param == ImageForm::pe32 ? "Pe32" : "Te");
                         });

} // namespace
} // namespace fwpack
