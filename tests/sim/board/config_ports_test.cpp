// Configuration mechanism #1: CONFIG_ADDRESS at 0xCF8 selects a dword of a function's
// configuration space, the data ports reach its byte lanes, and the registers are the same ones
// the memory-mapped configuration space reaches.
#include <gtest/gtest.h>

#include "sim/board/config_ports.h"
#include "sim/platform/platform.h"
#include "support/expected_accesses.h"
#include "support/violations.h"

namespace {

using sim::pci::configAddress;
using testing_support::ExpectedAccesses;

constexpr sim::PciAddress kChipset{0, 31, 0};

// The data port's distance from 0xCFC is the byte offset in the selected dword. With 0x3A188086
// selected, two bytes at 0xCFE are lanes 2-3, 0x3A18, and one byte at 0xCFD is lane 1, 0x80.
TEST(ConfigPorts, ReachEachByteLaneOfTheSelectedDword) {
  sim::Platform platform;
  platform.portWrite(0xCF8, 4, configAddress(kChipset, 0x00));
  EXPECT_EQ(platform.portRead(0xCFC, 4), 0x3A18'8086u);
  EXPECT_EQ(platform.portRead(0xCFE, 2), 0x3A18u);
  EXPECT_EQ(platform.portRead(0xCFD, 1), 0x80u);
  // A byte write lands in its lane and leaves the others.
  platform.portWrite(0xCF8, 4, configAddress(kChipset, 0x0C));
  // Offset 0x0C plus lane 1 is register 0x0D. The 0x80 in lane 2 belongs to the header type and
  // must survive, which gives 0x00804000.
  platform.portWrite(0xCFD, 1, 0x40);
  EXPECT_EQ(platform.portRead(0xCFC, 4), 0x0080'4000u)
      << "LATENCY_TIMER written, HEADER_TYPE as it was";
  // Data accesses leave the selection alone, so one write to 0xCF8 serves several reads and writes
  // of the same dword.
  EXPECT_EQ(platform.bus().portDevice<sim::ConfigPorts>().addressLatch(),
            configAddress(kChipset, 0x0C));
  // The log names the register that the lane reaches, not the start of the selected dword: the
  // read at 0xCFE is reg 0x02, the one at 0xCFD reg 0x01.
  EXPECT_TRUE(ExpectedAccesses()
                  .portWrite(0xCF8, 4, configAddress(kChipset, 0))
                  .reaching("select 00:1F.0 reg 0x00")
                  .portRead(0xCFC, 4, 0x3A18'8086)
                  .reaching("00:1F.0 reg 0x00 (VENDOR_ID/DEVICE_ID)")
                  .portRead(0xCFE, 2, 0x3A18)
                  .reaching("00:1F.0 reg 0x02 (DEVICE_ID)")
                  .portRead(0xCFD, 1, 0x80)
                  .reaching("00:1F.0 reg 0x01 (VENDOR_ID)")
                  .portWrite(0xCF8, 4, configAddress(kChipset, 0x0C))
                  .portWrite(0xCFD, 1, 0x40)
                  .reaching("00:1F.0 reg 0x0D (LATENCY_TIMER)")
                  .portRead(0xCFC, 4, 0x0080'4000)
                  .reaching("00:1F.0 reg 0x0C (CACHE_LINE_SIZE/LATENCY_TIMER/HEADER_TYPE/BIST)")
                  .metBy(platform.log().hardware()));
}

// A value written through one path is read through the other, in both directions, and at the end
// through the bus directly. Separate copies of the registers would fail here.
TEST(ConfigPorts, ShareTheRegistersWithTheMemoryMappedSpace) {
  sim::Platform platform;
  platform.mmioWrite(0x800F'8044, 1, 0x85);
  platform.portWrite(0xCF8, 4, configAddress(kChipset, 0x44));
  EXPECT_EQ(platform.portRead(0xCFC, 1), 0x85u);
  platform.portWrite(0xCF8, 4, configAddress(kChipset, 0x40));
  platform.portWrite(0xCFC, 2, 0x1234);
  EXPECT_EQ(platform.mmioRead(0x800F'8040, 2), 0x1234u);
  EXPECT_EQ(platform.bus().configRead(kChipset, 0x40, 2), 0x1234u);
}

TEST(ConfigPorts, ReservedAddressBitsReadZero) {
  sim::Platform platform;
  // All ones leave the enable bit 31, the bus, device and function in bits 23-8 and the dword in
  // bits 7-2. Bits 30-24 and 1-0 drop out, hence 0x80FFFFFC.
  platform.portWrite(0xCF8, 4, 0xFFFF'FFFF);
  EXPECT_EQ(platform.portRead(0xCF8, 4), 0x80FF'FFFCu);
}

TEST(ConfigPorts, MisusedPortsAreViolations) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const struct {
    const char* name;
    std::uint32_t latch; // written to 0xCF8 first (0: nothing)
    std::uint16_t port;
    unsigned width;
    const char* message;
  } cases[] = {
      {"data while the enable bit is clear", 0, 0xCFC, 4, "has its enable bit clear"},
      {"a byte of the address register", 0, 0xCF9, 1, "CONFIG_ADDRESS takes 32-bit accesses"},
      {"a word of the address register", 0, 0xCF8, 2, "CONFIG_ADDRESS takes 32-bit accesses"},
      {"past the data dword", configAddress(kChipset, 0), 0xCFE, 4,
       "crosses the configuration data dword"},
      {"a register the function does not have", configAddress(kChipset, 0x48), 0xCFC, 4,
       "32-bit read of 00:1F.0 reg 0x48: no register at offset 0x48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The latch starts at 0 on a new platform, and the case with the clear enable bit depends on
    // that.
    sim::Platform platform;
    if (c.latch)
      platform.portWrite(0xCF8, 4, c.latch);
    // A refused read gives all ones of its width: one byte 0xFF, two bytes 0xFFFF. Four bytes are
    // written out because shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(platform.portRead(c.port, c.width),
              c.width == 4 ? 0xFFFF'FFFFu : (1u << (8 * c.width)) - 1);
    // The count includes the latch write before the read, so selecting even a missing register
    // must report nothing by itself; only the data access does.
    ASSERT_EQ(platform.violations().size(), 1u);
    EXPECT_NE(platform.violations()[0].find(c.message), std::string::npos)
        << platform.violations()[0];
  }
}

} // namespace
