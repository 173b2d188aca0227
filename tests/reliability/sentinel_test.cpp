// The memory sentinel: its rules on their own, its silence through whole boots of the real
// images, and the faults it must catch when the images are made to touch memory they were not
// given.
#include <gtest/gtest.h>

#include <functional>

#include "support/module_files.h"
#include "sim/scenario/boot.h"
#include "sim/machine/emu/emu_machine.h"
#include "sim/board/memory_map.h"
#include "sim/platform/sentinel.h"
#include "sim/platform/status.h"
#include "support/violations.h"

namespace {

using sim::Sentinel;

// Grants five ranges with different rights, frees one, then puts a table of accesses to check(),
// which returns an empty string for an allowed access and the refusal text otherwise.
TEST(SentinelRules, EachAccessIsJudgedByTheGrantThatHoldsIt) {
  Sentinel sentinel;
  // The odd length puts the end inside an aligned word: 19 bytes cover 0x1000 to 0x1012. One byte
  // at 0x1012 is therefore allowed, four bytes at 0x1010 reach 0x1013 and run past the end, and
  // one byte at 0x1013 belongs to no grant.
  sentinel.grant(0x1000, 19, Sentinel::readWrite, "a MAC list");
  sentinel.grant(0x2000, 0x100, Sentinel::read, "a service table");
  sentinel.grant(0x3000, 0x40, Sentinel::read | Sentinel::execute, "code");
  // The last argument marks the range as SMRAM. The same 8-byte read at 0x4000 then passes or
  // fails purely on whether the accessing code runs in SMM.
  sentinel.grant(0x4000, 16, Sentinel::readWrite, "an SMRAM record", true);
  sentinel.grant(0x5000, 0x4000, Sentinel::readWrite, "table pages");
  // A revoked range is remembered with its name: 0x6000 lies within the 0x4000 bytes from 0x5000,
  // so it is refused as freed memory and not as memory never handed out.
  sentinel.revoke(0x5000, "FreePages");
  struct Case {
    std::uint64_t address;
    unsigned size;
    Sentinel::Access kind;
    bool inSmram;
    const char* refusal; // empty: allowed
  };
  const Case cases[] = {
      {0x1000, 8, Sentinel::write, false, ""},
      {0x1012, 1, Sentinel::write, false, ""},
      {0x1010, 4, Sentinel::write, false,
       "write of 4 bytes at 0x1010 runs past the end of a MAC list"},
      {0x1013, 1, Sentinel::read, false, "read of 1 bytes at 0x1013 outside anything handed out"},
      {0x2008, 8, Sentinel::read, false, ""},
      {0x2008, 8, Sentinel::write, false, "not allowed in a service table"},
      {0x2000, 1, Sentinel::execute, false, "fetch of 1 bytes at 0x2000 not allowed"},
      {0x3010, 3, Sentinel::execute, false, ""},
      {0x3010, 4, Sentinel::write, false, "not allowed in code"},
      {0x4000, 8, Sentinel::read, true, ""},
      {0x4000, 8, Sentinel::read, false, "by code that does not run in SMM"},
      {0x6000, 4, Sentinel::write, false, "into freed memory: table pages"},
      {0x0FFF, 1, Sentinel::read, false, "outside anything handed out"},
  };
  for (const auto& c : cases) {
    const std::string refusal = sentinel.check(c.address, c.size, c.kind, c.inSmram);
    // Allowed cases need an exact comparison, since searching for an empty string succeeds in any
    // text and would let a wrong refusal pass.
    if (*c.refusal == '\0')
      EXPECT_EQ(refusal, "") << std::hex << c.address;
    else
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
  // Of the 13 cases above, 5 are allowed and 8 refused. A new refused case must raise this number
  // too.
  EXPECT_EQ(sentinel.findings().size(), 8u) << "every refusal is kept";
}

TEST(SentinelRules, OwnershipChangesAreRecorded) {
  Sentinel sentinel;
  sentinel.grant(0x1000, 12, Sentinel::readWrite, "AllocatePool (12 bytes)");
  // The second range starts at 0x1008, inside the first, which ends at 0x100B. Overlapping live
  // grants throw, so a byte has one owner at a time.
  EXPECT_THROW(sentinel.grant(0x1008, 8, Sentinel::readWrite, "a second owner"), std::logic_error);
  // Restricting narrows the rights of a live grant and keeps the reason, which the refused write
  // must then quote; reading stays allowed.
  EXPECT_TRUE(sentinel.restrict(0x1000, Sentinel::read, "installed by InstallPpi"));
  EXPECT_NE(sentinel.check(0x1000, 4, Sentinel::write, false).find("installed by InstallPpi"),
            std::string::npos);
  EXPECT_EQ(sentinel.check(0x1000, 4, Sentinel::read, false), "");
  // 0x1004 lies inside the grant but is not its start. The refused call leaves the grant in place,
  // so the revoke at 0x1000 still succeeds.
  EXPECT_FALSE(sentinel.revoke(0x1004, "FreePages")) << "only a whole grant is given back";
  EXPECT_TRUE(sentinel.revoke(0x1000, "FreePages"));
  // Freed memory can be granted again, here with a larger size than before.
  EXPECT_NO_THROW(sentinel.grant(0x1000, 0x1000, Sentinel::readWrite, "the same memory again"));
}

class SentinelOnImages : public ::testing::Test {
protected:
  // Replaces the fixture's boot. The previous one is destroyed, so references taken from an
  // earlier start() must not be used afterwards.
  sim::Boot& start(sim::BootPlan plan = {}) {
    boot = std::make_unique<sim::Boot>(std::move(plan), sim::Runner::emulator,
                                       testing_support::moduleFiles());
    return *boot;
  }
  // Joins the findings of both phases, DXE first and PEI after. It needs a boot made by start().
  std::vector<std::string> findings() {
    std::vector<std::string> all = boot->dxe().machine().sentinel().findings();
    for (const auto& f : boot->pei().machine().sentinel().findings())
      all.push_back(f);
    return all;
  }
  std::unique_ptr<sim::Boot> boot;
};

TEST_F(SentinelOnImages, IsQuietThroughAWholeBoot) {
  sim::BootPlan plan;
  plan.slot9Calls = 400; // the table grows and its first pages are freed
  auto& b = start(plan);
  ASSERT_EQ(b.runPei().entryStatus, sim::status::success);
  for (auto status : b.startDxe())
    ASSERT_EQ(status, sim::status::success);
  b.callSlots();
  b.readyToLock();
  b.programRegister(*b.instance(true));
  b.suspend();
  ASSERT_TRUE(b.resume().ok());
  // Proves that the table did grow and give back its first pages; without this, silence would say
  // nothing about accesses after the free.
  EXPECT_EQ(b.dxe().bootServices().freed().size(), 1u);
  // The streamed front() is evaluated only when the expectation fails, so it is not reached on an
  // empty list.
  EXPECT_TRUE(findings().empty()) << findings().front();
  EXPECT_TRUE(b.platform().violations().empty()) << b.platform().violations().front();
}

// Each case makes a real image touch memory it was not given; the run must stop there, naming
// the access, the memory and the instruction.
TEST_F(SentinelOnImages, StopsTheImageAtTheFirstForbiddenAccess) {
  testing_support::ExpectViolations violationsAreTheSubject;
  struct Case {
    const char* name;
    std::function<void(sim::Boot&)> fault;
    std::vector<const char*> message;
  };
  auto slot = [](sim::Boot& b, unsigned index, std::initializer_list<std::uint64_t> args) {
    auto& dxe = *b.instance(false);
    const auto function =
        b.dxe().machine().memory().load<std::uint64_t>(b.protocolOf(dxe) + 8 * index);
    b.dxe().call(dxe, function, args);
  };
  const Case cases[] = {
      {"PPI bytes into a 3-byte buffer",
       [](sim::Boot& b) {
         b.pei().getBoardBytes(b.pei().callerBuffer(3), b.pei().callerBuffer(1));
       },
       {"sentinel: write of", "a caller's 3-byte record", "(instruction at 0xfffc",
        "BoardHookPei.efi (pei) +0x", "(PeiHookGetBoardBytes+0x"}},
      {"PPI table size into the PEI Services table",
       [](sim::Boot& b) {
         b.pei().getBoardTable(b.pei().foundation().table() + 24, b.pei().callerBuffer(4));
       },
       {"sentinel: write of 4 bytes", "not allowed in the PEI Services table"}},
      {"policy fill into a record one byte short",
       [&](sim::Boot& b) { slot(b, 8, {b.dxe().bootServices().allocateCallerData(2425)}); },
       {"write of 1 bytes at", "the nearest below is a caller's 2425-byte record"}},
      {"slot 3 over the driver's own protocol table",
       [&](sim::Boot& b) { slot(b, 3, {b.protocolOf(*b.instance(false))}); },
       {"sentinel: write of 8 bytes", "not allowed in BoardHookDxe.efi"}},
      {"slot 3 from outside SMRAM onto the SMRAM record",
       [&](sim::Boot& b) { slot(b, 3, {b.pcd().get(56)}); },
       {"SmmAllocatePool (16 bytes) by dxe-smm", "by code that does not run in SMM"}},
      {"a call into a caller's record",
       [](sim::Boot& b) {
         const auto record = b.dxe().bootServices().allocateCallerData(16, 0xC3);
         b.dxe().call(*b.instance(false), record, {});
       },
       {"fetch of 1 bytes at", "not allowed in a caller's 16-byte record"}},
      {"an entry into the table's freed pages",
       [](sim::Boot& b) {
         auto& memory = b.dxe().machine().memory();
         const auto record = b.pcd().get(55);
         b.programRegister(*b.instance(false));
         const auto first = memory.load<std::uint64_t>(record);
         for (int i = 1; i < 356; ++i)
           b.programRegister(*b.instance(false));
         ASSERT_EQ(b.dxe().bootServices().freed().size(), 1u);
         // A record that still names the old pages, as a second recorder that missed the
         // growth would: the driver's next entry lands in freed memory.
         memory.store<std::uint64_t>(record, first);
         b.programRegister(*b.instance(false));
       },
       {"into freed memory", "FreePages by dxe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& b = start();
    ASSERT_EQ(b.runPei().entryStatus, sim::status::success);
    b.startDxe();
    std::string what;
    try {
      c.fault(b);
    } catch (const sim::emu::EmuError& e) {
      what = e.what();
    }
    for (const char* part : c.message)
      EXPECT_NE(what.find(part), std::string::npos) << "message: " << what;
    ASSERT_EQ(findings().size(), 1u) << "one finding, the first forbidden access";
    EXPECT_EQ(b.platform().violations().size(), 1u);
  }
}

// The instruction-count report may run without the checks: the counts do not change.
TEST_F(SentinelOnImages, CountsTheSameInstructionsWithAndWithoutTheChecks) {
  std::uint64_t counted[2];
  for (bool on : {true, false}) {
    // Both settings start from a new boot, so they measure the same calls from the same state.
    auto& b = start();
    b.runPei();
    // The unchecked cast relies on start() choosing the emulator runner.
    auto& pei = static_cast<sim::EmuMachine&>(b.pei().machine());
    pei.enforceSentinel(on);
    // Taken after the PEI entry and after the switch, so the difference covers only the two calls
    // that follow.
    const auto before = pei.cpu().instructionCount();
    b.pei().readBoardGpio();
    b.pei().getBoardTable(b.pei().callerBuffer(4), b.pei().callerBuffer(4));
    // The flag serves as the index: 1 with the checks, 0 without. The loop visits both values, so
    // both elements are set before they are compared.
    counted[on] = pei.cpu().instructionCount() - before;
  }
  EXPECT_EQ(counted[0], counted[1]);
}

} // namespace
