// Whole boots on the strict platform, on both runners: the faults a strict platform exposes in
// the driver stay mended. A failed entry leaves nothing that points into the unloaded image, and
// another instance still locks the table; a SMRAM record copied before the lock never touches the
// boot-time table; no DXE lookup finds code in SMRAM; the runtime path's SMM call-outs are
// reported, and Boot Services are gone after ExitBootServices.
#include <gtest/gtest.h>

#include <set>

#include "support/module_files.h"
#include "sim/machine/emu/x86_emulator.h"
#include "sim/scenario/boot.h"
#include "sim/board/memory_map.h"
#include "sim/platform/recorder_record.h"
#include "sim/platform/status.h"
#include "sim/s3/boot_script.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;

const sim::Guid kProtocol = sim::Guid::parse(sim::kBoardHookProtocolGuid);

class StrictBoot : public ::testing::TestWithParam<sim::Runner> {
protected:
  sim::Boot& start(sim::BootPlan plan = {}) {
    boot = std::make_unique<sim::Boot>(std::move(plan), GetParam(), testing_support::moduleFiles());
    EXPECT_EQ(boot->runPei().entryStatus, status::success);
    entries = boot->startDxe();
    return *boot;
  }
  // The rest of the boot, as boardsim runs it.
  void finish() {
    auto& b = *boot;
    if (auto* dxe = b.instance(false); dxe && b.protocolOf(*dxe))
      b.callSlots();
    b.readyToLock();
    if (auto* smm = b.instance(true); smm && b.protocolOf(*smm))
      b.programRegister(*smm);
    b.readyToBoot();
    b.exitBootServices();
    b.suspend();
    resume = b.resume();
  }
  sim::Machine& machine() { return boot->dxe().machine(); }
  // Whatever the platform still holds that would run code of `instance`.
  void expectNothingPointsInto(const sim::DxePhase::Instance& instance) {
    for (const auto& event : boot->dxe().bootServices().events())
      EXPECT_NE(event.instance, instance.name) << "an event of the unloaded image";
    for (const auto& notification : boot->smm().notifications())
      EXPECT_NE(notification.instance, instance.name) << "an SMM notification of the unloaded image";
    for (const auto* database : {&boot->dxe().bootServices().database(), &boot->smm().database()})
      for (const auto& entry : *database)
        EXPECT_FALSE(instance.module.contains(entry.interface)) << "an interface in the unloaded image";
  }
  std::unique_ptr<sim::Boot> boot;
  std::vector<std::uint64_t> entries;
  sim::S3Resume::Result resume;
};

struct FailedEntry {
  const char* name;
  std::vector<sim::Fault> faults;
  bool ordinaryFails, smramFails;
};

// Calls 1 and 2 of CreateEventEx are the entries of the ordinary instance and of the instance in
// SMRAM; the other faults take away something the clean-up must then not undo.
TEST_P(StrictBoot, AFailedEntryLeavesNothingBehindAndTheTableIsStillLocked) {
  const sim::Fault ordinary{"CreateEventEx", status::outOfResources, 1};
  const sim::Fault smram{"CreateEventEx", status::outOfResources, 2};
  const FailedEntry cases[] = {
      {"ordinary instance", {ordinary}, true, false},
      {"SMRAM instance", {smram}, false, true},
      {"ordinary, without its lock event", {ordinary, {"CreateEvent", status::outOfResources, 1}}, true, false},
      {"ordinary, its notification not registered",
       {ordinary, {"RegisterProtocolNotify", status::outOfResources, 1}}, true, false},
      {"ordinary, its protocol not installed",
       {ordinary, {"InstallProtocolInterface", status::outOfResources, 1}}, true, false},
      {"ordinary, without a record", {ordinary, {"AllocatePages", status::outOfResources, 1}}, true, false},
      {"SMRAM, its protocol not installed",
       {smram, {"SmmInstallProtocolInterface", status::outOfResources, 1}}, false, true},
      {"SMRAM, its SMM notification not registered",
       {smram, {"SmmRegisterProtocolNotify", status::outOfResources, 1}}, false, true},
      {"SMRAM, without its record", {smram, {"SmmAllocatePool", status::outOfResources, 1}}, false, true},
      {"both", {{"CreateEventEx", status::outOfResources, 0}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootPlan plan;
    plan.faults = c.faults;
    auto& b = start(plan);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], c.ordinaryFails ? status::outOfResources : status::success);
    EXPECT_EQ(entries[1], c.smramFails ? status::outOfResources : status::success);
    for (bool inSmram : {false, true}) {
      auto& instance = *b.instance(inSmram);
      EXPECT_EQ(instance.unloaded, inSmram ? c.smramFails : c.ordinaryFails);
      if (instance.unloaded)
        expectNothingPointsInto(instance);
    }
    finish();
    // Someone still locks and saves the table: the ordinary instance's DXE notification, or
    // the SMRAM instance's SMM one when the ordinary instance gave its record up.
    if (!(c.ordinaryFails && c.smramFails)) {
      const auto record = machine().memory().load<std::uint8_t>(b.pcd().get(55) + 14);
      EXPECT_EQ(record, 1) << "the boot-time record is locked";
      EXPECT_TRUE(b.lockBox().find(sim::Guid::parse(sim::kBootScriptHeaderKey)));
      EXPECT_TRUE(resume.ok()) << resume.error;
    }
    for (const auto& v : b.platform().violations())
      ADD_FAILURE() << v;
    boot.reset();
  }
}

// SMM ready-to-lock comes first: the SMRAM instance copies a record that is not locked, which
// names the pages the ordinary instance still uses. It must neither grow, free nor write them.
// The lock box is kept open here, or the ordinary instance could save nothing at its lock.
TEST_P(StrictBoot, ARecordCopiedBeforeTheLockNeverTouchesTheBootTimeTable) {
  sim::BootPlan plan;
  plan.smmReadyToLockFirst = true;
  plan.lockBoxOpenAfterLock = true;
  auto& b = start(plan);
  b.programRegister(*b.instance(false));
  auto& memory = b.dxe().machine().memory();
  const std::uint64_t table = memory.load<std::uint64_t>(b.pcd().get(55));
  const auto before = memory.bytes(table, 36);
  b.smm().installSmmReadyToLock();
  const auto copied = memory.bytes(b.pcd().get(56), 16);
  EXPECT_EQ(copied[14], 0) << "copied unlocked";
  EXPECT_EQ(copied[15], 1) << "and switched to";
  // Enough entries to make a table of 4 pages grow.
  for (int i = 0; i < 356; ++i)
    EXPECT_EQ(b.programRegister(*b.instance(true)), status::success);
  EXPECT_EQ(memory.bytes(b.pcd().get(56), 16), copied) << "every reservation refused";
  EXPECT_TRUE(b.dxe().bootServices().freed().empty());
  EXPECT_EQ(memory.bytes(table, 36), before);

  // The DXE protocol arrives: the ordinary instance locks its table as usual.
  b.dxe().bootServices().install(sim::Guid::parse(sim::kDxeSmmReadyToLockProtocolGuid), 0);
  EXPECT_EQ(memory.load<std::uint8_t>(b.pcd().get(55) + 14), 1);
  b.suspend();
  const auto result = b.resume();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.replayed.size(), 1u);
}

// A lock box that locks at SMM ready-to-lock refuses what comes after it, the table saved at a
// DXE ready-to-lock that comes later included: resume then has nothing it may trust.
TEST_P(StrictBoot, LockBoxLockedFirstTakesNoLaterSave) {
  sim::BootPlan plan;
  plan.smmReadyToLockFirst = true;
  auto& b = start(plan);
  b.programRegister(*b.instance(false));
  b.readyToLock();
  EXPECT_EQ(b.dxe().machine().memory().load<std::uint8_t>(b.pcd().get(55) +
                                                          offsetof(sim::RecorderRecord, isLocked)),
            1)
      << "the ordinary instance locked its table";
  EXPECT_TRUE(b.lockBox().copies().empty());
  for (const auto& message : b.lockBox().messages()) {
    const auto request = sim::lock_box::decode(message.bytes);
    ASSERT_TRUE(request);
    if (request->operation != "restore") // the SMRAM instance's question at its switch
      EXPECT_EQ(message.answer, status::accessDenied) << request->operation;
  }
  b.suspend();
  EXPECT_EQ(b.resume().error, "no boot-script address in the lock box");
}

// The instance in SMRAM publishes for SMM callers only: no DXE lookup finds its code, and a DXE
// caller that reaches it all the same is stopped.
TEST_P(StrictBoot, NoDxeLookupFindsCodeInSmram) {
  testing_support::ExpectViolations violationsAreTheSubject;
  auto& b = start();
  const auto& dxeDatabase = b.dxe().bootServices().database();
  for (const auto& entry : dxeDatabase)
    if (const auto* module = machine().moduleAt(entry.interface))
      EXPECT_FALSE(module->inSmram) << entry.guid.str() << " points into " << module->name;
  const auto inSmm = b.smm().locate(kProtocol);
  ASSERT_TRUE(inSmm);
  EXPECT_EQ(inSmm->interface, b.protocolOf(*b.instance(true)));
  ASSERT_EQ(b.dxe().bootServices().installed(kProtocol).size(), 1u);
  EXPECT_EQ(b.dxe().bootServices().locate(kProtocol)->interface, b.protocolOf(*b.instance(false)));

  // The call is refused before a single instruction of SMRAM runs.
  const std::uint64_t slot0 = machine().memory().load<std::uint64_t>(inSmm->interface);
  EXPECT_EQ(b.dxe().call(*b.instance(true), slot0, {}), 0u);
  ASSERT_EQ(b.platform().violations().size(), 1u);
  EXPECT_NE(b.platform().violations()[0].find("from outside SMM"), std::string::npos);
  boot.reset(); // the violation was the point
}

// The runtime path reaches Boot Services, the CPU register protocol and the lock box's
// communication protocol, all outside SMRAM: after SMM ready-to-lock each call is reported, and
// on a strict platform the first one stops the run.
TEST_P(StrictBoot, TheRuntimePathsCallOutsAreReported) {
  testing_support::ExpectViolations violationsAreTheSubject;
  auto& b = start();
  b.programRegister(*b.instance(false)); // a table, which the runtime entry then joins
  b.readyToLock();
  EXPECT_TRUE(b.platform().smmCallOuts().empty()) << "nothing reported before the lock";
  b.programRegister(*b.instance(true));
  std::multiset<std::string> reached;
  for (const auto& callOut : b.platform().smmCallOuts()) {
    reached.insert(callOut.reached);
    EXPECT_EQ(callOut.instance, "dxe-smm");
  }
  EXPECT_EQ(reached, (std::multiset<std::string>{"LocateProtocol", "GetRegisterAddress", "ReadRegister",
                                                 "WriteRegister", "LocateProtocol", "Communicate",
                                                 "LocateProtocol", "Communicate"}));

  sim::BootPlan strict;
  strict.strictSmm = true;
  auto& s = start(strict);
  s.programRegister(*s.instance(false));
  s.readyToLock();
  if (GetParam() == sim::Runner::emulator)
    EXPECT_THROW(s.programRegister(*s.instance(true)), sim::emu::EmuError);
  else
    s.programRegister(*s.instance(true));
  ASSERT_FALSE(s.platform().violations().empty());
  EXPECT_NE(s.platform().violations()[0].find("SMM call-out after SMM ready-to-lock"), std::string::npos);
  boot.reset();
}

// The runtime path serves only while Boot Services exist.
TEST_P(StrictBoot, TheRuntimePathFailsLoudlyAfterExitBootServices) {
  testing_support::ExpectViolations violationsAreTheSubject;
  auto& b = start();
  b.readyToLock();
  b.readyToBoot();
  b.exitBootServices();
  if (GetParam() == sim::Runner::emulator)
    EXPECT_THROW(b.programRegister(*b.instance(true)), sim::emu::EmuError);
  else
    b.programRegister(*b.instance(true));
  ASSERT_FALSE(b.platform().violations().empty());
  EXPECT_NE(b.platform().violations()[0].find("ExitBootServices"), std::string::npos);
  boot.reset();
}

// A recorder record that code outside SMM placed names a table in SMRAM: SMM code that reaches
// SMRAM through that table address is a confused deputy, over the table as far as the record
// says it is in use (its terminator included) and not a byte further.
TEST_P(StrictBoot, SmramReachedThroughAnOutsideRecordsTableIsCaught) {
  testing_support::ExpectViolations violationsAreTheSubject;
  auto& b = start();
  const std::uint64_t table = sim::map::kSmramBase + 0x1'0000;
  const std::uint32_t used = sim::script::kHeaderLength + sim::script::kMemWriteLength;
  const std::uint64_t end = table + sim::script::closedLength(used);
  const std::uint64_t record =
      b.dxe().bootServices().allocateCallerData(sizeof(sim::RecorderRecord));
  machine().memory().store(record, sim::RecorderRecord{table, used, 4, 1, 0});
  b.platform().outsideTokenRead(55, record, "'dxe', which does not run in SMM");
  const struct {
    const char* what;
    std::uint64_t address, size;
    bool caught;
  } cases[] = {
      {"the header", table, 4, true},
      {"the terminator's last byte", end - 1, 1, true},
      {"the bytes past the terminator", end, 16, false},
  };
  b.platform().setSmm(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = b.platform().violations().size();
    EXPECT_EQ(b.platform().checkSmmUse(c.address, c.size, false, ""), !c.caught);
    ASSERT_EQ(b.platform().violations().size(), before + (c.caught ? 1 : 0));
    if (c.caught)
      EXPECT_NE(
          b.platform().violations().back().find("the table address 0x7F010000 in the record at"),
          std::string::npos)
          << b.platform().violations().back();
  }
  b.platform().setSmm(false);
  boot.reset();
}

INSTANTIATE_ON_BOTH_RUNNERS(StrictBoot);

} // namespace
