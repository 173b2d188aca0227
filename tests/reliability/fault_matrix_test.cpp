// The fault matrix: every place where a module calls a platform service, made to fail with the
// statuses a platform really returns there, and every device read whose value steers the code,
// with the device absent. One table lists them all; each row runs as its own case on the real
// images under the emulator and on the host build, and checks what the module returned and what
// it touched afterwards, access by access. A final check derives the call sites from boots that
// take every path, so that a new call site without a row fails with its name.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_sites.h"
#include "support/module_files.h"
#include "sim/scenario/boot.h"
#include "sim/platform/guid.h"
#include "sim/board/memory_map.h"
#include "sim/platform/status.h"
#include "support/recorder_record.h"

namespace reliability {
namespace {

namespace status = sim::status;
using sim::Access;

constexpr std::uint64_t kDataKeyTotalLength = 5; // offset of TotalLength in the table header
constexpr std::uint32_t kRegisterPowerOn = 0x4C00'0000;
constexpr std::uint32_t kRegisterProgrammed = 0x4C03'18C6;
// The first page the platform hands out from ACPI NVS: the boot-time state record.
constexpr std::uint64_t kBootTimeRecord = sim::map::kAcpiNvsBase + sim::map::kAcpiNvsSize - 0x1000;
// Boot-time entries that fill a new 4-page table: the next one makes it grow.
constexpr unsigned kEntriesBeforeGrowth = 355;

using Record = testing_support::RecorderRecord;

// --- Scenarios: which steps of a boot run ---------------------------------------------------

enum class Steps {
  pei,      // the PEI module's entry and its PPI services
  start,    // the DXE driver's instances start
  slots,    // ... and a consumer calls every slot of the protocol
  slot9,    // ... and slot 9 once, on the ordinary instance
  lock,     // ... and the platform signals ready-to-lock
  runtime,  // ... and the SMRAM instance records one entry after the lock
  tampered, // ... the same, after the OS rewrote the table's header
  growth,   // start, and slot 9 until the table grows
};

struct Scenario {
  Steps steps;
  bool smramInstance = false;
  std::vector<sim::Fault> leadingFaults;  // faults that open the road to the call site
  std::function<void(sim::Board&)> board; // a device made absent
};

// One boot of a scenario, and what the modules returned along the way.
class BootRun {
public:
  BootRun(const Scenario& scenario, sim::Runner runner, std::vector<sim::Fault> faults)
      : boot_(plan(scenario, std::move(faults)), runner, testing_support::moduleFiles()) {
    const Steps s = scenario.steps;
    if (s == Steps::pei) {
      pei = boot_.runPei();
      return;
    }
    entries = boot_.startDxe();
    if (s == Steps::slots) {
      slots = boot_.callSlots();
      return;
    }
    if (s == Steps::growth) {
      for (unsigned i = 0; i <= kEntriesBeforeGrowth; ++i)
        slot9.push_back(boot_.programRegister(*boot_.instance(false)));
      return;
    }
    if (s == Steps::start)
      return;
    slot9.push_back(boot_.programRegister(*boot_.instance(false)));
    if (s == Steps::slot9)
      return;
    boot_.readyToLock();
    if (s == Steps::lock)
      return;
    if (s == Steps::tampered)
      memory().store<std::uint32_t>(record().scriptAddress + kDataKeyTotalLength, 0x1234);
    slot9.push_back(boot_.programRegister(*boot_.instance(true)));
  }

  sim::Boot& boot() { return boot_; }
  sim::Platform& platform() { return boot_.platform(); }
  sim::GuestMemory& memory() { return boot_.dxe().machine().memory(); }
  std::uint64_t token(std::uint64_t number) { return boot_.pcd().get(number); }
  Record record() { return memory().load<Record>(token(55)); }
  Record smramRecord() { return memory().load<Record>(token(56)); }
  std::uint64_t calls(const char* service) { return boot_.platform().callCount(service); }
  bool protocolInstalled() {
    return !boot_.dxe()
                .bootServices()
                .installed(sim::Guid::parse(sim::kBoardHookProtocolGuid))
                .empty();
  }
  std::optional<std::vector<std::uint8_t>> lockBoxCopy(const char* key) {
    return boot_.lockBox().data(sim::Guid::parse(key));
  }
  std::uint32_t tableTotalLength() {
    return memory().load<std::uint32_t>(record().scriptAddress + kDataKeyTotalLength);
  }

  sim::PeiResults pei;
  std::vector<std::uint64_t> entries;
  std::vector<std::uint64_t> slot9;
  sim::SlotResults slots;

private:
  static sim::BootPlan plan(const Scenario& scenario, std::vector<sim::Fault> faults) {
    sim::BootPlan plan;
    plan.smramInstance = scenario.smramInstance;
    if (scenario.board)
      scenario.board(plan.board);
    plan.faults = scenario.leadingFaults;
    plan.faults.insert(plan.faults.end(), faults.begin(), faults.end());
    return plan;
  }
  sim::Boot boot_;
};

// --- The table ---------------------------------------------------------------------------

// A fault at a call site, or a device read with the device absent.
enum class Kind { call, deviceRead };

struct Row {
  Kind kind;
  const char* name; // names the test cases
  const char* module;
  const char* function; // the function that holds the call site or the read
  const char* what;     // the service name, or the start of the read as the log describes it
  Scenario scenario;
  unsigned onCall; // the k-th call of that service name (the k-th such read), counted from 1
  // Calls: the statuses a platform returns there (the value, for services that return one).
  std::vector<std::uint64_t> results;
  // Everything the log holds after the failed call or the steering read, in order: calls by
  // name, device accesses as described. For device reads only the device accesses are listed.
  std::vector<std::string> after;
  std::function<void(BootRun&, std::uint64_t result)> expect;
};

// How every start-up ends: the protocol, then the ready-to-boot event. The instance in SMRAM
// publishes for SMM callers and leaves the group at once: SMRAM is closed to DXE code.
std::vector<std::string> startTail() {
  return {"InstallProtocolInterface", "CreateEventEx"};
}
std::vector<std::string> smramStartTail() {
  return {"SmmInstallProtocolInterface", "CreateEventEx", "CloseEvent"};
}
// What an instance in SMRAM learns before it knows it runs there (the SMM Base2 protocol).
std::vector<std::string> smramLookup() {
  return {"LocateProtocol", "InSmm"};
}
std::vector<std::string> lockBoxCalls(unsigned messages) {
  std::vector<std::string> calls;
  for (unsigned i = 0; i < messages; ++i)
    calls.insert(calls.end(), {"LocateProtocol", "Communicate"});
  return calls;
}
template <class... Parts> std::vector<std::string> join(const Parts&... parts) {
  std::vector<std::string> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

// The MAC destinations that a consumer's slot 4 call filled with 0xEE before the call.
bool untouched(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  return std::all_of(bytes.begin() + from, bytes.begin() + from + count,
                     [](std::uint8_t b) { return b == 0xEE; });
}

// Configuration writes (mechanism #1) that reached a function: a data-port write whose latched
// address names bus/device/function.
unsigned configWritesTo(const sim::AccessLog& log, std::uint8_t bus, std::uint8_t device,
                        std::uint8_t function) {
  const std::uint32_t wanted = 0x8000'0000u | bus << 16 | device << 11 | function << 8;
  std::uint32_t latched = 0;
  unsigned writes = 0;
  for (const auto& access : log.entries()) {
    if (access.kind == Access::Kind::portWrite && access.address == 0xCF8)
      latched = static_cast<std::uint32_t>(access.value);
    else if (access.kind == Access::Kind::portWrite && access.address >= 0xCFC &&
             access.address < 0xD00 && (latched & 0xFFFF'FF00u) == wanted)
      ++writes;
  }
  return writes;
}
unsigned configAccessesOnBus(const sim::AccessLog& log, std::uint8_t bus) {
  unsigned count = 0;
  for (const auto& access : log.entries())
    if (access.kind == Access::Kind::portWrite && access.address == 0xCF8 &&
        ((access.value >> 16) & 0xFF) == bus)
      ++count;
  return count;
}

void expectStartedWithoutRecord(BootRun& run) {
  EXPECT_EQ(run.entries, std::vector<std::uint64_t>(run.entries.size(), status::success));
  EXPECT_TRUE(run.protocolInstalled());
  EXPECT_EQ(run.token(55), 0u) << "no state record was published";
}
void expectNoSmramRecord(BootRun& run) {
  EXPECT_EQ(run.entries, std::vector<std::uint64_t>(run.entries.size(), status::success));
  EXPECT_EQ(run.token(56), 0u);
  EXPECT_TRUE(run.boot().smm().notifications().empty());
}
// Slot 9 ran, wrote nothing and recorded nothing.
void expectNothingProgrammed(BootRun& run) {
  EXPECT_EQ(run.slot9, std::vector<std::uint64_t>{status::success});
  EXPECT_EQ(run.calls("ReadRegister") + run.calls("WriteRegister"), 0u);
  EXPECT_EQ(run.record().scriptAddress, 0u);
}
void expectRegisterUntouched(BootRun& run) {
  expectNothingProgrammed(run);
  EXPECT_EQ(run.boot().registerValue(), kRegisterPowerOn);
}
// The register keeps its new value, but no entry records it.
void expectWrittenNotRecorded(BootRun& run) {
  EXPECT_EQ(run.slot9.back(), status::success);
  EXPECT_EQ(run.boot().registerValue(), kRegisterProgrammed);
}
// The lock went ahead although one lock box message failed; the copies that got through exist.
void expectLockedWithoutDataCopy(BootRun& run) {
  EXPECT_EQ(run.record().isLocked, 1);
  EXPECT_FALSE(run.lockBoxCopy(sim::kBootScriptDataKey).has_value());
  EXPECT_TRUE(run.lockBoxCopy(sim::kBootScriptBootTimeKey).has_value());
  EXPECT_TRUE(run.lockBoxCopy(sim::kBootScriptHeaderKey).has_value());
}
// The runtime entry went into the table, but the data copy still says the table ends at the lock.
void expectRuntimeEntryNotMirrored(BootRun& run) {
  EXPECT_EQ(run.slot9.back(), status::success);
  EXPECT_EQ(run.tableTotalLength(), 13u + 2 * 23 + 3);
  const auto data = run.lockBoxCopy(sim::kBootScriptDataKey);
  ASSERT_TRUE(data.has_value());
  std::uint32_t mirrored = 0;
  std::memcpy(&mirrored, data->data() + kDataKeyTotalLength, 4);
  EXPECT_EQ(mirrored, 13u + 23 + 3);
}
// A table the OS rewrote, whose rebuild failed: the entry is refused, the table left as it is.
void expectTamperedEntryRefused(BootRun& run) {
  EXPECT_EQ(run.slot9.back(), status::success);
  EXPECT_EQ(run.tableTotalLength(), 0x1234u);
  EXPECT_EQ(run.smramRecord().usedLength, 36u);
}

const sim::Fault kCreateEventExFails{"CreateEventEx", status::outOfResources, 1};
const sim::Fault kSmramEntryFails{"CreateEventEx", status::outOfResources, 2};
auto absentBridge(unsigned index) {
  return [index](sim::Board& board) { board.bridges[index].present = false; };
}
auto absentNicFunction(unsigned bridge, unsigned function) {
  return [=](sim::Board& board) { board.bridges[bridge].nic[function].present = false; };
}

// clang-format off
const Row kRows[] = {
    // ---- BoardHookPei ------------------------------------------------------------------------
    {Kind::call, "PeiEntryAllocatePool", "BoardHookPei", "BoardHookPeiEntryPoint", "AllocatePool",
     {Steps::pei}, 1, {status::outOfResources}, {},
     [](BootRun& run, std::uint64_t result) {
       EXPECT_EQ(run.pei.entryStatus, result);
       EXPECT_FALSE(run.pei.installed);
       EXPECT_EQ(run.calls("InstallPpi"), 0u);
     }},
    {Kind::call, "PeiEntryInstallPpi", "BoardHookPei", "BoardHookPeiEntryPoint", "InstallPpi",
     {Steps::pei}, 1, {status::outOfResources, status::invalidParameter}, {},
     [](BootRun& run, std::uint64_t result) {
       EXPECT_EQ(run.pei.entryStatus, result);
       EXPECT_FALSE(run.pei.installed);
     }},
    // An absent GPIO block reads all ones: the enable bits go back as ones, the level reads set.
    {Kind::deviceRead, "PeiGpioLevelAbsent", "BoardHookPei", "PeiHookReadBoardGpio", "IN32  port 0x0538",
     {Steps::pei, false, {}, [](sim::Board& b) { b.gpio = {0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF}; }},
     1, {}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_TRUE(run.pei.gpio);
       EXPECT_EQ(run.pei.entryStatus, status::success);
     }},

    // ---- BoardHookDxe: start-up ----------------------------------------------------------------
    // Without records it still learns where it runs, so that an instance in SMRAM would publish
    // its protocol for SMM callers only.
    {Kind::call, "PcdLocate", "BoardHookDxe", "GetPcdProtocol", "LocateProtocol",
     {Steps::start}, 1, {status::notFound}, join(smramLookup(), startTail()),
     [](BootRun& run, std::uint64_t) { expectStartedWithoutRecord(run); }},
    {Kind::call, "RecordAllocatePages", "BoardHookDxe", "StartBootTimeRecorder", "AllocatePages",
     {Steps::slot9}, 1, {status::outOfResources, status::notFound},
     join(smramLookup(), startTail(), std::vector<std::string>{"LocateProtocol", "GetRegisterAddress",
                                                "MMIO read32  0x80F2A000 -> 0x3CF48086",
                                                "ReadRegister", "WriteRegister"}),
     [](BootRun& run, std::uint64_t) {
       expectStartedWithoutRecord(run);
       expectWrittenNotRecorded(run);
       EXPECT_EQ(run.boot().dxe().bootServices().events().size(), 1u) << "only ready-to-boot";
     }},
    {Kind::call, "RecordTokenWrite", "BoardHookDxe", "StartBootTimeRecorder", "Set64",
     {Steps::start}, 1, {status::invalidParameter, status::notFound},
     join(std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify", "SignalEvent",
                                   "LocateProtocol", "LocateProtocol", "InSmm"}, startTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_EQ(run.token(55), 0u);
     }},
    // No event: the registration and the signal are refused by the platform, and nothing locks
    // the table from this instance.
    {Kind::call, "LockEventCreate", "BoardHookDxe", "StartBootTimeRecorder", "CreateEvent",
     {Steps::start}, 1, {status::outOfResources, status::invalidParameter},
     join(std::vector<std::string>{"RegisterProtocolNotify", "SignalEvent", "LocateProtocol", "InSmm"},
          startTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_EQ(run.record().isLocked, 0);
       EXPECT_EQ(run.boot().dxe().bootServices().events().size(), 1u);
     }},
    {Kind::call, "LockEventRegister", "BoardHookDxe", "StartBootTimeRecorder", "RegisterProtocolNotify",
     {Steps::start}, 1, {status::outOfResources, status::invalidParameter},
     join(std::vector<std::string>{"SignalEvent", "LocateProtocol", "LocateProtocol", "InSmm"}, startTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_EQ(run.boot().dxe().bootServices().events().front().notified, 1u);
     }},
    {Kind::call, "LockEventSignal", "BoardHookDxe", "StartBootTimeRecorder", "SignalEvent",
     {Steps::start}, 1, {status::invalidParameter},
     join(std::vector<std::string>{"LocateProtocol", "InSmm"}, startTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_EQ(run.boot().dxe().bootServices().events().front().notified, 0u);
       EXPECT_EQ(run.record().isLocked, 0);
     }},
    // The SMRAM instance reads token 55 as 0: it creates and publishes a record of its own.
    // Once it knows it runs in SMRAM it closes its DXE notification, whose function DXE code
    // could not run: its SMM notification locks the table instead.
    {Kind::call, "SmramInstanceRecordToken", "BoardHookDxe", "StartBootTimeRecorder", "Get64",
     {Steps::start, true}, 2, {0},
     join(std::vector<std::string>{"AllocatePages", "Set64", "CreateEvent", "RegisterProtocolNotify",
                                   "SignalEvent", "LocateProtocol", "LocateProtocol", "InSmm",
                                   "CloseEvent", "GetSmstLocation", "Get64", "SmmAllocatePool",
                                   "Set64", "SmmRegisterProtocolNotify"}, smramStartTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, (std::vector<std::uint64_t>{status::success, status::success}));
       EXPECT_NE(run.token(55), kBootTimeRecord);
       EXPECT_EQ(run.record().scriptAddress, 0u);
       for (const auto& event : run.boot().dxe().bootServices().events())
         EXPECT_NE(event.instance, "dxe-smm") << "no DXE event of the SMRAM instance stays open";
     }},
    // Token 56 names the boot-time record: nothing is allocated, and since that record is
    // already the current one the SMRAM instance never switches (it waits for the notification).
    {Kind::call, "SmramRecordToken", "BoardHookDxe", "ScriptRecorderInit", "Get64",
     {Steps::start, true}, 3, {kBootTimeRecord},
     join(std::vector<std::string>{"SmmRegisterProtocolNotify"}, smramStartTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.token(55), kBootTimeRecord) << "the injected value must name the boot-time record";
       EXPECT_EQ(run.token(56), 0u);
       EXPECT_EQ(run.calls("SmmAllocatePool"), 0u);
     }},
    {Kind::call, "SmmBase2Locate", "BoardHookDxe", "FindSmst", "LocateProtocol",
     {Steps::start, true}, 5, {status::notFound}, startTail(),
     [](BootRun& run, std::uint64_t) { expectNoSmramRecord(run); }},
    {Kind::call, "InSmm", "BoardHookDxe", "FindSmst", "InSmm",
     {Steps::start, true}, 2, {status::invalidParameter}, startTail(),
     [](BootRun& run, std::uint64_t) { expectNoSmramRecord(run); }},
    // Code in SMM can always have the SMM System Table; without it the instance cannot reach
    // the SMM database and publishes as an ordinary instance does.
    {Kind::call, "GetSmstLocation", "BoardHookDxe", "FindSmst", "GetSmstLocation",
     {Steps::start, true}, 1, {status::invalidParameter, status::unsupported}, startTail(),
     [](BootRun& run, std::uint64_t) {
       expectNoSmramRecord(run);
       EXPECT_FALSE(run.boot().smm().locate(sim::Guid::parse(sim::kBoardHookProtocolGuid)));
     }},
    {Kind::call, "SmramRecordAllocate", "BoardHookDxe", "ScriptRecorderInit", "SmmAllocatePool",
     {Steps::start, true}, 1, {status::outOfResources}, smramStartTail(),
     [](BootRun& run, std::uint64_t) { expectNoSmramRecord(run); }},
    {Kind::call, "SmramRecordTokenWrite", "BoardHookDxe", "ScriptRecorderInit", "Set64",
     {Steps::start, true}, 2, {status::invalidParameter},
     join(std::vector<std::string>{"SmmRegisterProtocolNotify"}, smramStartTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.token(56), 0u);
       EXPECT_EQ(run.boot().smm().notifications().size(), 1u);
     }},
    {Kind::call, "SmmNotifyRegister", "BoardHookDxe", "ScriptRecorderInit", "SmmRegisterProtocolNotify",
     {Steps::start, true}, 1, {status::outOfResources, status::invalidParameter}, smramStartTail(),
     [](BootRun& run, std::uint64_t) {
       EXPECT_NE(run.token(56), 0u);
       EXPECT_TRUE(run.boot().smm().notifications().empty());
     }},
    {Kind::call, "SmmProtocolInstall", "BoardHookDxe", "BoardHookDxeEntryPoint", "SmmInstallProtocolInterface",
     {Steps::start, true}, 1, {status::outOfResources, status::invalidParameter}, {"CreateEventEx", "CloseEvent"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, (std::vector<std::uint64_t>{status::success, status::success}));
       EXPECT_FALSE(run.boot().smm().locate(sim::Guid::parse(sim::kBoardHookProtocolGuid)));
     }},
    // The SMRAM instance could not leave the ready-to-boot group: nothing more it can do.
    {Kind::call, "SmramLeavesReadyToBoot", "BoardHookDxe", "BoardHookDxeEntryPoint", "CloseEvent",
     {Steps::start, true}, 1, {status::invalidParameter}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, (std::vector<std::uint64_t>{status::success, status::success}));
       EXPECT_EQ(run.boot().dxe().bootServices().events().size(), 3u);
     }},
    // Without its protocol the driver stays loaded (the entry reports the event's status only).
    {Kind::call, "ProtocolInstall", "BoardHookDxe", "BoardHookDxeEntryPoint", "InstallProtocolInterface",
     {Steps::start}, 1, {status::outOfResources, status::invalidParameter}, {"CreateEventEx"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_FALSE(run.protocolInstalled());
     }},
    // The dispatcher unloads a driver whose entry fails: the table inside it is taken back out,
    // its notification closed, and the record it published given up for the next instance.
    {Kind::call, "ReadyToBootEvent", "BoardHookDxe", "BoardHookDxeEntryPoint", "CreateEventEx",
     {Steps::start}, 1, {status::outOfResources, status::invalidParameter},
     {"UninstallProtocolInterface", "CloseEvent", "Set64"},
     [](BootRun& run, std::uint64_t result) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{result});
       EXPECT_FALSE(run.protocolInstalled());
       EXPECT_TRUE(run.boot().dxe().bootServices().events().empty());
       EXPECT_EQ(run.token(55), 0u);
     }},
    {Kind::call, "ProtocolUninstall", "BoardHookDxe", "BoardHookDxeEntryPoint", "UninstallProtocolInterface",
     {Steps::start, false, {kCreateEventExFails}}, 1, {status::notFound, status::invalidParameter},
     {"CloseEvent", "Set64"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{kCreateEventExFails.status});
       EXPECT_TRUE(run.protocolInstalled()) << "nothing more the driver can do";
     }},
    {Kind::call, "UnloadCloseEvent", "BoardHookDxe", "CloseDxeReadyToLockEvent", "CloseEvent",
     {Steps::start, false, {kCreateEventExFails}}, 1, {status::invalidParameter}, {"Set64"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.boot().dxe().bootServices().events().size(), 1u) << "nothing more it can do";
       EXPECT_EQ(run.token(55), 0u);
     }},
    {Kind::call, "UnloadTokenClear", "BoardHookDxe", "ScriptRecorderUnload", "Set64",
     {Steps::start, false, {kCreateEventExFails}}, 2, {status::invalidParameter}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.token(55), kBootTimeRecord) << "nothing more it can do";
       EXPECT_TRUE(run.boot().dxe().bootServices().events().empty());
     }},
    // The instance in SMRAM fails its entry: its protocol leaves the SMM database, its SMM
    // notification is removed.
    {Kind::call, "SmmProtocolUninstall", "BoardHookDxe", "BoardHookDxeEntryPoint", "SmmUninstallProtocolInterface",
     {Steps::start, true, {kSmramEntryFails}}, 1, {status::notFound, status::invalidParameter},
     {"SmmRegisterProtocolNotify"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, (std::vector<std::uint64_t>{status::success, kSmramEntryFails.status}));
       EXPECT_TRUE(run.boot().smm().notifications().empty());
     }},
    {Kind::call, "UnloadSmmNotify", "BoardHookDxe", "ScriptRecorderUnload", "SmmRegisterProtocolNotify",
     {Steps::start, true, {kSmramEntryFails}}, 2, {status::notFound, status::invalidParameter}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_FALSE(run.boot().smm().locate(sim::Guid::parse(sim::kBoardHookProtocolGuid)));
       EXPECT_EQ(run.boot().smm().notifications().size(), 1u) << "nothing more it can do";
     }},
    // Bit 7 already set (as an absent function reads): the step leaves the chipset alone.
    {Kind::deviceRead, "ChipsetControlAbsent", "BoardHookDxe", "BoardHookDxeEntryPoint", "MMIO read8  0x800F8044",
     {Steps::start, false, {}, [](sim::Board& b) { b.chipset.controlRegister = 0xFF; }}, 1, {}, {},
     [](BootRun& run, std::uint64_t) { EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success}); }},

    // ---- BoardHookDxe: slot 4 ------------------------------------------------------------------
    // An absent bridge hides nothing: its destinations keep what the caller put there.
    {Kind::deviceRead, "Bridge0Absent", "BoardHookDxe", "ReadMacPairBehindBridge", "IN32  port 0x0CFC",
     {Steps::slots, false, {}, absentBridge(0)}, 1, {}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_TRUE(untouched(run.slots.primaryMac, 0, 6));
       EXPECT_TRUE(untouched(run.slots.macList, 1, 6));
       EXPECT_FALSE(untouched(run.slots.macList, 7, 12));
       EXPECT_EQ(run.slots.macList[0], 3);
       EXPECT_EQ(configAccessesOnBus(run.platform().log(), 2), 0u);
     }},
    {Kind::deviceRead, "Bridge1Absent", "BoardHookDxe", "ReadMacPairBehindBridge", "IN32  port 0x0CFC",
     {Steps::slots, false, {}, absentBridge(1)}, 4, {}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_FALSE(untouched(run.slots.primaryMac, 0, 6));
       EXPECT_TRUE(untouched(run.slots.macList, 7, 12));
       EXPECT_EQ(run.slots.macList[0], 3);
       EXPECT_EQ(configAccessesOnBus(run.platform().log(), 3), 0u);
     }},
    // An absent controller function is skipped without a write; its sibling is still read.
    {Kind::deviceRead, "Bridge0Function0Absent", "BoardHookDxe", "ReadMacPairBehindBridge", "IN8  port 0x0CFC",
     {Steps::slots, false, {}, absentNicFunction(0, 0)}, 1, {}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_TRUE(untouched(run.slots.primaryMac, 0, 6));
       EXPECT_FALSE(untouched(run.slots.macList, 1, 6));
       EXPECT_EQ(configWritesTo(run.platform().log(), 2, 0, 0), 0u);
     }},
    {Kind::deviceRead, "Bridge1Function1Absent", "BoardHookDxe", "ReadMacPairBehindBridge", "IN8  port 0x0CFC",
     {Steps::slots, false, {}, absentNicFunction(1, 1)}, 4, {}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_FALSE(untouched(run.slots.macList, 7, 6));
       EXPECT_TRUE(untouched(run.slots.macList, 13, 6));
       EXPECT_EQ(configWritesTo(run.platform().log(), 3, 0, 1), 0u);
     }},

    // ---- BoardHookDxe: slot 9 before the lock --------------------------------------------------
    {Kind::call, "CpuRegisterLocate", "BoardHookDxe", "ProgramCpuRegisterList", "LocateProtocol",
     {Steps::slot9}, 4, {status::notFound}, {},
     [](BootRun& run, std::uint64_t) { expectRegisterUntouched(run); }},
    // The address of a guarded register, and of a function nobody answers for.
    {Kind::call, "RegisterAddressGuarded", "BoardHookDxe", "ProgramCpuRegisterList", "GetRegisterAddress",
     {Steps::slot9}, 1, {0x8003'0A80}, {},
     [](BootRun& run, std::uint64_t) { expectRegisterUntouched(run); }},
    {Kind::call, "RegisterAddressAbsent", "BoardHookDxe", "ProgramCpuRegisterList", "GetRegisterAddress",
     {Steps::slot9}, 1, {0x8FFF'F480}, {"MMIO read32  0x8FFFF000 -> 0xFFFFFFFF"},
     [](BootRun& run, std::uint64_t) { expectRegisterUntouched(run); }},
    {Kind::call, "RegisterRead", "BoardHookDxe", "ProgramCpuRegisterList", "ReadRegister",
     {Steps::slot9}, 1, {0xFFFF'FFFF, 0}, {"WriteRegister", "AllocatePages"},
     [](BootRun& run, std::uint64_t result) {
       const auto value = static_cast<std::uint32_t>((result & 0xFFF0'0000u) | 0x0003'18C6u);
       EXPECT_EQ(run.boot().registerValue(), value);
       const Record record = run.record();
       EXPECT_EQ(record.usedLength, 36u);
       EXPECT_EQ(run.memory().load<std::uint32_t>(record.scriptAddress + 13 + 19), value);
     }},
    // A failed write is not detected: the entry is recorded all the same.
    {Kind::call, "RegisterWrite", "BoardHookDxe", "ProgramCpuRegisterList", "WriteRegister",
     {Steps::slot9}, 1, {status::deviceError, status::invalidParameter}, {"AllocatePages"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.boot().registerValue(), kRegisterPowerOn);
       EXPECT_EQ(run.record().usedLength, 36u);
     }},
    {Kind::call, "TableCreate", "BoardHookDxe", "AllocateTablePages", "AllocatePages",
     {Steps::slot9}, 2, {status::outOfResources, status::notFound}, {},
     [](BootRun& run, std::uint64_t) {
       expectWrittenNotRecorded(run);
       EXPECT_EQ(run.record().scriptAddress, 0u);
       EXPECT_EQ(run.record().usedLength, 0u);
     }},
    {Kind::deviceRead, "CpuFunctionAbsent", "BoardHookDxe", "ProgramCpuRegisterList", "MMIO read32  0x80F2A000",
     {Steps::slot9, false, {}, [](sim::Board& b) { b.cpuRegisters.registers[0].functionPresent = false; }},
     1, {}, {},
     [](BootRun& run, std::uint64_t) { expectNothingProgrammed(run); }},
    // A failed growth leaves the full table in use, and frees nothing.
    {Kind::call, "TableGrow", "BoardHookDxe", "AllocateTablePages", "AllocatePages",
     {Steps::growth}, 3, {status::outOfResources, status::notFound}, {},
     [](BootRun& run, std::uint64_t) {
       expectWrittenNotRecorded(run);
       const Record record = run.record();
       EXPECT_EQ(record.usedLength, 13u + kEntriesBeforeGrowth * 23);
       EXPECT_EQ(record.pageCount, 4);
       EXPECT_EQ(run.calls("FreePages"), 0u);
     }},
    {Kind::call, "TableFreeOld", "BoardHookDxe", "ScriptReserveBootTimeEntry", "FreePages",
     {Steps::growth}, 1, {status::notFound, status::invalidParameter}, {},
     [](BootRun& run, std::uint64_t) {
       const Record record = run.record();
       EXPECT_EQ(record.usedLength, 13u + (kEntriesBeforeGrowth + 1) * 23);
       EXPECT_EQ(record.pageCount, 6);
       EXPECT_EQ(run.memory().load<std::uint8_t>(record.scriptAddress + 13 + kEntriesBeforeGrowth * 23), 0x02);
     }},

    // ---- BoardHookDxe: ready-to-lock -----------------------------------------------------------
    {Kind::call, "LockLocate", "BoardHookDxe", "OnDxeSmmReadyToLock", "LocateProtocol",
     {Steps::lock}, 5, {status::notFound}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.record().isLocked, 0);
       EXPECT_TRUE(run.boot().lockBox().copies().empty());
     }},
    // The SMRAM instance's own notification locks and saves what the DXE one missed.
    {Kind::call, "LockLocateRecovered", "BoardHookDxe", "OnDxeSmmReadyToLock", "LocateProtocol",
     {Steps::lock, true}, 7, {status::notFound}, join(std::vector<std::string>{"LocateProtocol"}, lockBoxCalls(5)),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.record().isLocked, 1);
       EXPECT_EQ(run.boot().lockBox().copies().size(), 3u);
     }},
    {Kind::call, "LockBoxLocate", "BoardHookDxe", "LockBoxSend", "LocateProtocol",
     {Steps::lock}, 6, {status::notFound}, lockBoxCalls(4),
     [](BootRun& run, std::uint64_t) { expectLockedWithoutDataCopy(run); }},
    {Kind::call, "LockBoxSave", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::lock}, 1, {status::notFound, status::invalidParameter, status::accessDenied}, lockBoxCalls(4),
     [](BootRun& run, std::uint64_t) { expectLockedWithoutDataCopy(run); }},

    // ---- BoardHookDxe: slot 9 in SMRAM after the lock ------------------------------------------
    {Kind::call, "RuntimeLengthLocate", "BoardHookDxe", "LockBoxSend", "LocateProtocol",
     {Steps::runtime, true}, 15, {status::notFound}, lockBoxCalls(1),
     [](BootRun& run, std::uint64_t) { expectRuntimeEntryNotMirrored(run); }},
    {Kind::call, "RuntimeLengthUpdate", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::runtime, true}, 6, {status::notFound, status::invalidParameter, status::accessDenied},
     lockBoxCalls(1),
     [](BootRun& run, std::uint64_t) { expectRuntimeEntryNotMirrored(run); }},
    {Kind::call, "RebuildLocate", "BoardHookDxe", "LockBoxSend", "LocateProtocol",
     {Steps::tampered, true}, 15, {status::notFound}, {},
     [](BootRun& run, std::uint64_t) { expectTamperedEntryRefused(run); }},
    {Kind::call, "RebuildRestore", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::tampered, true}, 6, {status::notFound, status::invalidParameter, status::accessDenied}, {},
     [](BootRun& run, std::uint64_t) { expectTamperedEntryRefused(run); }},
    // The table was rebuilt in place; only the data copy misses the rebuild.
    {Kind::call, "RebuildUpdate", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::tampered, true}, 7, {status::accessDenied}, lockBoxCalls(2),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.tableTotalLength(), 13u + 2 * 23 + 3);
       EXPECT_EQ(run.memory().load<std::uint8_t>(run.record().scriptAddress + 36), 0x02);
     }},
};
// clang-format on

// --- The cases -----------------------------------------------------------------------------

struct Case {
  const Row* row;
  std::uint64_t result; // the injected status or value; unused for device reads
  sim::Runner runner;
};

std::string identifier(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return text;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  const std::string result =
      c.row->kind == Kind::deviceRead ? "absent" : identifier(status::name(c.result));
  return std::string(c.row->name) + "_" + result + "_" + sim::toString(c.runner);
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (sim::Runner runner : {sim::Runner::emulator, sim::Runner::host})
    for (const Row& row : kRows) {
      if (row.kind == Kind::deviceRead)
        cases.push_back({&row, 0, runner});
      for (std::uint64_t result : row.results)
        cases.push_back({&row, result, runner});
    }
  return cases;
}

std::string describeEntry(const Access& access) {
  return access.isHardware() ? sim::describe(access) : access.name;
}

// The index in the log of the k-th entry that `matches`, or the log's size.
template <class Match>
std::size_t findNth(const std::vector<Access>& log, unsigned k, Match matches) {
  for (std::size_t i = 0; i < log.size(); ++i)
    if (matches(log[i]) && --k == 0)
      return i;
  return log.size();
}

class FaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, ModuleKeepsItsFooting) {
  const Case& c = GetParam();
  const Row& row = *c.row;
  std::vector<sim::Fault> faults;
  if (row.kind == Kind::call)
    faults.push_back({row.what, c.result, row.onCall});
  BootRun run(row.scenario, c.runner, faults);
  const auto& platform = run.platform();
  EXPECT_TRUE(platform.violations().empty()) << platform.violations().front();

  const auto& log = platform.log().entries();
  const std::string what = row.what;
  const std::size_t at = findNth(log, row.onCall, [&](const Access& a) {
    return row.kind == Kind::call ? a.kind == Access::Kind::call && a.name == what
                                  : a.isHardware() && sim::describe(a).rfind(what, 0) == 0;
  });
  ASSERT_LT(at, log.size()) << "the scenario never reaches " << row.what << " #" << row.onCall;
  if (row.kind == Kind::call) {
    EXPECT_EQ(log[at].value, c.result) << "the fault did not hit this call";
    if (c.runner == sim::Runner::host)
      EXPECT_EQ(callerOf(log[at]), row.function) << "the scenario reaches another call site";
  } else {
    const std::uint64_t allOnes = (1ull << (8 * log[at].width)) - 1;
    EXPECT_EQ(log[at].value, allOnes) << "the device answered";
  }

  // What happened afterwards, in order, and nothing else.
  std::vector<std::string> after;
  // SMM call-outs are the platform's reports, not something the module did.
  for (std::size_t i = at + 1; i < log.size(); ++i)
    if (log[i].kind != Access::Kind::smmCallOut && (row.kind == Kind::call || log[i].isHardware()))
      after.push_back(describeEntry(log[i]));
  // Slot 4 is followed by the other slots, whose accesses the row's own checks leave aside.
  if (row.scenario.steps != Steps::slots)
    EXPECT_EQ(after, row.after);
  row.expect(run, c.result);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(allCases()), caseName);

// --- Completeness ------------------------------------------------------------------------

// Boots that between them take every path of both modules on the host build: every step of a
// boot, the table's growth, the rebuild of a rewritten table, and the entry's clean-up.
std::set<std::pair<std::string, std::string>> callSitesOfAllPaths(std::set<std::string>& services) {
  std::set<std::pair<std::string, std::string>> sites;
  auto collect = [&](const Scenario& scenario, std::vector<sim::Fault> faults) {
    BootRun run(scenario, sim::Runner::host, std::move(faults));
    EXPECT_TRUE(run.platform().violations().empty()) << run.platform().violations().front();
    for (const auto& call : run.platform().log().calls()) {
      sites.insert({callerOf(call), call.name});
      services.insert(call.name);
    }
  };
  collect({Steps::pei}, {});
  collect({Steps::runtime, true}, {});
  collect({Steps::tampered, true}, {});
  collect({Steps::growth}, {});
  collect({Steps::start}, {kCreateEventExFails});
  collect({Steps::start, true, {kSmramEntryFails}}, {});
  collect({Steps::start, true}, {{"Get64", 0, 2}}); // the SMRAM instance creates the record
  return sites;
}

TEST(FaultMatrixTable, NamesEveryCallSiteThatABootReaches) {
  std::set<std::string> services;
  const auto sites = callSitesOfAllPaths(services);
  std::set<std::pair<std::string, std::string>> named;
  std::set<std::string> namedServices;
  for (const Row& row : kRows) {
    if (row.kind != Kind::call)
      continue;
    named.insert({row.function, row.what});
    namedServices.insert(row.what);
    EXPECT_FALSE(row.results.empty()) << row.name << " has no case";
  }
  for (const auto& [function, service] : sites)
    EXPECT_TRUE(named.count({function, service}))
        << "call site without a row: " << service << " in " << function;
  for (const auto& site : named)
    EXPECT_TRUE(sites.count(site))
        << "row for a call site no boot reaches: " << site.second << " in " << site.first;
  for (const auto& service : services)
    EXPECT_TRUE(namedServices.count(service)) << "service without a row: " << service;
}

} // namespace
} // namespace reliability
