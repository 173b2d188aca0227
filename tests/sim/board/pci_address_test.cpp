// The host side's one home for PCI configuration addresses: a register's mechanism #1 value and
// its memory-mapped address, and back.
#include <gtest/gtest.h>

#include "sim/board/pci_address.h"

namespace {

// The memory-mapped form is 0x80000000 + bus << 20 + device << 15 + function << 12 + offset. For
// 0:31.0 offset 0x44 that is 0x800F8044.
TEST(PciAddress, BothFormsOfARegisterAndBack) {
  const struct {
    sim::PciAddress function;
    std::uint16_t offset;
    std::uint32_t configAddress;
    std::uint64_t mmconfig;
  } cases[] = {
      {{0, 31, 0}, 0x44, 0x8000'F844, 0x800F'8044},
      {{0, 3, 2}, 0x18, 0x8000'1A18, 0x8001'A018},
      {{0x02, 0, 1}, 0x10, 0x8002'0110, 0x8020'1010},
      {{0x0F, 5, 2},
       0x480,
       0x800F'2A80,
       0x80F2'A480}, // mechanism #1 reaches only the first 256 bytes
      {{0xFF, 31, 7}, 0xFFC, 0x80FF'FFFC, 0x8FFF'FFFC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function.str());
    EXPECT_EQ(sim::pci::configAddress(c.function, c.offset), c.configAddress);
    EXPECT_EQ(sim::pci::mmconfigAddress(c.function, c.offset), c.mmconfig);
    const auto back = sim::pci::fromMmconfig(c.mmconfig);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (sim::ConfigRegister{c.function, c.offset}));
    // Lane 3 stands for data port 0xCFF. The way back keeps only offset bits 7-2, so 0x480 returns
    // as 0x80 + 3 = 0x83.
    const auto selected = sim::pci::fromConfigAddress(c.configAddress, 3);
    EXPECT_EQ(selected.function, c.function);
    EXPECT_EQ(selected.offset, (c.offset & 0xFC) + 3) << "the dword, and the data port's lane";
  }
  // The addresses just below and just above the 256 MB space give no register; the last case of
  // the table is its last dword.
  EXPECT_FALSE(sim::pci::fromMmconfig(0x7FFF'FFFF));
  EXPECT_FALSE(sim::pci::fromMmconfig(0x9000'0000));
  EXPECT_EQ(sim::PciAddress({0x0F, 5, 2}).str(), "0F:05.2");
}

} // namespace
