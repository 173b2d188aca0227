// The built BoardHookPei.efi as a firmware build receives it.
#include <gtest/gtest.h>

#include "support/module_files.h"
#include "sim/platform/guid.h"
#include "sim/board/memory_map.h"
#include "sim/pe/pe_image.h"
#include "sim/scenario/pei_phase.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace {

// Checks the built PEI image in two ways: by its PE headers, and by how it behaves once moved.
// Both tests load the file through peiImage(). The relocation test takes only the link base from
// it, boots the module at two bases on separate platforms, then compares addresses by their
// difference and data by equality.
sim::pe::PeImage peiImage() { return sim::pe::PeImage::load(BOARDHOOK_PEI_IMAGE); }

TEST(PeiImage, IsAnIa32BootServiceDriverThatRunsInPlace) {
  const auto image = peiImage();
  EXPECT_EQ(image.machine(), sim::pe::Machine::i386);
  EXPECT_FALSE(image.isPe32Plus());
  EXPECT_EQ(image.subsystem(), 11) << "EFI boot-service driver";
  EXPECT_GE(image.imageBase(), sim::map::kFlashBase);
  // The sum is the first address past the image, so an end of exactly 4 GiB is allowed: the last
  // byte then sits at 0xFFFF'FFFF.
  EXPECT_LE(image.imageBase() + image.sizeOfImage(), 0x1'0000'0000ull) << "below 4 GiB";
  EXPECT_EQ(image.sectionAlignment(), image.fileAlignment());
  EXPECT_TRUE(image.fileIsMemoryImage()) << "the file bytes must be the running image";
  EXPECT_FALSE(image.relocations().empty());
  for (const auto& section : image.sections())
    EXPECT_FALSE(section.writable()) << section.name << ": flash is read-only while the module runs";
  EXPECT_LT(image.entryRva(), image.sizeOfImage());
}

// Every absolute address of the image must carry a relocation: moved to another flash address
// through its relocation table, the module gives the same answers with its addresses moved.
TEST(PeiImage, RelocationsAreComplete) {
  const std::uint64_t linked = peiImage().imageBase();
  // 4 MiB lower. An absolute address without a relocation entry would keep its linked value and
  // show a difference of 0 instead of 0x0040'0000.
  const std::uint64_t moved = linked - 0x0040'0000;
  struct Result {
    std::uint64_t descriptorGuid, ppi, table;
    std::vector<std::uint8_t> bytes, tableBytes;
    bool level;
  };
  // The platform dies when the lambda returns, so everything to compare is copied into Result,
  // including the 452 table bytes behind the returned address.
  auto boot = [](std::uint64_t base) {
    sim::Platform platform;
    auto files = testing_support::moduleFiles();
    files.peiBase = base;
    sim::PeiPhase pei(platform, sim::Runner::emulator, files);
    EXPECT_EQ(pei.module().base, base);
    EXPECT_EQ(pei.runEntry(), sim::status::success);
    auto& memory = pei.machine().memory();
    const auto installed = pei.foundation().locate(sim::Guid::parse(sim::kBoardHookPpiGuid));
    Result result{};
    // On IA-32 the descriptor is three 4-byte fields, flags first, so the GUID pointer is at
    // offset 4.
    result.descriptorGuid = memory.load<std::uint32_t>(installed->descriptor + 4);
    result.ppi = installed->ppi;
    const std::uint64_t bytes = pei.callerBuffer(4), extra = pei.callerBuffer(1);
    pei.getBoardBytes(bytes, extra);
    result.bytes = memory.bytes(bytes, 4);
    const std::uint64_t size = pei.callerBuffer(4), table = pei.callerBuffer(4);
    pei.getBoardTable(size, table);
    result.table = memory.load<std::uint32_t>(table);
    result.tableBytes = memory.bytes(result.table, 452);
    result.level = pei.readBoardGpio();
    EXPECT_TRUE(platform.violations().empty());
    return result;
  };
  const Result atLinked = boot(linked), atMoved = boot(moved);
  const std::uint64_t delta = linked - moved;
  EXPECT_EQ(atLinked.descriptorGuid - atMoved.descriptorGuid, delta);
  EXPECT_EQ(atLinked.ppi - atMoved.ppi, delta);
  EXPECT_EQ(atLinked.table - atMoved.table, delta);
  EXPECT_EQ(atLinked.bytes, atMoved.bytes);
  EXPECT_EQ(atLinked.tableBytes, atMoved.tableBytes);
  EXPECT_EQ(atLinked.level, atMoved.level);
}

} // namespace
