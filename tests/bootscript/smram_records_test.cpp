// PCD tokens 55 and 56 are values that any DXE code can set. The instance in SMRAM takes the
// SMRAM record only where token 56 names 16 bytes wholly in SMRAM, and the boot-time record only
// where token 55 names 16 bytes wholly outside SMRAM, by the SMRAM map; otherwise it makes a
// SMRAM record of its own, or keeps no boot-time record and registers nothing that would act on
// one. Without the map it can place neither, and takes neither. The ordinary instance is not
// concerned: SMRAM is closed to it anyway. On both runners.
#include <functional>

#include "boot_fixture.h"

#include "sim/board/memory_map.h"

namespace bootscript_test {
namespace {

using SmramRecords = BothRunners;

constexpr std::uint64_t kSmramBase = sim::map::kSmramBase;
constexpr std::uint64_t kSmramEnd = sim::map::kSmramBase + sim::map::kSmramSize;

// Another SMRAM module's record: SMRAM pool that the SMM core handed out, empty.
std::uint64_t poolRecord(Boot& b) {
  const std::uint64_t record = *b.smm.pool().allocate(16);
  b.dxe.machine().sentinel().grant(record, 16, sim::Sentinel::readWrite,
                                   "another module's SMRAM record", true);
  b.memory().store(record, Record{});
  return record;
}

// The bytes of the 16 that a token names which nothing but the driver could change: those below
// SMRAM (the SMRAM instance's image starts where SMRAM begins) and, above SMRAM's start, those the
// board has memory for.
std::uint64_t watchedLength(std::uint64_t named) {
  return named < kSmramBase ? std::min<std::uint64_t>(16, kSmramBase - named)
                            : std::min<std::uint64_t>(16, kSmramEnd - named);
}

struct TokenCase {
  const char* name;
  std::function<std::uint64_t(Boot&)> value;
  bool taken;
};

TEST_P(SmramRecords, SmramRecordTokenIsTakenOnlyWhenItNamesSmram) {
  const TokenCase cases[] = {
      {"another module's record in the SMM core's pool", poolRecord, true},
      {"a record in the OS's memory", [](Boot& b) { return b.bs().allocateCallerData(16, 0x5A); },
       false},
      {"a record over SMRAM's lower edge", [](Boot&) { return kSmramBase - 8; }, false},
      {"a record over SMRAM's upper edge", [](Boot&) { return kSmramEnd - 8; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boot& b = make();
    b.start();
    const std::uint64_t named = c.value(b);
    b.pcd.set(kSmmToken, named);
    // What lies there now: a record that is not taken stays as it is.
    const std::uint64_t mapped = watchedLength(named);
    const auto before = b.memory().bytes(named, mapped);
    b.start(true);

    EXPECT_EQ(b.platform.callCount("SmmAllocatePool"), c.taken ? 0u : 1u);
    const std::uint64_t record = b.pcd.get(kSmmToken);
    if (c.taken) {
      EXPECT_EQ(record, named);
    } else {
      EXPECT_NE(record, named);
      EXPECT_TRUE(record >= sim::map::kSmramPoolBase && record + 16 <= kSmramEnd)
          << "a record of its own in SMRAM pool: 0x" << std::hex << record;
    }
    ASSERT_EQ(b.smm.notifications().size(), 1u);
    b.dxeReadyToLock();
    b.smm.installSmmReadyToLock();
    Record expected = b.bootRecord();
    expected.isSmmCopy = 1;
    EXPECT_EQ(b.smmRecord(), expected)
        << "the SMRAM record it took or made is the one it switched to";
    if (!c.taken)
      EXPECT_EQ(b.memory().bytes(named, mapped), before) << "the named bytes are never written";
  }
}

TEST_P(SmramRecords, BootTimeRecordTokenIsTakenInSmramOnlyWhenItLiesOutsideSmram) {
  const TokenCase cases[] = {
      {"the ordinary instance's record", [](Boot& b) { return b.pcd.get(kDxeToken); }, true},
      {"a record ending where SMRAM begins",
       [](Boot& b) {
         b.memory().store(kSmramBase - 16, Record{});
         return kSmramBase - 16;
       },
       true},
      {"a record in SMRAM", [](Boot& b) { return poolRecord(b); }, false},
      {"a record over SMRAM's lower edge", [](Boot&) { return kSmramBase - 8; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boot& b = make();
    b.start();
    const std::uint64_t named = c.value(b);
    b.pcd.set(kDxeToken, named);
    const auto before = b.memory().bytes(named, watchedLength(named));
    auto& smm = b.start(true);

    EXPECT_EQ(b.pcd.get(kDxeToken), named) << "the token is left as it was";
    EXPECT_NE(b.pcd.get(kSmmToken), 0u) << "its SMRAM record comes first, whatever token 55 says";
    EXPECT_EQ(b.smm.notifications().size(), c.taken ? 1u : 0u);
    if (b.runner() == sim::Runner::host)
      EXPECT_EQ(b.internals(smm).global<std::uint64_t>("CurrentState"), c.taken ? named : 0u);
    b.dxeReadyToLock();
    b.smm.installSmmReadyToLock();
    if (c.taken) {
      EXPECT_EQ(b.smmRecord().isSmmCopy, 1);
      EXPECT_EQ(b.smmRecord().isLocked, 1);
    } else {
      EXPECT_EQ(b.smmRecord(), Record{}) << "never switched to";
      EXPECT_EQ(b.memory().bytes(named, watchedLength(named)), before)
          << "the named bytes are never put to use";
    }
  }
}

// Token 55 unset: the instance in SMRAM creates the boot-time record, with no DXE event (DXE
// code must never call into SMRAM); its SMM notification locks the record from its SMRAM copy.
TEST_P(SmramRecords, SmramInstanceCreatesTheBootTimeRecordWithoutADxeEvent) {
  Boot& b = make();
  b.start(true);
  const std::uint64_t record = b.pcd.get(kDxeToken);
  EXPECT_NE(record, 0u);
  EXPECT_EQ(b.platform.callCount("CreateEvent"), 0u);
  EXPECT_EQ(b.platform.callCount("RegisterProtocolNotify"), 0u);
  ASSERT_EQ(b.smm.notifications().size(), 1u);
  EXPECT_TRUE(b.bs().events().empty()) << "its ready-to-boot event is closed at once too";
  b.dxeReadyToLock();
  EXPECT_EQ(b.bootRecord().isLocked, 0) << "no DXE notification";
  b.smm.installSmmReadyToLock();
  EXPECT_EQ(b.bootRecord().isLocked, 1) << "locked from the SMRAM copy";
  EXPECT_EQ(b.smmRecord().isLocked, 1);
  EXPECT_EQ(b.smmRecord().isSmmCopy, 1);
}

// Between DXE ready-to-lock and the switch, code outside SMRAM rewrites the boot-time record: it
// opens it again and names a table that SMM code would close and save. The SMRAM instance reads
// the record once and drops a table whose pages overlap SMRAM, or whose used bytes and terminator
// run past its pages; it then locks a record without a table, and nothing of SMRAM is written or
// saved.
TEST_P(SmramRecords, RewrittenBootTimeRecordNeverLeadsIntoSmram) {
  struct RewriteCase {
    const char* name;
    Record rewritten;
  };
  const RewriteCase cases[] = {
      {"pages that run into SMRAM", {kSmramBase - 0x1000, script::kHeaderLength, 2, 0, 0}},
      {"a terminator past its one page, at SMRAM's first byte",
       {kSmramBase - 0x1000, 0x1000 - script::kTerminatorLength + 1, 1, 0, 0}},
      {"a terminator past its pages, deep in SMRAM", {kSmramBase - 0x1000, 0x10'0000, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boot& b = make();
    b.start();
    b.start(true);
    b.dxeReadyToLock();
    const std::uint64_t record = b.pcd.get(kDxeToken);
    ASSERT_EQ(record, kSmramBase - 0x1000) << "the table named lies in the record's own page";
    b.memory().store(record, c.rewritten);
    const auto smramStart = b.memory().bytes(kSmramBase, 16);
    const std::size_t messages = b.lockBox.messages().size();
    b.smm.installSmmReadyToLock();

    EXPECT_EQ(b.smmRecord().scriptAddress, 0u) << "the table is dropped";
    EXPECT_EQ(b.smmRecord().isLocked, 1);
    EXPECT_EQ(b.memory().bytes(kSmramBase, 16), smramStart) << "nothing in SMRAM is written";
    for (const auto& sent : b.sent(messages))
      if (sent.operation == sim::lock_box::kSave)
        EXPECT_TRUE(sent.operands[0] + sent.operands[1] <= kSmramBase ||
                    sent.operands[0] >= sim::map::kSmramPoolBase)
            << "a save that reaches into SMRAM: " << sent;
  }
}

INSTANTIATE_ON_BOTH_RUNNERS(SmramRecords);

} // namespace
} // namespace bootscript_test
