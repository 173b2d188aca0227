// The CPU register access protocol: the address it reports for a register, its reads and writes
// of the same register that memory reaches through the configuration space, and its refusals.
#include <gtest/gtest.h>

#include "sim/machine/host/host_machine.h"
#include "sim/platform/guid.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "sim/services/boot_services.h"
#include "sim/services/cpu_register_access.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;

// Calls the protocol the way a module does, through function pointers read out of its interface in
// simulated memory, and checks the results against the platform's own view. One test follows a
// single register through address, read and write, then reads it back by MMIO; the other counts
// the violations that refused calls leave.
class CpuRegisterProtocol : public ::testing::Test {
protected:
  sim::Platform platform;
  sim::HostMachine machine{platform, "dxe"};
  sim::BootServices bootServices{machine};
  sim::CpuRegisterAccess cpu{bootServices};

  // Slots are 8 bytes wide, so member(2) loads the pointer at interface + 16.
  std::uint64_t member(unsigned index) {
    return machine.memory().loadPointer(cpu.interface() + 8 * index, 8);
  }
};

TEST_F(CpuRegisterProtocol, ReportsTheAddressAndReachesTheSameRegisterAsMemory) {
  EXPECT_EQ(bootServices.locate(sim::Guid::parse(sim::kCpuRegisterAccessProtocolGuid))->interface,
            cpu.interface());
  const std::uint64_t size = bootServices.allocateCallerData(8, 4);
  EXPECT_EQ(machine.call(member(0), {0, 1, 0x1200'4A80, size}), 0x80F2'A480u);
  EXPECT_EQ(machine.call(member(1), {0, 1, 0x1200'4A80}, sim::ArgKind::u32), 0x4C00'0000u);
  EXPECT_EQ(machine.call(member(2), {0, 1, 0x1200'4A80, 0xA5A5'0001}), status::success);
  // Counted before the mmioRead below, so that the test's own read cannot be part of the number.
  const auto hardware = platform.log().hardware().size();
  EXPECT_EQ(platform.mmioRead(0x80F2'A480, 4), 0xA5A5'0001u);
  EXPECT_EQ(hardware, 0u) << "the protocol's own accesses are its calls, not device accesses";
  EXPECT_TRUE(platform.violations().empty());
}

TEST_F(CpuRegisterProtocol, UnmappedRegistersAndOtherSizesAreViolations) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const std::uint64_t size = bootServices.allocateCallerData(8, 4);
  machine.call(member(0), {1, 1, 0x1200'4A80, size});
  EXPECT_EQ(machine.call(member(1), {0, 2, 0x1200'4A80}, sim::ArgKind::u32), 0xFFFF'FFFFu);
  EXPECT_EQ(machine.call(member(2), {0, 1, 0x1200'4A84, 0}), status::invalidParameter);
  // The register is the one the first test reaches; only the size byte differs, 8 in place of 4,
  // so the size alone causes the fourth violation.
  machine.memory().store<std::uint8_t>(size, 8);
  machine.call(member(0), {0, 1, 0x1200'4A80, size});
  EXPECT_EQ(platform.violations().size(), 4u);
}

} // namespace
