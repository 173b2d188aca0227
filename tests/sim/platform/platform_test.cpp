// The platform model's strictness, fault injection and allocators.
#include <gtest/gtest.h>

#include "sim/platform/allocator.h"
#include "sim/machine/host/host_machine.h"
#include "sim/board/memory_map.h"
#include "sim/services/pei_foundation.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;

// Two port and two MMIO accesses go to addresses that a default platform has no device for. A read
// yields ones only as wide as the access: 0xFF for one byte, 0xFFFFFFFF for four.
TEST(Platform, UnmodelledDevicesAreViolationsThatReadAllOnes) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  EXPECT_EQ(platform.portRead(0x80, 1), 0xFFu);
  platform.portWrite(0x81, 2, 0x1234);
  EXPECT_EQ(platform.mmioRead(0xFED0'0000, 4), 0xFFFF'FFFFu);
  platform.mmioWrite(0xFED0'0004, 4, 1);
  // An assertion rather than an expectation, since the lines below index entries 0 and 3.
  // Violations keep the order of the accesses, so entry 3 is the MMIO write.
  ASSERT_EQ(platform.violations().size(), 4u);
  EXPECT_NE(platform.violations()[0].find("0x0080"), std::string::npos);
  EXPECT_NE(platform.violations()[3].find("0xFED00004"), std::string::npos);
  EXPECT_EQ(platform.log().size(), 4u) << "the accesses are logged all the same";
}

TEST(Platform, GpioRegistersTakeOnlyDwordAccesses) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  platform.portRead(0x530, 1);
  platform.portWrite(0x534, 2, 0);
  EXPECT_EQ(platform.violations().size(), 2u);
}

TEST(Platform, FaultsHitTheChosenCall) {
  sim::Platform platform;
  sim::HostMachine machine(platform, "test");
  sim::Service service{"Probe", {}, sim::ArgKind::uintn, true,
                       [](sim::Machine&, const auto&) { return status::success; }};
  // The last field picks the call, counted from 1: only the second of the three fails, and the
  // fault does not persist. The failed call still counts towards callCount.
  platform.inject({"Probe", status::deviceError, 2});
  std::vector<std::uint64_t> results;
  for (int i = 0; i < 3; ++i)
    results.push_back(platform.invoke(machine, service, {}));
  EXPECT_EQ(results, (std::vector<std::uint64_t>{status::success, status::deviceError, status::success}));
  EXPECT_EQ(platform.callCount("Probe"), 3u);
}

TEST(Platform, UnexpectedPeiServiceIsAViolation) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  sim::HostMachine machine(platform, "pei");
  sim::PeiFoundation foundation(machine);
  auto& memory = machine.memory();
  const std::uint64_t table = memory.loadPointer(foundation.peiServices(), 8);
  // peiServices() is the address of a pointer to the table, hence the load above. The table opens
  // with a 24-byte header; skipping one 8-byte entry after it reaches the second service.
  const std::uint64_t reInstallPpi = memory.loadPointer(table + 24 + 8, 8);
  EXPECT_EQ(machine.call(reInstallPpi, {foundation.peiServices(), 0}), status::unsupported);
  ASSERT_EQ(platform.violations().size(), 1u);
  EXPECT_NE(platform.violations()[0].find("ReInstallPpi"), std::string::npos);
}

TEST(PageAllocator, HandsOutTopDownBelowTheLimitAndReusesFreedPages) {
  // The region ends at 0x7E100000, so four 4 KiB pages from the top start at 0x7E0FC000.
  sim::PageAllocator pages("nvs", 0x7E00'0000, 0x10'0000);
  const auto a = pages.allocate(4, 0xFFFF'FFFF, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 0x7E0F'C000u);
  // The limit is the last byte an allocation may occupy: two pages ending exactly at 0x7E0FBFFF
  // fit.
  const auto b = pages.allocate(2, 0x7E0F'BFFF, 10);
  EXPECT_EQ(*b, 0x7E0F'A000u);
  const auto low = pages.allocate(1, 0x7E00'0FFF, 10);
  EXPECT_EQ(*low, 0x7E00'0000u);
  EXPECT_FALSE(pages.allocate(1, 0x7E00'0FFF, 10)) << "nothing left below that limit";
  EXPECT_FALSE(pages.free(*a, 3)) << "a free must name a whole allocation";
  EXPECT_TRUE(pages.free(*a, 4));
  EXPECT_EQ(*pages.allocate(4, 0xFFFF'FFFF, 10), *a);
  // 0x100 pages is the whole region, of which seven are still held.
  EXPECT_FALSE(pages.allocate(0x100, 0xFFFF'FFFF, 10)) << "more than is free";
}

} // namespace
