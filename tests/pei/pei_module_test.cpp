// BoardHookPei's behaviour, one scenario for both runners: the host-compiled module and the
// real image running in place from flash under the emulator.
#include <gtest/gtest.h>

#include <memory>

#include "sim/platform/guid.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "sim/scenario/pei_phase.h"
#include "support/board_expectations.h"
#include "support/expected_accesses.h"
#include "support/module_files.h"

namespace {

using sim::Access;
namespace status = sim::status;

// Runs the PEI module's entry and PPI services on a simulated platform and checks results, memory
// and the access log. Each test starts with start(), which builds a new platform and phase, or
// with startAndInstall(), which also runs the entry and then empties the log. Log checks after the
// latter therefore see only the service calls the test makes. Pointer-sized data is read through
// ptr(), so the same expectations hold on both runners.
class PeiModule : public ::testing::TestWithParam<sim::Runner> {
protected:
  void start(sim::Board board = {}) {
    platform = std::make_unique<sim::Platform>(board);
    pei = std::make_unique<sim::PeiPhase>(*platform, GetParam(), testing_support::moduleFiles());
  }
  void startAndInstall(sim::Board board = {}) {
    start(board);
    ASSERT_EQ(pei->runEntry(), status::success);
    platform->log().clear();
  }
  sim::GuestMemory& memory() { return pei->machine().memory(); }
  unsigned ptr() { return pei->machine().pointerSize(); }

  // Declared before pei, which is built on it: members are destroyed in reverse order, so the
  // phase goes first.
  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::PeiPhase> pei;
};

TEST_P(PeiModule, EntryInstallsOneDescriptorFromPoolAndNothingElse) {
  // The entry must behave the same for a null file header and for one near the top of the 32-bit
  // range.
  for (std::uint64_t ffsHeader : {std::uint64_t{0}, std::uint64_t{0xFFFF'FFF0}}) {
    start();
    ASSERT_EQ(pei->runEntry(ffsHeader), status::success);
    const auto& log = platform->log().entries();
    ASSERT_EQ(log.size(), 2u) << "only AllocatePool and InstallPpi, no hardware access";
    EXPECT_EQ(log[0].name, "AllocatePool");
    EXPECT_EQ(log[0].args[0], pei->foundation().peiServices());
    // Flags, GUID pointer and PPI pointer are each pointer-sized, so the size follows the runner:
    // 3 * 4 = 12 bytes or 3 * 8 = 24.
    EXPECT_EQ(log[0].args[1], 3u * ptr()) << "one descriptor: 12 bytes on IA-32";
    EXPECT_EQ(log[1].name, "InstallPpi");

    const auto installed = pei->foundation().locate(sim::Guid::parse(sim::kBoardHookPpiGuid));
    ASSERT_TRUE(installed);
    const std::uint64_t descriptor = installed->descriptor;
    EXPECT_EQ(log[1].args[1], descriptor);
    EXPECT_TRUE(pei->foundation().pool().contains(descriptor)) << "the descriptor lives in pool";
    // 0x10 marks a PPI and 0x8000'0000 ends the descriptor list. Without the end mark the PEI core
    // would read on past this single descriptor. The flags are read at pointer width, so any upper
    // half must be zero.
    EXPECT_EQ(memory().loadPointer(descriptor, ptr()), 0x8000'0010u);
    const std::uint64_t guidAddress = memory().loadPointer(descriptor + ptr(), ptr());
    EXPECT_EQ(sim::readGuid(memory(), guidAddress), sim::Guid::parse(sim::kBoardHookPpiGuid));
    if (GetParam() == sim::Runner::emulator) {
      const auto& module = pei->module();
      for (std::uint64_t address : {guidAddress, installed->ppi})
        EXPECT_TRUE(address >= module.base && address < module.base + module.size)
            << "the GUID and the PPI are constants of the image";
    }
  }
}

TEST_P(PeiModule, PpiTableHasFourMembersInPlace) {
  startAndInstall();
  for (unsigned member : {1u, 2u, 6u, 7u, 8u})
    EXPECT_EQ(pei->ppiMember(member), 0u) << "member " << member;
  for (unsigned member : {0u, 3u, 4u, 5u})
    EXPECT_NE(pei->ppiMember(member), 0u) << "member " << member;
}

struct EntryStatusCase {
  const char* failing;
  std::uint64_t status;
  std::uint64_t expected;
  bool installCalled;
};

// Adds nothing to the fixture; it gives the status cases a suite name of their own, which needs
// its own instantiation below.
class PeiEntryStatus : public PeiModule {};

TEST_P(PeiEntryStatus, FollowsTheServicesStatus) {
  // An error is returned unchanged, and a failed allocation stops the entry before InstallPpi. A
  // warning has the top bit clear, so status 4 counts as success and comes back as success, not as
  // 4.
  const EntryStatusCase cases[] = {
      {"AllocatePool", status::outOfResources, status::outOfResources, false},
      {"InstallPpi", status::outOfResources, status::outOfResources, true},
      {"InstallPpi", status::invalidParameter, status::invalidParameter, true},
      {"InstallPpi", 4 /* a warning */, status::success, true},
  };
  for (const auto& c : cases) {
    start();
    // The fault goes in between start() and runEntry(): start() replaces the platform, and the
    // entry makes the calls that are to fail.
    platform->inject({c.failing, c.status, 0});
    EXPECT_EQ(pei->runEntry(), c.expected) << c.failing << " " << status::name(c.status);
    EXPECT_EQ(platform->callCount("InstallPpi"), c.installCalled ? 1u : 0u);
  }
}

TEST_P(PeiModule, ReturnFalseAndBoardBytes) {
  startAndInstall();
  EXPECT_FALSE(pei->returnFalse());
  EXPECT_TRUE(platform->log().entries().empty());

  // Both buffers are larger than the answer and filled with 0xFF, so a write past the four board
  // bytes or the single extra byte would show.
  const std::uint64_t bytes = pei->callerBuffer(8, 0xFF), extra = pei->callerBuffer(2, 0xFF);
  EXPECT_EQ(pei->getBoardBytes(bytes, extra, 0x5A5A'5A5A), status::success);
  EXPECT_EQ(memory().bytes(bytes, 8),
            (std::vector<std::uint8_t>{0x35, 0x08, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(memory().bytes(extra, 2), (std::vector<std::uint8_t>{0x03, 0xFF}));
  EXPECT_TRUE(platform->log().entries().empty());
}

// Start values of the three GPIO registers; the expected answer is bit 15 of level alone, so
// 0xFFFF'7FFF gives false although every other bit is set.
struct GpioCase {
  std::uint32_t enable0, enable1, level;
  bool expected;
};

TEST_P(PeiModule, ReadBoardGpioSetsBothEnablesThenReadsTheLevel) {
  const GpioCase cases[] = {
      {0x0000'0000, 0x0000'0000, 0x0000'8000, true},
      {0xFFFF'7FFF, 0x1234'0001, 0xFFFF'7FFF, false},
      {0x0000'8000, 0xFFFF'FFFF, 0x0000'0000, false}, // bit 15 already set: written back as read
      {0xA5A5'A5A5, 0x5A5A'5A5A, 0xFFFF'FFFF, true},
  };
  for (const auto& c : cases) {
    sim::Board board;
    board.gpio = {c.enable0, c.enable1, c.level};
    startAndInstall(board);
    EXPECT_EQ(pei->readBoardGpio(), c.expected);
    // Order, width and value all count. Each enable is read, gets bit 15 added and is written back
    // with its other bits kept: 0x1234'0001 becomes 0x1234'8001. The level is read last and not
    // written.
    const auto expected = testing_support::ExpectedAccesses()
                              .portRead(0x530, 4, c.enable0)
                              .portWrite(0x530, 4, c.enable0 | 0x8000)
                              .portRead(0x534, 4, c.enable1)
                              .portWrite(0x534, 4, c.enable1 | 0x8000)
                              .portRead(0x538, 4, c.level);
    EXPECT_TRUE(expected.metBy(platform->log().entries()));
  }
}

TEST_P(PeiModule, BoardTableIsHandedOutByAddressExactToTheByte) {
  startAndInstall();
  // The 0xEE fill shows how wide the size write is: four bytes change and the next four must stay,
  // even where pointers have eight.
  const std::uint64_t size = pei->callerBuffer(8, 0xEE), table = pei->callerBuffer(8, 0xEE);
  // Success is 1 here, whereas getBoardBytes answers with status::success.
  EXPECT_EQ(pei->getBoardTable(size, table, 0x1111), 1u);
  EXPECT_EQ(memory().load<std::uint32_t>(size), 452u);
  EXPECT_EQ(memory().bytes(size + 4, 4), std::vector<std::uint8_t>(4, 0xEE));
  const std::uint64_t address = memory().loadPointer(table, ptr());
  EXPECT_EQ(memory().bytes(address, 452), testing_support::expectedBoardTable());

  // The same constant on every call, never a copy.
  const std::uint64_t again = pei->callerBuffer(8);
  pei->getBoardTable(size, again);
  EXPECT_EQ(memory().loadPointer(again, ptr()), address);
  // The whole table must lie inside the image, so its end may equal the image's end but not pass
  // it.
  if (GetParam() == sim::Runner::emulator)
    EXPECT_TRUE(address > pei->module().base && address + 452 <= pei->module().base + pei->module().size);
  EXPECT_TRUE(platform->log().entries().empty());
}

INSTANTIATE_ON_BOTH_RUNNERS(PeiModule);
INSTANTIATE_ON_BOTH_RUNNERS(PeiEntryStatus);

} // namespace
