// The fault matrix: every place where a module calls a platform service, made to fail with each
// status a real firmware core fails a valid call of that service with (services that cannot
// fail are not made to), every answer of a service that steers the code (a PCD token, a
// register address), and every device read whose value steers the code, with the device absent.
// One table lists them all; each row runs as its own case on the real images under the emulator
// and on the host build, and checks what the module returned and what it touched afterwards,
// access by access. Final checks derive the call sites from boots that take every path, so
// that a new call site without a row fails with its name, and hold every injected status to the
// platform's list of what a real core returns.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "call_sites.h"
#include "sim/board/memory_map.h"
#include "sim/platform/guid.h"
#include "sim/platform/recorder_record.h"
#include "sim/platform/status.h"
#include "sim/s3/boot_script.h"
#include "sim/scenario/boot.h"
#include "sim/scenario/platform_services.h"
#include "support/module_files.h"

namespace reliability {
namespace {

namespace status = sim::status;
using sim::Access;

constexpr std::uint32_t kRegisterPowerOn = 0x4C00'0000;
constexpr std::uint32_t kRegisterProgrammed = 0x4C03'18C6;
// The first page the platform hands out from ACPI NVS: the boot-time state record.
constexpr std::uint64_t kBootTimeRecord = sim::map::kAcpiNvsBase + sim::map::kAcpiNvsSize - 0x1000;
namespace script = sim::script;
// Boot-time entries that fill a new 4-page table up to its 2-page reserve: the next one makes it
// grow.
constexpr unsigned kEntriesBeforeGrowth =
    (2 * 4096 - script::kHeaderLength - script::kTerminatorLength) / script::kMemWriteLength;
// The table at the lock in the runtime scenarios: the header and one entry in use, then the
// terminator.
constexpr std::uint32_t kUsedAtLock = script::kHeaderLength + script::kMemWriteLength;
constexpr std::uint32_t kLockedLength = script::closedLength(kUsedAtLock);

using Record = sim::RecorderRecord;

// --- Scenarios: which steps of a boot run ---------------------------------------------------

enum class Steps {
  pei,       // the PEI module's entry and its PPI services
  start,     // the DXE driver's instances start
  slots,     // ... and a consumer calls every slot of the protocol
  slot9,     // ... and slot 9 once, on the ordinary instance
  lock,      // ... and the platform signals ready-to-lock
  runtime,   // ... and the SMRAM instance records one entry after the lock
  tampered,  // ... the same, after the OS rewrote the table's header
  growth,    // start, and slot 9 until the table grows
  wholeBoot, // start, ready-to-lock and ready-to-boot: what an instance left registered runs
};

struct Scenario {
  Steps steps;
  bool smramInstance = false;
  std::vector<sim::Fault> leadingFaults;  // faults that open the road to the call site
  std::function<void(sim::Board&)> board; // a device made absent
  // The lock box keeps taking changes after SMM ready-to-lock; by default it locks then, as the
  // lock boxes that platforms trust do.
  bool openLockBox = false;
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
    if (s == Steps::wholeBoot) {
      boot_.readyToLock();
      boot_.readyToBoot();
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
    lockedCopy_ = lockBoxCopy(sim::kBootScriptBootTimeKey);
    messagesAtLock_ = boot_.lockBox().messages().size();
    if (s == Steps::tampered)
      memory().store<std::uint32_t>(record().scriptAddress + script::kTotalLengthAt, 0x1234);
    slot9.push_back(boot_.programRegister(*boot_.instance(true)));
  }

  sim::Boot& boot() { return boot_; }
  sim::Platform& platform() { return boot_.platform(); }
  sim::GuestMemory& memory() { return boot_.dxe().machine().memory(); }
  std::uint64_t token(std::uint64_t number) { return boot_.pcd().get(number); }
  Record record() { return memory().load<Record>(token(55)); }
  Record record(std::uint64_t address) { return memory().load<Record>(address); }
  Record smramRecord() { return memory().load<Record>(token(56)); }
  std::uint64_t calls(const char* service) { return boot_.platform().callCount(service); }
  bool protocolInstalled() {
    return !boot_.dxe()
                .bootServices()
                .installed(sim::Guid::parse(sim::kBoardHookProtocolGuid))
                .empty();
  }
  bool smmProtocolInstalled() {
    return boot_.smm().locate(sim::Guid::parse(sim::kBoardHookProtocolGuid)).has_value();
  }
  const sim::DxePhase::Instance& instance(bool inSmram) { return *boot_.instance(inSmram); }
  std::optional<std::vector<std::uint8_t>> lockBoxCopy(const char* key) {
    return boot_.lockBox().data(sim::Guid::parse(key));
  }
  std::uint32_t tableTotalLength() {
    return memory().load<std::uint32_t>(record().scriptAddress + script::kTotalLengthAt);
  }
  // The values an instance wrote into a PCD token, in order.
  std::vector<std::uint64_t> tokenWrites(const char* instance, std::uint64_t number) {
    std::vector<std::uint64_t> values;
    for (const auto& call : platform().log().calls())
      if (call.name == "Set64" && call.machine == instance && call.args.at(0) == number)
        values.push_back(call.args.at(1));
    return values;
  }
  // Runtime scenarios: the boot-time copy as the lock left it, and the lock box messages sent
  // after the lock (the runtime entry's).
  const std::optional<std::vector<std::uint8_t>>& copyAtLock() const { return lockedCopy_; }
  std::vector<sim::LockBox::Message> messagesAfterLock() {
    const auto& all = boot_.lockBox().messages();
    return {all.begin() + static_cast<std::ptrdiff_t>(messagesAtLock_), all.end()};
  }

  sim::PeiResults pei;
  std::vector<std::uint64_t> entries;
  std::vector<std::uint64_t> slot9;
  sim::SlotResults slots;

private:
  static sim::BootPlan plan(const Scenario& scenario, std::vector<sim::Fault> faults) {
    sim::BootPlan plan;
    plan.smramInstance = scenario.smramInstance;
    plan.lockBoxOpenAfterLock = scenario.openLockBox;
    if (scenario.board)
      scenario.board(plan.board);
    plan.faults = scenario.leadingFaults;
    plan.faults.insert(plan.faults.end(), faults.begin(), faults.end());
    return plan;
  }
  sim::Boot boot_;
  std::optional<std::vector<std::uint8_t>> lockedCopy_;
  std::size_t messagesAtLock_ = 0;
};

// --- The table ---------------------------------------------------------------------------

enum class Kind {
  call,       // a service fails with a status a real core returns for a valid call
  answer,     // a service that returns a value (not a status) answers another one
  deviceRead, // a device read with the device absent
};

struct Row {
  Kind kind;
  const char* name; // names the test cases
  const char* module;
  const char* function; // the function that holds the call site or the read
  const char* what;     // the service name, or the start of the read as the log describes it
  Scenario scenario;
  unsigned onCall; // the k-th call of that service name (the k-th such read), counted from 1
  // Calls: the statuses a real core fails the service with; answers: the values returned.
  std::vector<std::uint64_t> results;
  // Everything the log holds after the failed call or the steering read, in order: calls by
  // name, device accesses as described. For device reads only the device accesses are listed.
  std::vector<std::string> after;
  std::function<void(BootRun&, std::uint64_t result)> expect;
};

// --- What the log shows afterwards ---------------------------------------------------------

using Calls = std::vector<std::string>;

template <class... Parts> Calls join(const Parts&... parts) {
  Calls all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

// How an ordinary start-up ends: the protocol, then the ready-to-boot event. The instance in
// SMRAM publishes for SMM callers and leaves the group at once: DXE code must never call it.
Calls startTail() { return {"InstallProtocolInterface", "CreateEventEx"}; }
Calls smramStartTail() { return {"SmmInstallProtocolInterface", "CreateEventEx", "CloseEvent"}; }
// The ordinary instance's boot-time record, from the token on: created, with the DXE
// notification that locks it (it runs once at once and finds no ready-to-lock protocol).
Calls bootTimeRecorder() {
  return {"Get64", "AllocatePages", "Set64", "CreateEvent", "RegisterProtocolNotify",
          "SignalEvent", "LocateProtocol"};
}
// Slot 9 on the default board up to the write of the register.
Calls programmed() {
  return {"LocateProtocol", "GetRegisterAddress", "MMIO read32  0x80F2A000 -> 0x3CF48086",
          "ReadRegister", "WriteRegister"};
}
Calls lockBoxCalls(unsigned messages) {
  Calls calls;
  for (unsigned i = 0; i < messages; ++i)
    calls.insert(calls.end(), {"LocateProtocol", "Communicate"});
  return calls;
}
// DXE ready-to-lock on a table or record that is still open: the lookup of the protocol, then
// the five lock box messages (two saves of the table, its attributes, the header and its
// attributes).
Calls lockAndSave() { return join(Calls{"LocateProtocol"}, lockBoxCalls(5)); }
// The same for a record without a table: the two saves of the table are refused before any
// message goes out.
Calls lockAndSaveWithoutTable() { return join(Calls{"LocateProtocol"}, lockBoxCalls(3)); }
// The SMRAM instance's switch at SMM ready-to-lock asks the lock box how long the boot-time copy
// is (one message, answered with the length alone).
Calls smmSwitchQuery() { return lockBoxCalls(1); }

// --- What the module must have done ----------------------------------------------------------

// The MAC destinations that a consumer's slot 4 call filled with 0xEE before the call.
bool untouched(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  return std::all_of(bytes.begin() + from, bytes.begin() + from + count,
                     [](std::uint8_t b) { return b == 0xEE; });
}

// Configuration writes (mechanism #1) that reached a function: a data-port write whose latched
// address names bus/device/function.
unsigned configWritesTo(const sim::AccessLog& log, std::uint8_t bus, std::uint8_t device,
                        std::uint8_t function) {
  const std::uint32_t wanted = sim::pci::configAddress({bus, device, function}, 0);
  std::uint32_t latched = 0;
  unsigned writes = 0;
  for (const auto& access : log.entries()) {
    if (access.kind == Access::Kind::portWrite && access.address == sim::pci::kConfigAddressPort)
      latched = static_cast<std::uint32_t>(access.value);
    else if (access.kind == Access::Kind::portWrite && access.address >= sim::pci::kConfigDataPort &&
             access.address < sim::pci::kConfigDataPort + 4 && (latched & 0xFFFF'FF00u) == wanted)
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

const std::vector<std::uint64_t> kBothStarted{status::success, status::success};

void expectStartedWithoutRecord(BootRun& run) {
  EXPECT_EQ(run.entries, std::vector<std::uint64_t>(run.entries.size(), status::success));
  EXPECT_TRUE(run.protocolInstalled());
  EXPECT_EQ(run.token(55), 0u) << "no state record was published";
}
// The SMRAM instance started, published for SMM callers, and has nothing that could switch it
// to a SMRAM record.
void expectSmramInstanceWithoutNotification(BootRun& run) {
  EXPECT_EQ(run.entries, kBothStarted);
  EXPECT_TRUE(run.smmProtocolInstalled());
  EXPECT_TRUE(run.boot().smm().notifications().empty());
  for (const auto& event : run.boot().dxe().bootServices().events())
    EXPECT_NE(event.instance, "dxe-smm") << "no DXE event of the SMRAM instance stays open";
}
// The SMRAM instance learnt no SMRAM map: it left nothing registered anywhere and no record, and
// the ordinary instance's record was locked as on any boot.
void expectSmramInstanceInert(BootRun& run) {
  EXPECT_EQ(run.entries, kBothStarted);
  EXPECT_FALSE(run.instance(true).unloaded);
  EXPECT_FALSE(run.smmProtocolInstalled());
  EXPECT_TRUE(run.boot().smm().notifications().empty());
  for (const auto& event : run.boot().dxe().bootServices().events())
    EXPECT_NE(event.instance, "dxe-smm") << "no DXE event of the SMRAM instance stays open";
  EXPECT_EQ(run.token(56), 0u);
  EXPECT_TRUE(run.tokenWrites("dxe-smm", 55).empty());
  EXPECT_EQ(run.record().isLocked, 1);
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

// The lock box locked at SMM ready-to-lock: every change the runtime entry sent after it was
// refused, and the data copy is still the table as it was locked.
void expectLockBoxHeldTheLockedTable(BootRun& run) {
  for (const auto& message : run.messagesAfterLock())
    if (message.answer != status::success)
      EXPECT_EQ(message.answer, status::accessDenied) << "a locked lock box refuses changes";
  const auto data = run.lockBoxCopy(sim::kBootScriptDataKey);
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(run.copyAtLock().has_value());
  EXPECT_EQ(*data, *run.copyAtLock());
}
// Runtime scenarios: the SMRAM instance put its entry into the table, which it closed behind it.
void expectRuntimeEntryInTable(BootRun& run) {
  EXPECT_EQ(run.slot9.back(), status::success);
  EXPECT_EQ(run.tableTotalLength(), kLockedLength + script::kMemWriteLength);
  EXPECT_EQ(
      run.memory().load<std::uint8_t>(run.record().scriptAddress + kUsedAtLock + script::kOpcodeAt),
      script::kMemWriteOpcode);
  EXPECT_EQ(run.smramRecord().usedLength, kUsedAtLock + script::kMemWriteLength);
}
// The data copy's total length and the three bytes at the place of its terminator.
std::uint32_t dataCopyTotalLength(BootRun& run) {
  return script::totalLength(*run.lockBoxCopy(sim::kBootScriptDataKey));
}
std::vector<std::uint8_t> dataCopyTail(BootRun& run) {
  const auto data = run.lockBoxCopy(sim::kBootScriptDataKey);
  return {data->end() - script::kTerminatorLength, data->end()};
}
const std::vector<std::uint8_t> kTerminator = script::terminator();
// The frame of a memory write.
const std::vector<std::uint8_t> kEntryStart = [] {
  auto entry = script::memWrite(0, 0);
  entry.resize(script::kFrameLength);
  return entry;
}();

// A table the OS rewrote, whose rebuild failed: the entry is refused, the table left as it is,
// and nothing went to the lock box.
void expectTamperedEntryRefused(BootRun& run) {
  EXPECT_EQ(run.slot9.back(), status::success);
  EXPECT_EQ(run.tableTotalLength(), 0x1234u);
  EXPECT_EQ(run.smramRecord().usedLength, kUsedAtLock);
  for (const auto& message : run.messagesAfterLock())
    EXPECT_NE(message.answer, status::success) << "nothing of the table went to the lock box";
}

// An instance whose failed entry could not be undone stays loaded, as a success. The boot ran
// on through ready-to-lock and ready-to-boot, so that whatever it left registered was called
// (the platform reports a call into a released image as a violation).
void expectStayedLoaded(BootRun& run, bool inSmram) {
  EXPECT_EQ(run.entries.back(), status::success);
  EXPECT_FALSE(run.instance(inSmram).unloaded);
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
     {Steps::pei}, 1, {status::outOfResources}, {},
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

    // ---- BoardHookDxe: where the instance runs -------------------------------------------------
    // No SMM in the platform: the instance runs outside SMRAM and starts as it always does. (An
    // instance in SMRAM always finds the protocol: the SMM core installs it before it loads any
    // image there.)
    {Kind::call, "SmmBase2Locate", "BoardHookDxe", "LearnWhereDriverRuns", "LocateProtocol",
     {Steps::start}, 1, {status::notFound}, join(Calls{"LocateProtocol"}, bootTimeRecorder(), startTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_TRUE(run.protocolInstalled());
       EXPECT_EQ(run.token(55), kBootTimeRecord);
       EXPECT_EQ(run.calls("InSmm"), 0u);
     }},
    // Without the SMRAM map the instance in SMRAM cannot tell SMRAM from the rest: it takes no
    // part in the boot (no protocol, no record, no notification) and stays loaded. (It looks the
    // PCD protocol up before its recorder gives up.)
    {Kind::call, "SmramMapLocate", "BoardHookDxe", "LearnSmramMap", "LocateProtocol",
     {Steps::wholeBoot, true}, 5, {status::notFound}, join(Calls{"LocateProtocol", "CreateEventEx", "CloseEvent"}, lockAndSaveWithoutTable()),
     [](BootRun& run, std::uint64_t) { expectSmramInstanceInert(run); }},
    {Kind::call, "SmramMapCapabilities", "BoardHookDxe", "LearnSmramMap", "GetCapabilities",
     {Steps::wholeBoot, true}, 1, {status::bufferTooSmall}, join(Calls{"LocateProtocol", "CreateEventEx", "CloseEvent"}, lockAndSaveWithoutTable()),
     [](BootRun& run, std::uint64_t) { expectSmramInstanceInert(run); }},

    // ---- BoardHookDxe: start-up of the ordinary instance ---------------------------------------
    {Kind::call, "PcdLocate", "BoardHookDxe", "GetPcdProtocol", "LocateProtocol",
     {Steps::start}, 2, {status::notFound}, startTail(),
     [](BootRun& run, std::uint64_t) {
       expectStartedWithoutRecord(run);
       EXPECT_EQ(run.boot().dxe().bootServices().events().size(), 1u) << "only ready-to-boot";
     }},
    {Kind::call, "RecordAllocatePages", "BoardHookDxe", "StartBootTimeRecorder", "AllocatePages",
     {Steps::slot9}, 1, {status::outOfResources, status::notFound}, join(startTail(), programmed()),
     [](BootRun& run, std::uint64_t) {
       expectStartedWithoutRecord(run);
       expectWrittenNotRecorded(run);
       EXPECT_EQ(run.boot().dxe().bootServices().events().size(), 1u) << "only ready-to-boot";
     }},
    // No event: the registration and the signal are refused by the platform, and nothing locks
    // the table from this instance.
    {Kind::call, "LockEventCreate", "BoardHookDxe", "StartBootTimeRecorder", "CreateEvent",
     {Steps::start}, 1, {status::outOfResources},
     join(Calls{"RegisterProtocolNotify", "SignalEvent"}, startTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_EQ(run.record().isLocked, 0);
       EXPECT_EQ(run.boot().dxe().bootServices().events().size(), 1u);
     }},
    {Kind::call, "LockEventRegister", "BoardHookDxe", "StartBootTimeRecorder", "RegisterProtocolNotify",
     {Steps::start}, 1, {status::outOfResources},
     join(Calls{"SignalEvent", "LocateProtocol"}, startTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_EQ(run.boot().dxe().bootServices().events().front().notified, 1u);
     }},
    // Without its protocol the driver stays loaded (the entry reports the event's status only).
    {Kind::call, "ProtocolInstall", "BoardHookDxe", "BoardHookDxeEntryPoint", "InstallProtocolInterface",
     {Steps::start}, 1, {status::outOfResources}, {"CreateEventEx"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success});
       EXPECT_FALSE(run.protocolInstalled());
     }},
    // The dispatcher unloads a driver whose entry fails: the table inside it is taken back out,
    // the record it published given up for the next instance, its notification closed. Nothing
    // of it runs in the rest of the boot.
    {Kind::call, "ReadyToBootEvent", "BoardHookDxe", "BoardHookDxeEntryPoint", "CreateEventEx",
     {Steps::wholeBoot}, 1, {status::outOfResources},
     {"UninstallProtocolInterface", "Set64", "CloseEvent"},
     [](BootRun& run, std::uint64_t result) {
       EXPECT_EQ(run.entries, std::vector<std::uint64_t>{result});
       EXPECT_TRUE(run.instance(false).unloaded);
       EXPECT_FALSE(run.protocolInstalled());
       EXPECT_TRUE(run.boot().dxe().bootServices().events().empty());
       EXPECT_EQ(run.token(55), 0u);
     }},
    // The protocol cannot be taken back: nothing else is undone, and the image stays loaded with
    // the record it published and the notification that locks it.
    {Kind::call, "ProtocolUninstall", "BoardHookDxe", "UndoEntry", "UninstallProtocolInterface",
     {Steps::wholeBoot, false, {kCreateEventExFails}}, 1, {status::accessDenied}, lockAndSaveWithoutTable(),
     [](BootRun& run, std::uint64_t) {
       expectStayedLoaded(run, false);
       EXPECT_TRUE(run.protocolInstalled());
       EXPECT_EQ(run.token(55), kBootTimeRecord);
       EXPECT_EQ(run.record().isLocked, 1) << "its notification locked the record it published";
       EXPECT_TRUE(run.lockBoxCopy(sim::kBootScriptHeaderKey).has_value());
     }},
    // Bit 7 already set (as an absent function reads): the step leaves the chipset alone.
    {Kind::deviceRead, "ChipsetControlAbsent", "BoardHookDxe", "SetUpChipset", "MMIO read8  0x800F8044",
     {Steps::start, false, {}, [](sim::Board& b) { b.chipset.controlRegister = 0xFF; }}, 1, {}, {},
     [](BootRun& run, std::uint64_t) { EXPECT_EQ(run.entries, std::vector<std::uint64_t>{status::success}); }},

    // ---- BoardHookDxe: start-up of the instance in SMRAM ---------------------------------------
    {Kind::call, "SmramPcdLocate", "BoardHookDxe", "GetPcdProtocol", "LocateProtocol",
     {Steps::start, true}, 6, {status::notFound}, smramStartTail(),
     [](BootRun& run, std::uint64_t) {
       expectSmramInstanceWithoutNotification(run);
       EXPECT_EQ(run.token(56), 0u);
     }},
    {Kind::call, "SmramRecordAllocate", "BoardHookDxe", "StartSmramRecorder", "SmmAllocatePool",
     {Steps::start, true}, 1, {status::outOfResources}, smramStartTail(),
     [](BootRun& run, std::uint64_t) {
       expectSmramInstanceWithoutNotification(run);
       EXPECT_EQ(run.token(56), 0u);
     }},
    // Token 56 names memory outside SMRAM (the OS's, or a range that runs over SMRAM's lower
    // edge): it was not set by code in SMM, so the instance makes a record of its own in SMRAM.
    {Kind::answer, "SmramRecordToken", "BoardHookDxe", "StartSmramRecorder", "Get64",
     {Steps::start, true}, 2, {kBootTimeRecord, sim::map::kSmramBase - 8},
     join(Calls{"SmmAllocatePool", "Set64", "Get64", "SmmRegisterProtocolNotify"}, smramStartTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, kBothStarted);
       const std::uint64_t record = run.token(56);
       EXPECT_GE(record, sim::map::kSmramPoolBase);
       EXPECT_LE(record + 16, sim::map::kSmramBase + sim::map::kSmramSize);
       EXPECT_EQ(run.record(), Record{}) << "the boot-time record is not touched";
       EXPECT_EQ(run.boot().smm().notifications().size(), 1u);
     }},
    // Token 55 reads 0: the instance creates the boot-time record, with no DXE event (its SMM
    // notification locks it).
    {Kind::answer, "SmramBootTimeTokenUnset", "BoardHookDxe", "StartBootTimeRecorder", "Get64",
     {Steps::start, true}, 3, {0},
     join(Calls{"AllocatePages", "Set64", "SmmRegisterProtocolNotify"}, smramStartTail()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, kBothStarted);
       EXPECT_EQ(run.tokenWrites("dxe-smm", 55).size(), 1u);
       EXPECT_NE(run.token(55), kBootTimeRecord);
       EXPECT_EQ(run.record(), Record{});
       EXPECT_EQ(run.boot().smm().notifications().size(), 1u);
       for (const auto& event : run.boot().dxe().bootServices().events())
         EXPECT_NE(event.instance, "dxe-smm") << "no DXE event of the SMRAM instance stays open";
     }},
    // Token 55 names SMRAM: the instance takes no boot-time record, and registers nothing that
    // would act on one.
    {Kind::answer, "SmramBootTimeTokenInSmram", "BoardHookDxe", "StartBootTimeRecorder", "Get64",
     {Steps::start, true}, 3, {sim::map::kSmramPoolBase, sim::map::kSmramBase - 8}, smramStartTail(),
     [](BootRun& run, std::uint64_t) {
       expectSmramInstanceWithoutNotification(run);
       EXPECT_EQ(run.token(55), kBootTimeRecord);
     }},
    {Kind::call, "SmmNotifyRegister", "BoardHookDxe", "ScriptRecorderInit", "SmmRegisterProtocolNotify",
     {Steps::start, true}, 1, {status::outOfResources}, smramStartTail(),
     [](BootRun& run, std::uint64_t) {
       expectSmramInstanceWithoutNotification(run);
       EXPECT_NE(run.token(56), 0u);
     }},
    {Kind::call, "SmmProtocolInstall", "BoardHookDxe", "BoardHookDxeEntryPoint", "SmmInstallProtocolInterface",
     {Steps::start, true}, 1, {status::outOfResources}, {"CreateEventEx", "CloseEvent"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.entries, kBothStarted);
       EXPECT_FALSE(run.smmProtocolInstalled());
       EXPECT_EQ(run.boot().smm().notifications().size(), 1u);
     }},
    // The instance in SMRAM fails its entry: its protocol leaves the SMM database, its SMM
    // notification is removed; the record it found stays the ordinary instance's.
    {Kind::call, "SmramReadyToBootEvent", "BoardHookDxe", "BoardHookDxeEntryPoint", "CreateEventEx",
     {Steps::wholeBoot, true}, 2, {status::outOfResources},
     join(Calls{"SmmUninstallProtocolInterface", "SmmRegisterProtocolNotify"}, lockAndSaveWithoutTable()),
     [](BootRun& run, std::uint64_t result) {
       EXPECT_EQ(run.entries, (std::vector<std::uint64_t>{status::success, result}));
       EXPECT_TRUE(run.instance(true).unloaded);
       EXPECT_FALSE(run.smmProtocolInstalled());
       EXPECT_TRUE(run.boot().smm().notifications().empty());
       EXPECT_EQ(run.token(55), kBootTimeRecord);
       EXPECT_EQ(run.record().isLocked, 1);
     }},
    // Both entries fail: the ordinary instance gives its record up, the SMRAM instance creates
    // one of its own and gives that up too. Nothing is left that calls into either image.
    {Kind::call, "SmramReadyToBootEventOwnRecord", "BoardHookDxe", "BoardHookDxeEntryPoint", "CreateEventEx",
     {Steps::wholeBoot, true, {kCreateEventExFails}}, 2, {status::outOfResources},
     {"SmmUninstallProtocolInterface", "Set64", "SmmRegisterProtocolNotify"},
     [](BootRun& run, std::uint64_t result) {
       EXPECT_EQ(run.entries, (std::vector<std::uint64_t>{kCreateEventExFails.status, result}));
       EXPECT_TRUE(run.instance(true).unloaded);
       EXPECT_EQ(run.tokenWrites("dxe-smm", 55).size(), 2u) << "created, then given up";
       EXPECT_EQ(run.token(55), 0u);
       EXPECT_TRUE(run.boot().smm().notifications().empty());
       EXPECT_TRUE(run.boot().dxe().bootServices().events().empty());
     }},
    // The SMRAM instance cannot take its protocol back: it stays loaded, and its notification
    // switches it to its SMRAM record at SMM ready-to-lock.
    {Kind::call, "SmmProtocolUninstall", "BoardHookDxe", "UndoEntry", "SmmUninstallProtocolInterface",
     {Steps::wholeBoot, true, {kSmramEntryFails}}, 1, {status::accessDenied},
     join(lockAndSaveWithoutTable(), smmSwitchQuery()),
     [](BootRun& run, std::uint64_t) {
       expectStayedLoaded(run, true);
       EXPECT_TRUE(run.smmProtocolInstalled());
       EXPECT_EQ(run.boot().smm().notifications().size(), 1u);
       EXPECT_EQ(run.smramRecord().isSmmCopy, 1);
       EXPECT_EQ(run.smramRecord().isLocked, 1);
     }},
    // ... and when it had created the boot-time record, the token still names it and the SMM
    // notification locks it from its SMRAM copy.
    {Kind::call, "SmmProtocolUninstallOwnRecord", "BoardHookDxe", "UndoEntry", "SmmUninstallProtocolInterface",
     {Steps::wholeBoot, true, {kCreateEventExFails, kSmramEntryFails}}, 1, {status::accessDenied},
     join(smmSwitchQuery(), lockAndSaveWithoutTable()),
     [](BootRun& run, std::uint64_t) {
       expectStayedLoaded(run, true);
       ASSERT_EQ(run.tokenWrites("dxe-smm", 55).size(), 1u);
       EXPECT_EQ(run.token(55), run.tokenWrites("dxe-smm", 55).front());
       EXPECT_EQ(run.record().isLocked, 1) << "its notification locked the record it published";
       EXPECT_EQ(run.smramRecord().isLocked, 1);
       EXPECT_TRUE(run.lockBoxCopy(sim::kBootScriptHeaderKey).has_value());
     }},
    // The SMM notification cannot be removed: the image stays loaded, its protocol gone.
    {Kind::call, "UnloadSmmNotify", "BoardHookDxe", "ScriptRecorderUnload", "SmmRegisterProtocolNotify",
     {Steps::wholeBoot, true, {kSmramEntryFails}}, 2, {status::outOfResources},
     join(lockAndSaveWithoutTable(), smmSwitchQuery()),
     [](BootRun& run, std::uint64_t) {
       expectStayedLoaded(run, true);
       EXPECT_FALSE(run.smmProtocolInstalled());
       EXPECT_EQ(run.boot().smm().notifications().size(), 1u);
       EXPECT_EQ(run.smramRecord().isSmmCopy, 1);
     }},
    // ... and the record it had created is no longer named by the token (given up before the
    // notification), but the notification still locks it.
    {Kind::call, "UnloadSmmNotifyOwnRecord", "BoardHookDxe", "ScriptRecorderUnload", "SmmRegisterProtocolNotify",
     {Steps::wholeBoot, true, {kCreateEventExFails, kSmramEntryFails}}, 2, {status::outOfResources},
     join(smmSwitchQuery(), lockAndSaveWithoutTable()),
     [](BootRun& run, std::uint64_t) {
       expectStayedLoaded(run, true);
       const auto writes = run.tokenWrites("dxe-smm", 55);
       ASSERT_EQ(writes.size(), 2u);
       EXPECT_EQ(writes.back(), 0u);
       EXPECT_EQ(run.record(writes.front()).isLocked, 1) << "its notification locked the record it created";
       EXPECT_EQ(run.smramRecord().isLocked, 1);
     }},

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
    {Kind::answer, "RegisterAddressGuarded", "BoardHookDxe", "ProgramCpuRegisterList", "GetRegisterAddress",
     {Steps::slot9}, 1, {0x8003'0A80}, {},
     [](BootRun& run, std::uint64_t) { expectRegisterUntouched(run); }},
    {Kind::answer, "RegisterAddressAbsent", "BoardHookDxe", "ProgramCpuRegisterList", "GetRegisterAddress",
     {Steps::slot9}, 1, {0x8FFF'F480}, {"MMIO read32  0x8FFFF000 -> 0xFFFFFFFF"},
     [](BootRun& run, std::uint64_t) { expectRegisterUntouched(run); }},
    {Kind::answer, "RegisterRead", "BoardHookDxe", "ProgramCpuRegisterList", "ReadRegister",
     {Steps::slot9}, 1, {0xFFFF'FFFF, 0}, {"WriteRegister", "AllocatePages"},
     [](BootRun& run, std::uint64_t result) {
       const auto value = static_cast<std::uint32_t>((result & 0xFFF0'0000u) | 0x0003'18C6u);
       EXPECT_EQ(run.boot().registerValue(), value);
       const Record record = run.record();
       EXPECT_EQ(record.usedLength, kUsedAtLock);
       EXPECT_EQ(run.memory().load<std::uint32_t>(record.scriptAddress + script::kHeaderLength + script::kDataAt), value);
     }},
    // A failed write is not detected: the entry is recorded all the same.
    {Kind::call, "RegisterWrite", "BoardHookDxe", "ProgramCpuRegisterList", "WriteRegister",
     {Steps::slot9}, 1, {status::deviceError}, {"AllocatePages"},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.boot().registerValue(), kRegisterPowerOn);
       EXPECT_EQ(run.record().usedLength, kUsedAtLock);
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
       EXPECT_EQ(record.usedLength, script::kHeaderLength + kEntriesBeforeGrowth * script::kMemWriteLength);
       EXPECT_EQ(record.pageCount, 4);
       EXPECT_EQ(run.calls("FreePages"), 0u);
     }},

    // ---- BoardHookDxe: ready-to-lock -----------------------------------------------------------
    {Kind::call, "LockLocate", "BoardHookDxe", "OnDxeSmmReadyToLock", "LocateProtocol",
     {Steps::lock}, 5, {status::notFound}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.record().isLocked, 0);
       EXPECT_TRUE(run.boot().lockBox().copies().empty());
     }},
    // The SMRAM instance's own notification locks and saves, from its SMRAM copy, what the DXE
    // one missed, and marks the boot-time record locked.
    {Kind::call, "LockLocateRecovered", "BoardHookDxe", "OnDxeSmmReadyToLock", "LocateProtocol",
     {Steps::lock, true}, 8, {status::notFound}, join(smmSwitchQuery(), lockAndSave()),
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.record().isLocked, 1);
       EXPECT_EQ(run.smramRecord().isLocked, 1);
       EXPECT_EQ(run.smramRecord().isSmmCopy, 1);
       EXPECT_EQ(run.boot().lockBox().copies().size(), 3u);
     }},
    {Kind::call, "LockBoxLocate", "BoardHookDxe", "LockBoxSend", "LocateProtocol",
     {Steps::lock}, 6, {status::notFound}, lockBoxCalls(4),
     [](BootRun& run, std::uint64_t) { expectLockedWithoutDataCopy(run); }},
    {Kind::call, "LockBoxSave", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::lock}, 1, {status::accessDenied, status::badBufferSize}, lockBoxCalls(4),
     [](BootRun& run, std::uint64_t) { expectLockedWithoutDataCopy(run); }},

    // ---- BoardHookDxe: slot 9 in SMRAM after the lock ------------------------------------------
    // Runtime entries go to a lock box that locked at SMM ready-to-lock: it refuses every change,
    // so a lost message changes nothing there, and the table takes the entry all the same.
    {Kind::call, "RuntimeLengthLocate", "BoardHookDxe", "LockBoxSend", "LocateProtocol",
     {Steps::runtime, true}, 16, {status::notFound}, lockBoxCalls(1),
     [](BootRun& run, std::uint64_t) {
       expectRuntimeEntryInTable(run);
       expectLockBoxHeldTheLockedTable(run);
     }},
    {Kind::call, "RuntimeLengthUpdate", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::runtime, true}, 7, {status::accessDenied, status::badBufferSize}, lockBoxCalls(1),
     [](BootRun& run, std::uint64_t) {
       expectRuntimeEntryInTable(run);
       expectLockBoxHeldTheLockedTable(run);
     }},
    {Kind::call, "RuntimeSyncUpdate", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::runtime, true}, 8, {status::accessDenied, status::badBufferSize}, {},
     [](BootRun& run, std::uint64_t) {
       expectRuntimeEntryInTable(run);
       expectLockBoxHeldTheLockedTable(run);
     }},
    // On a lock box that stays open the message that got through lands alone: without the new
    // total length the copy holds the entry's first bytes where the terminator was ...
    {Kind::call, "RuntimeLengthLocateOpen", "BoardHookDxe", "LockBoxSend", "LocateProtocol",
     {Steps::runtime, true, {}, {}, true}, 16, {status::notFound}, lockBoxCalls(1),
     [](BootRun& run, std::uint64_t) {
       expectRuntimeEntryInTable(run);
       EXPECT_EQ(dataCopyTotalLength(run), kLockedLength);
       EXPECT_EQ(dataCopyTail(run), kEntryStart);
     }},
    {Kind::call, "RuntimeLengthUpdateOpen", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::runtime, true, {}, {}, true}, 7, {status::accessDenied, status::badBufferSize}, lockBoxCalls(1),
     [](BootRun& run, std::uint64_t) {
       expectRuntimeEntryInTable(run);
       EXPECT_EQ(dataCopyTotalLength(run), kLockedLength);
       EXPECT_EQ(dataCopyTail(run), kEntryStart);
     }},
    // ... and without the entry's bytes it keeps its terminator under the new total length.
    {Kind::call, "RuntimeSyncUpdateOpen", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::runtime, true, {}, {}, true}, 8, {status::accessDenied, status::badBufferSize}, {},
     [](BootRun& run, std::uint64_t) {
       expectRuntimeEntryInTable(run);
       EXPECT_EQ(dataCopyTotalLength(run), kLockedLength + script::kMemWriteLength);
       EXPECT_EQ(dataCopyTail(run), kTerminator);
     }},
    // A table the OS rewrote is rebuilt through SMRAM pool from the boot-time copy; when that
    // cannot be done the entry is refused.
    {Kind::call, "RebuildAllocate", "BoardHookDxe", "RebuildTable", "SmmAllocatePool",
     {Steps::tampered, true}, 2, {status::outOfResources}, {},
     [](BootRun& run, std::uint64_t) { expectTamperedEntryRefused(run); }},
    {Kind::call, "RebuildLocate", "BoardHookDxe", "LockBoxSend", "LocateProtocol",
     {Steps::tampered, true}, 16, {status::notFound}, {"SmmFreePool"},
     [](BootRun& run, std::uint64_t) { expectTamperedEntryRefused(run); }},
    {Kind::call, "RebuildRestore", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::tampered, true}, 7, {status::accessDenied, status::badBufferSize}, {"SmmFreePool"},
     [](BootRun& run, std::uint64_t) { expectTamperedEntryRefused(run); }},
    // The table was rebuilt in place; only the data copy misses the rebuild (which the locked
    // lock box refuses anyway).
    {Kind::call, "RebuildUpdate", "BoardHookDxe", "LockBoxSend", "Communicate",
     {Steps::tampered, true}, 8, {status::accessDenied, status::badBufferSize},
     join(Calls{"SmmFreePool"}, lockBoxCalls(2)),
     [](BootRun& run, std::uint64_t) {
       expectRuntimeEntryInTable(run);
       expectLockBoxHeldTheLockedTable(run);
     }},
    // A configuration page in SMRAM: in SMM the presence read would look into SMRAM, and resume
    // would write there. The request is dropped before anything is read.
    {Kind::answer, "SmramRegisterAddressInSmram", "BoardHookDxe", "ProgramCpuRegisterList", "GetRegisterAddress",
     {Steps::runtime, true}, 2, {sim::map::kSmramBase + 0x480, sim::map::kSmramPoolBase + 0xA480}, {},
     [](BootRun& run, std::uint64_t) {
       EXPECT_EQ(run.slot9, (std::vector<std::uint64_t>{status::success, status::success}));
       EXPECT_EQ(run.calls("ReadRegister"), 1u) << "the ordinary instance's call only";
       EXPECT_EQ(run.smramRecord().usedLength, kUsedAtLock) << "no runtime entry";
       EXPECT_TRUE(run.messagesAfterLock().empty());
     }},
};
// clang-format on

// Call sites of services that cannot fail on a valid call: no row makes them fail, but each is
// named here, so that the completeness check still finds a new one.
struct InfallibleSite {
  const char* function;
  const char* service;
};
const InfallibleSite kInfallibleSites[] = {
    {"LearnWhereDriverRuns", "InSmm"},       {"LearnWhereDriverRuns", "GetSmstLocation"},
    {"StartBootTimeRecorder", "Set64"},      {"StartBootTimeRecorder", "SignalEvent"},
    {"StartSmramRecorder", "Set64"},         {"BoardHookDxeEntryPoint", "CloseEvent"},
    {"ScriptRecorderUnload", "Set64"},       {"ScriptRecorderUnload", "CloseEvent"},
    {"ScriptReserveBootTimeEntry", "FreePages"}, {"RebuildTable", "SmmFreePool"},
};

// --- The cases -----------------------------------------------------------------------------

struct Case {
  const Row* row;
  std::uint64_t result; // the injected status or answer; unused for device reads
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
  const std::string result = c.row->kind == Kind::deviceRead ? "absent"
                             : c.row->kind == Kind::answer   ? fmt::format("0x{:X}", c.result)
                                                             : status::name(c.result);
  return std::string(c.row->name) + "_" + identifier(result) + "_" + sim::toString(c.runner);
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
  if (row.kind != Kind::deviceRead)
    faults.push_back({row.what, c.result, row.onCall});
  BootRun run(row.scenario, c.runner, faults);
  const auto& platform = run.platform();
  EXPECT_TRUE(platform.violations().empty()) << platform.violations().front();

  const auto& log = platform.log().entries();
  const std::string what = row.what;
  const std::size_t at = findNth(log, row.onCall, [&](const Access& a) {
    return row.kind == Kind::deviceRead ? a.isHardware() && sim::describe(a).rfind(what, 0) == 0
                                        : a.kind == Access::Kind::call && a.name == what;
  });
  ASSERT_LT(at, log.size()) << "the scenario never reaches " << row.what << " #" << row.onCall;
  if (row.kind != Kind::deviceRead) {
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
    if (log[i].kind != Access::Kind::smmCallOut &&
        (row.kind != Kind::deviceRead || log[i].isHardware()))
      after.push_back(describeEntry(log[i]));
  // Slot 4 is followed by the other slots, whose accesses the row's own checks leave aside.
  if (row.scenario.steps != Steps::slots)
    EXPECT_EQ(after, row.after);
  row.expect(run, c.result);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(allCases()), caseName);

// --- The table against the platform ----------------------------------------------------------

const sim::PlatformService* platformService(const std::string& name) {
  for (const auto& service : sim::platformServices())
    if (service.name == name && service.served)
      return &service;
  return nullptr;
}

std::string statusNames(const std::vector<std::uint64_t>& statuses) {
  std::string names;
  for (auto s : statuses)
    names += (names.empty() ? "" : ", ") + status::name(s);
  return names;
}

// A fault stands for what a real core does: each row makes its service fail with exactly the
// statuses a real core fails a valid call of it with, and every one of them.
TEST(FaultMatrixTable, FailsEachServiceOnlyAsARealCoreDoes) {
  for (const Row& row : kRows) {
    if (row.kind == Kind::deviceRead)
      continue;
    const auto* service = platformService(row.what);
    ASSERT_NE(service, nullptr) << row.name << ": the platform does not serve " << row.what;
    if (row.kind == Kind::answer) {
      EXPECT_FALSE(service->returnsStatus)
          << row.name << ": " << row.what << " returns a status, so the row makes it fail";
      continue;
    }
    EXPECT_TRUE(service->returnsStatus) << row.name << ": " << row.what << " returns a value";
    const auto& failures = sim::serviceFailures(row.what);
    EXPECT_FALSE(failures.empty()) << row.name << ": " << row.what << " cannot fail on a valid call";
    for (std::uint64_t result : row.results)
      EXPECT_NE(std::find(failures.begin(), failures.end(), result), failures.end())
          << row.name << ": a real core does not fail " << row.what << " with "
          << status::name(result) << " (it fails it with " << statusNames(failures) << ")";
    for (std::uint64_t failure : failures)
      EXPECT_NE(std::find(row.results.begin(), row.results.end(), failure), row.results.end())
          << row.name << ": " << row.what << " is never made to fail with " << status::name(failure);
  }
  for (const auto& site : kInfallibleSites)
    EXPECT_TRUE(sim::serviceFailures(site.service).empty())
        << site.service << " in " << site.function << " can fail: it wants a row";
}

// --- Completeness ------------------------------------------------------------------------

// Boots that between them take every path of both modules on the host build: every step of a
// boot, the table's growth, the rebuild of a rewritten table, and the clean-up of a failed entry
// in both instances, with the record created by either.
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
  collect({Steps::wholeBoot, true}, {kCreateEventExFails, kSmramEntryFails});
  collect({Steps::wholeBoot, true}, {kSmramEntryFails});
  return sites;
}

TEST(FaultMatrixTable, NamesEveryCallSiteThatABootReaches) {
  std::set<std::string> services;
  const auto sites = callSitesOfAllPaths(services);
  std::set<std::pair<std::string, std::string>> named, infallible;
  std::set<std::string> namedServices;
  for (const Row& row : kRows) {
    if (row.kind == Kind::deviceRead)
      continue;
    named.insert({row.function, row.what});
    namedServices.insert(row.what);
    EXPECT_FALSE(row.results.empty()) << row.name << " has no case";
  }
  for (const auto& site : kInfallibleSites) {
    infallible.insert({site.function, site.service});
    namedServices.insert(site.service);
  }
  for (const auto& [function, service] : sites)
    EXPECT_TRUE(named.count({function, service}) || infallible.count({function, service}))
        << "call site without a row: " << service << " in " << function;
  for (const auto& site : named)
    EXPECT_TRUE(sites.count(site))
        << "row for a call site no boot reaches: " << site.second << " in " << site.first;
  for (const auto& site : infallible)
    EXPECT_TRUE(sites.count(site))
        << "a call site named as one that cannot fail, which no boot reaches: " << site.second
        << " in " << site.first;
  for (const auto& service : services)
    EXPECT_TRUE(namedServices.count(service)) << "service without a row: " << service;
}

// The README states the matrix's figures; they are this table's, counted here.
TEST(FaultMatrixTable, ReadmeFiguresAreTheTables) {
  std::ifstream in(std::string(BOARDHOOK_SOURCE_DIR) + "/README.md");
  const std::string readme{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(readme.empty());
  auto stated = [&](const char* pattern, int group = 1) -> long {
    std::smatch m;
    if (!std::regex_search(readme, m, std::regex(pattern)))
      return -1;
    return std::stol(m[group]);
  };
  std::set<std::pair<std::string, std::string>> peiSites, dxeSites;
  std::set<std::string> deviceReads;
  std::map<Kind, long> rows;
  for (const Row& row : kRows) {
    ++rows[row.kind];
    if (row.kind == Kind::deviceRead)
      deviceReads.insert(row.what);
    else if (row.kind == Kind::call)
      (std::string(row.module) == "BoardHookPei" ? peiSites : dxeSites).insert({row.function, row.what});
  }
  for (const auto& site : kInfallibleSites)
    dxeSites.insert({site.function, site.service}); // every site of an infallible service is the driver's
  const long sites = static_cast<long>(peiSites.size() + dxeSites.size());
  EXPECT_EQ(stated(R"((\d+) call sites \(\d+ in BoardHookPei)"), sites);
  EXPECT_EQ(stated(R"(call sites \((\d+) in BoardHookPei)"), static_cast<long>(peiSites.size()));
  EXPECT_EQ(stated(R"(in BoardHookPei, (\d+) in BoardHookDxe\))"), static_cast<long>(dxeSites.size()));
  EXPECT_EQ(stated(R"(of the (\d+) device reads whose value steers)"), static_cast<long>(deviceReads.size()));
  EXPECT_EQ(stated(R"(\((\d+) rows, a check\s+holds them to the list\))"), rows[Kind::call]);
  EXPECT_EQ(stated(R"(are replaced\s+\((\d+) rows\))"), rows[Kind::answer]);
  EXPECT_EQ(stated(R"(with the device absent \((\d+) rows\))"), rows[Kind::deviceRead]);
  EXPECT_EQ(stated(R"(on the host build \((\d+) cases\))"), static_cast<long>(allCases().size()));
}

} // namespace
} // namespace reliability
