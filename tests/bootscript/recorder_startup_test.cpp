// The recorder's start-up and ready-to-lock handling as the driver image shows them: through
// its entry, the platform's ready-to-lock signals and what reaches PCD and the lock box. One
// scenario for both runners.
#include "boot_fixture.h"

#include "sim/board/memory_map.h"

namespace bootscript_test {
namespace {

using Startup = BothRunners;

// Returns the call names from the first occurrence of the given name to the end of the log, that
// name included. If the name was never logged, find yields end() and the result is empty, so a
// comparison with an expected list fails instead of reading past the log.
std::vector<std::string> callsAfter(const sim::AccessLog& log, const std::string& first) {
  auto names = log.callNames();
  auto it = std::find(names.begin(), names.end(), first);
  return {it, names.end()};
}

// Start-up without SMM Base2 and with a token that reads 0: the recorder has to allocate a record,
// publish its address through the token and arm the ready-to-lock event.
TEST_P(Startup, FirstInstanceCreatesTheRecordAndWatchesForReadyToLock) {
  Boot& b = make({.smmBase2 = false});
  b.start();
  const std::uint64_t record = b.pcd.get(kDxeToken);
  EXPECT_EQ(b.bs().acpiNvs().blocks().count(record), 1u) << "one page of ACPI NVS";
  EXPECT_EQ(b.bs().acpiNvs().blocks().at(record).pages, 1u);
  // The whole page has to end at or below 4 GB, so the check adds the page size instead of looking
  // at the start address alone.
  EXPECT_LE(record + sim::map::kPage, 0x1'0000'0000u);
  EXPECT_EQ(b.bootRecord(), Record{});

  const auto& calls = b.platform.log().calls();
  auto find = [&](const char* name) {
    return std::find_if(calls.begin(), calls.end(), [&](auto& c) { return c.name == name; });
  };
  // An ASSERT, because the next lines dereference the iterator this search returns.
  ASSERT_NE(find("AllocatePages"), calls.end());
  EXPECT_EQ(find("AllocatePages")->args[0], 1u) << "AllocateMaxAddress";
  EXPECT_EQ(find("AllocatePages")->args[1], 10u) << "EfiACPIMemoryNVS";
  EXPECT_EQ(find("CreateEvent")->args[0], sim::kEvtNotifySignal);
  EXPECT_EQ(find("CreateEvent")->args[1], sim::kTplCallback);
  // The handle of the created event ties three calls together: the same event must be registered
  // for the protocol and then signalled once by hand, which covers a protocol installed before
  // start-up.
  const std::uint64_t event = b.bs().events().front().handle;
  EXPECT_EQ(find("RegisterProtocolNotify")->args[1], event);
  EXPECT_EQ(find("SignalEvent")->args[0], event);
  // The notification ran inside SignalEvent, found no ready-to-lock protocol and left. Where the
  // instance runs was asked before anything was registered (no SMM Base2 here: outside SMRAM).
  EXPECT_EQ(callsAfter(b.platform.log(), "Get64"),
            (std::vector<std::string>{"Get64", "AllocatePages", "Set64", "CreateEvent",
                                      "RegisterProtocolNotify", "SignalEvent", "LocateProtocol",
                                      "InstallProtocolInterface", "CreateEventEx"}));
  // The list above begins at Get64, so the question asked before it is checked here. The first
  // argument is a pointer to the GUID, which is why it is read from simulated memory.
  const auto first = b.platform.log().calls().front();
  EXPECT_EQ(first.name, "LocateProtocol");
  EXPECT_EQ(sim::readGuid(b.memory(), first.args[0]), sim::Guid::parse(sim::kSmmBase2ProtocolGuid));
  EXPECT_TRUE(b.lockBox.messages().empty());
}

// A record that already exists when the recorder starts; the text names the case in failure
// messages.
struct ReuseCase {
  const char* what;
  Record preset;
};

TEST_P(Startup, SetTokenIsReusedWithoutPageWriteOrEvent) {
  const ReuseCase cases[] = {
      {"open", {0, 0, 0, 0, 0}},
      {"locked with a table", {0x7E12'3000, kOneEntry, 4, 1, 0}},
  };
  for (const auto& c : cases) {
    Boot& b = make();
    const std::uint64_t record = b.bs().allocateCallerData(16);
    b.memory().store(record, c.preset);
    b.pcd.set(kDxeToken, record);
    auto& dxe = b.start();
    EXPECT_EQ(b.platform.callCount("AllocatePages"), 0u) << c.what;
    EXPECT_EQ(b.platform.callCount("Set64"), 0u) << c.what;
    EXPECT_EQ(b.platform.callCount("CreateEvent"), 0u) << c.what;
    EXPECT_EQ(b.platform.callCount("InSmm"), 1u) << c.what << ": on to the SMM check";
    EXPECT_EQ(b.record(record), c.preset) << c.what << ": the record is not touched";
    if (b.runner() == sim::Runner::host)
      EXPECT_EQ(b.internals(dxe).global<std::uint64_t>("CurrentState"), record) << c.what;
  }
}

// The protocol is already there when start-up signals its own event, so the notification locks the
// fresh record before start() returns.
TEST_P(Startup, ReadyToLockBeforeStartUpLocksAnEmptyRecord) {
  Boot& b = make();
  b.dxeReadyToLock();
  b.start();
  EXPECT_EQ(b.bootRecord(), (Record{0, 0, 0, 1, 0}));
  // No table: both table saves are refused before a message goes out.
  const std::uint64_t record = b.pcd.get(kDxeToken);
  // The header save takes 8 bytes from the start of the record, which is the table address field.
  // Its attributes can only be set once that save has made a copy.
  EXPECT_EQ(b.sent(), (std::vector<Sent>{setAttributes(kDataKey), save(kHeaderKey, record, 8),
                                         setAttributes(kHeaderKey)}));
  // Eight zero bytes are a saved table address of 0, which resume reads as nothing to replay; a
  // missing header copy would be an error there instead.
  EXPECT_EQ(b.lockBox.data(kHeaderKey), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(b.lockBox.find(kHeaderKey)->attributes, 1u);
  EXPECT_FALSE(b.lockBox.find(kDataKey));
  EXPECT_FALSE(b.lockBox.find(kBootTimeKey));
  // The data key has no copy to set attributes on: the lock box says so, nobody minds.
  EXPECT_EQ(b.lockBox.messages().size(), 3u);

  b.dxeReadyToLock();
  EXPECT_EQ(b.lockBox.messages().size(), 3u) << "a second ready-to-lock changes nothing";
  EXPECT_EQ(b.bootRecord(), (Record{0, 0, 0, 1, 0}));
}

TEST_P(Startup, NoPcdProtocolLeavesTheRecorderWithoutRecord) {
  Boot& b = make({.pcd = false});
  auto& dxe = b.start();
  EXPECT_EQ(b.platform.callCount("AllocatePages"), 0u);
  EXPECT_EQ(b.platform.callCount("CreateEvent"), 0u);
  // It still learns where it runs (outside SMRAM here), and stops there.
  EXPECT_EQ(b.platform.callCount("InSmm"), 1u);
  EXPECT_EQ(b.platform.callCount("GetSmstLocation"), 0u);
  b.dxeReadyToLock();
  EXPECT_TRUE(b.lockBox.messages().empty());
  if (b.runner() == sim::Runner::host) {
    EXPECT_EQ(b.internals(dxe).call<std::uint64_t>("ScriptRecorderInit"), status::notFound);
    EXPECT_EQ(b.internals(dxe).global<std::uint64_t>("CurrentState"), 0u);
    EXPECT_EQ(b.reserve(dxe, kEntryLength), 0u);
  }
}

TEST_P(Startup, NoPageForTheRecordMeansNoTokenAndNoEvent) {
  Boot& b = make();
  b.platform.inject({"AllocatePages", status::outOfResources, 1});
  auto& dxe = b.start();
  EXPECT_EQ(b.pcd.get(kDxeToken), 0u);
  EXPECT_EQ(b.platform.callCount("CreateEvent"), 0u);
  // It still learns where it runs (outside SMRAM here), and stops there.
  EXPECT_EQ(b.platform.callCount("InSmm"), 1u);
  EXPECT_EQ(b.platform.callCount("GetSmstLocation"), 0u);
  if (b.runner() == sim::Runner::host) {
    EXPECT_EQ(b.internals(dxe).global<std::uint64_t>("CurrentState"), 0u);
    EXPECT_EQ(b.reserve(dxe, kEntryLength), 0u);
  }
}

// The order matters: the first instance creates the boot-time record, DXE ready-to-lock locks it,
// and only then does SMM ready-to-lock copy it into the SMRAM record.
TEST_P(Startup, SmramInstanceCreatesItsRecordAndSwitchesAtSmmReadyToLock) {
  Boot& b = make();
  b.start();
  auto& smm = b.start(/*inSmram=*/true);
  const std::uint64_t smmRecord = b.pcd.get(kSmmToken);
  // Checks both ends: the record starts at or above the SMRAM pool base, and its 16 bytes end
  // within SMRAM.
  EXPECT_TRUE(smmRecord >= sim::map::kSmramPoolBase &&
              smmRecord + 16 <= sim::map::kSmramBase + sim::map::kSmramSize);
  EXPECT_EQ(b.smmRecord(), Record{});
  ASSERT_EQ(b.smm.notifications().size(), 1u);
  EXPECT_EQ(b.smm.notifications()[0].protocol, sim::Guid::parse(sim::kSmmReadyToLockProtocolGuid));
  EXPECT_EQ(b.smm.notifications()[0].instance, smm.name);
  EXPECT_EQ(b.platform.callCount("CreateEvent"), 1u) << "only the first instance watches DXE";

  b.dxeReadyToLock();
  const Record locked = b.bootRecord();
  EXPECT_EQ(b.smm.installSmmReadyToLock(), std::vector<std::uint64_t>{status::success});
  // The copy differs from its source in one flag: a locked empty record {0, 0, 0, 1, 0} becomes
  // {0, 0, 0, 1, 1}.
  Record expected = locked;
  expected.isSmmCopy = 1;
  EXPECT_EQ(b.smmRecord(), expected);
  EXPECT_EQ(b.bootRecord(), locked) << "the boot-time record stays as it was";
  if (b.runner() == sim::Runner::host) {
    EXPECT_EQ(b.internals(smm).global<std::uint64_t>("CurrentState"), smmRecord);
    // The saved length is the used length plus the 3-byte terminator, so an empty record gives 0 +
    // 3.
    EXPECT_EQ(b.internals(smm).global<std::uint64_t>("SavedScriptLength"), 3u);
  }
  const auto messages = b.lockBox.messages().size();
  EXPECT_EQ(b.smm.installSmmReadyToLock(), std::vector<std::uint64_t>{status::success});
  EXPECT_EQ(b.smmRecord(), expected) << "the second switch changes nothing";
  EXPECT_EQ(b.lockBox.messages().size(), messages);
}

TEST_P(Startup, SmramInstanceReusesASetSmmToken) {
  Boot& b = make();
  b.start();
  // Differs from the boot-time record, which names no table here, so an unwanted copy at the
  // switch would show as a zeroed address and length.
  const Record preset{0x7E40'0000, 100, 6, 1, 0};
  const std::uint64_t smmRecord = *b.smm.pool().allocate(16);
  // Another module's record: SMRAM pool the SMM core handed out, which any SMRAM code may use.
  b.dxe.machine().sentinel().grant(smmRecord, 16, sim::Sentinel::readWrite,
                                   "another module's SMRAM record", true);
  b.memory().store(smmRecord, preset);
  b.pcd.set(kSmmToken, smmRecord);
  auto& smm = b.start(true);
  EXPECT_EQ(b.platform.callCount("SmmAllocatePool"), 0u);
  // The one write comes from the first instance, which publishes its own record; the SMRAM
  // instance found its token set and writes none.
  EXPECT_EQ(b.platform.callCount("Set64"), 1u) << "token 55 only";
  b.dxeReadyToLock();
  b.smm.installSmmReadyToLock();
  Record expected = preset;
  expected.isSmmCopy = 1;
  EXPECT_EQ(b.smmRecord(), expected) << "a record that names a table is not overwritten";
  if (b.runner() == sim::Runner::host)
    EXPECT_EQ(b.internals(smm).global<std::uint64_t>("SavedScriptLength"), 103u);
}

TEST_P(Startup, SmramRecordWithoutPoolLeavesTheInstanceOnTheBootTimeRecord) {
  Boot& b = make();
  b.start();
  // Injected after the first start and before the second, so the boot-time record exists and only
  // the SMRAM instance meets the failure.
  b.platform.inject({"SmmAllocatePool", status::outOfResources, 0});
  b.start(true);
  EXPECT_EQ(b.pcd.get(kSmmToken), 0u);
  // Without its own record the instance registers no SMM ready-to-lock notification, so no switch
  // can follow.
  EXPECT_TRUE(b.smm.notifications().empty());
}

INSTANTIATE_ON_BOTH_RUNNERS(Startup);

} // namespace
} // namespace bootscript_test
