#include "random_boot.h"
#include "support/board_expectations.h"

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/machine/emu/emu_machine.h"
#include "sim/platform/guid.h"
#include "sim/board/memory_map.h"
#include "sim/board/bus.h"
#include "sim/board/gpio.h"
#include "sim/bytes/little_endian.h"
#include "sim/platform/recorder_record.h"
#include "sim/platform/status.h"
#include "sim/s3/boot_script.h"
#include "sim/scenario/platform_services.h"

namespace reliability {

namespace {

namespace status = sim::status;
using Bytes = std::vector<std::uint8_t>;

// --- What the modules promise, written from their interface descriptions ----------------------

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kAndMask = 0xFFF0'0000, kOrValue = 0x0003'18C6;
constexpr std::size_t kPolicySize = 2426;
constexpr std::uint8_t kMacFill = 0xEE, kPolicyFill = 0xAA, kPairFill = 0xFF;

Bytes boardTable() { return testing_support::expectedBoardTable(); }
Bytes policyRecord() { return testing_support::expectedPolicyRecord(kPolicySize, kPolicyFill); }

namespace script = sim::script;

// `what` written at `offset` of `bytes`, which grow to hold it.
void place(Bytes& bytes, std::size_t offset, std::span<const std::uint8_t> what) {
  if (bytes.size() < offset + what.size())
    bytes.resize(offset + what.size());
  std::copy(what.begin(), what.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// --- The reference model ---------------------------------------------------------------------
//
// The board hook, its recorder and the platform services they call, at the level of what each
// call does. It counts calls per service exactly as the platform does, so that it knows which
// call an injected fault hits.

struct RefTable {
  Bytes bytes; // what the recorder defined: header, entries, terminator, stale tails
  std::uint16_t pages = 0;
  bool freed = false;
};

struct RefRecord {
  int table = -1; // index into Reference::tables; -1: no table
  std::uint32_t used = 0;
  std::uint16_t pages = 0;
  bool locked = false, smmCopy = false;
};

// Where an instance runs, as it learnt it at its entry.
enum class Place { outside, smram, unknown };

struct RefInstance {
  bool inSmram = false; // where the platform loaded it
  Place place = Place::outside;
  bool pcdCached = false;
  int current = -1; // 0: the boot-time record, 1: the SMRAM record
  bool smmState = false;      // it has a SMRAM record
  bool dxeEvent = false;      // its DXE ready-to-lock event exists ...
  bool dxeNotify = false;     // ... and is registered for the protocol
  bool smmNotify = false;     // its SMM ready-to-lock notification is registered
  bool createdRecord = false; // it published the boot-time record
  std::uint64_t saved = 0;
  bool protocol = false;
  bool unloaded = false; // its entry failed and everything was taken back: the dispatcher unloaded it
  std::uint64_t entryStatus = 0;
};

struct RefCopy {
  Bytes bytes;
  std::uint64_t attributes = 0;
  int table = -1; // the table it was saved from (data keys), or the record (header key)
};

class Reference {
public:
  explicit Reference(const sim::BootPlan& plan) : plan_(plan) {
    const auto& reg = plan.board.cpuRegisters.registers.front();
    registerValue = reg.powerOn;
    chipsetControl = plan.board.chipset.controlRegister;
    chipsetBase = plan.board.chipset.baseRegister;
  }

  // Counts a call of `service`; its injected status when this call fails.
  std::optional<std::uint64_t> fault(const std::string& service) {
    const unsigned count = ++calls_[service];
    for (const auto& f : plan_.faults)
      if (f.service == service && (f.onCall == 0 || f.onCall == count))
        return f.status;
    return std::nullopt;
  }
  bool ok(const std::string& service) { return !fault(service); }
  bool locate(bool installed) { return ok("LocateProtocol") && installed; }

  // PEI: the entry's status and whether the PPI is installed.
  std::pair<std::uint64_t, bool> pei() {
    if (auto f = fault("AllocatePool"))
      return {*f, false};
    if (auto f = fault("InstallPpi"))
      return {status::isError(*f) ? *f : status::success, false};
    return {status::success, true};
  }

  void entry(RefInstance& instance) {
    if ((chipsetControl & 0x80) == 0) {
      chipsetBase = 0x0400;
      chipsetControl |= 0x80;
    }
    learnWhereItRuns(instance);
    init(instance);
    // An instance that does not know where it runs publishes nothing; the one in SMRAM
    // publishes in the SMM database.
    const bool smram = instance.place == Place::smram;
    const bool installed = instance.place != Place::unknown &&
                           ok(smram ? "SmmInstallProtocolInterface" : "InstallProtocolInterface");
    instance.protocol = installed;
    const auto f = fault("CreateEventEx");
    instance.entryStatus = f ? *f : status::success;
    if (!f)
      return; // an instance that may lie in SMRAM closes the event at once (CloseEvent cannot fail)
    // The entry failed: everything that points into the image is taken back, the record it
    // published first. A step that fails leaves the rest registered, and the image loaded.
    if (installed && !ok(smram ? "SmmUninstallProtocolInterface" : "UninstallProtocolInterface")) {
      instance.entryStatus = status::success;
      return;
    }
    instance.protocol = false;
    if (instance.createdRecord)
      recordExists[0] = false;
    instance.dxeEvent = instance.dxeNotify = false;
    if (instance.smmNotify && !ok("SmmRegisterProtocolNotify")) {
      instance.entryStatus = status::success;
      return;
    }
    instance.smmNotify = false;
    instance.unloaded = true;
  }

  void readyToLock() {
    auto dxe = [&] {
      dxeReadyToLock = true;
      if (!plan_.dxeSmmReadyToLockBeforeStart)
        for (auto& instance : instances)
          if (instance.dxeNotify)
            onDxeReadyToLock(instance);
    };
    if (!plan_.smmReadyToLockFirst)
      dxe();
    for (auto& instance : instances)
      if (instance.smmNotify)
        onSmmReadyToLock(instance);
    // The SMM notifications were the last code to run before SMM locked; so does the lock box.
    smmLocked = true;
    if (plan_.smmReadyToLockFirst)
      dxe();
  }

  // One slot-9 call; `useAfterFree` is set when the call would write into freed table pages.
  void programRegister(RefInstance& instance) {
    if (!locate(plan_.board.cpuRegisters.protocolInstalled))
      return;
    const auto& reg = plan_.board.cpuRegisters.registers.front();
    const std::uint32_t address = static_cast<std::uint32_t>(reg.address);
    const unsigned device = (address >> 15) & 0x1F, function = (address >> 12) & 7;
    if (device == 6 && function == 0) // 0x12004A80 is none of the guarded registers' offsets
      return;
    if (!reg.functionPresent)
      return;
    const std::uint32_t value = (registerValue & kAndMask) | kOrValue;
    if (ok("WriteRegister"))
      registerValue = value;
    const auto entry = reserve(instance, script::kMemWriteLength);
    if (!entry)
      return;
    RefRecord& record = records[instance.current];
    RefTable& table = tables[record.table];
    if (table.freed)
      useAfterFree = true;
    // At runtime the entry is staged in SMRAM and put into the table by the sync: the same
    // bytes land at the same place.
    place(table.bytes, *entry, script::memWrite(address, value));
    sync(instance, *entry);
  }

  // The OS wrote over the table: the same bytes go into the reference.
  void tamper(int table, std::uint32_t offset, const Bytes& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      tables[table].bytes.at(offset + i) = bytes[i];
  }

  // S3 resume: the copies marked for it go back in place, then what of the table the header key
  // names lies in the data copy is replayed. Those trusted bytes, or nothing when resume has
  // nothing to trust (no address saved, or no data copy restored over the table).
  std::optional<Bytes> resume() {
    for (const auto& [key, copy] : copies)
      if (copy.attributes & 1 && key == "data" && copy.table >= 0)
        place(tables[copy.table].bytes, 0, copy.bytes);
    registerValue = plan_.board.cpuRegisters.registers.front().powerOn;
    auto header = copies.find("header");
    if (header == copies.end())
      return std::nullopt;
    if (header->second.table < 0)
      return Bytes{};
    auto data = copies.find("data");
    if (data == copies.end() || !(data->second.attributes & 1) ||
        data->second.table != header->second.table)
      return std::nullopt;
    return data->second.bytes;
  }

  std::vector<RefInstance> instances;
  RefRecord records[2];
  bool recordExists[2] = {false, false};
  std::vector<RefTable> tables;
  std::map<std::string, RefCopy> copies;
  bool dxeReadyToLock = false;
  bool smmLocked = false; // SMM ready-to-lock has been processed
  std::uint32_t registerValue = 0;
  std::uint8_t chipsetControl = 0;
  std::uint16_t chipsetBase = 0;
  bool useAfterFree = false;
  // A fault landed where a real core cannot fail: the SMM Base2 lookup of the instance in
  // SMRAM (the SMM core installs the protocol before it loads any image there).
  bool unrealisticFault = false;

private:
  bool getPcd(RefInstance& instance) {
    if (!instance.pcdCached)
      instance.pcdCached = locate(plan_.pcdInstalled);
    return instance.pcdCached;
  }

  // SMM Base2 says whether the instance runs in SMRAM (InSmm and GetSmstLocation cannot fail);
  // inside, SMM Access2 gives the SMRAM map.
  void learnWhereItRuns(RefInstance& instance) {
    if (!locate(plan_.smmBase2Installed)) {
      if (instance.inSmram)
        unrealisticFault = true;
      instance.place = Place::outside;
      return;
    }
    calls_["InSmm"]++;
    if (!instance.inSmram) {
      instance.place = Place::outside;
      return;
    }
    calls_["GetSmstLocation"]++;
    // Without the SMRAM map it cannot tell SMRAM from the rest, and takes no part in the boot.
    const bool smramMap = locate(plan_.smmAccess2Installed) && ok("GetCapabilities");
    instance.place = smramMap ? Place::smram : Place::unknown;
  }

  void init(RefInstance& instance) {
    if (!getPcd(instance) || instance.place == Place::unknown)
      return;
    if (instance.place == Place::outside) {
      startBootTimeRecorder(instance);
      return;
    }
    // In SMRAM: its SMRAM record first (token 56 names none: it is the only instance there).
    if (!ok("SmmAllocatePool"))
      return;
    recordExists[1] = true;
    records[1] = {};
    instance.smmState = true;
    if (!startBootTimeRecorder(instance))
      return;
    instance.smmNotify = ok("SmmRegisterProtocolNotify");
  }

  // The boot-time record: found (it lies outside SMRAM, which the instance in SMRAM tells by its
  // map), or created, with the DXE notification that locks it from an instance outside SMRAM.
  bool startBootTimeRecorder(RefInstance& instance) {
    if (recordExists[0]) {
      instance.current = 0;
      return true;
    }
    if (!ok("AllocatePages"))
      return false;
    recordExists[0] = true;
    records[0] = {};
    instance.current = 0;
    instance.createdRecord = true;
    if (instance.place != Place::outside)
      return true;
    // CreateEvent, RegisterProtocolNotify, then SignalEvent runs the notification once at once.
    instance.dxeEvent = ok("CreateEvent");
    instance.dxeNotify = ok("RegisterProtocolNotify") && instance.dxeEvent;
    if (instance.dxeEvent)
      onDxeReadyToLock(instance);
    return true;
  }

  void onDxeReadyToLock(RefInstance& instance) {
    if (!locate(dxeReadyToLock))
      return;
    if (instance.current < 0 || records[instance.current].locked)
      return;
    RefRecord& record = records[instance.current];
    close(record);
    record.locked = true;
    const std::uint64_t length = script::closedLength(record.used);
    if (record.table >= 0)
      save("data", record.table, length);
    setAttributes("data");
    if (record.table >= 0)
      save("bootTime", record.table, length);
    // The first 8 bytes of the record: its table's address, or 0.
    if (send() && !copies.contains("header"))
      copies["header"] = {{}, 0, record.table};
    setAttributes("header");
  }

  // The switch to the SMRAM record: the boot-time record is copied into it once (when it names
  // no table yet), and locked from that copy when it still has to be.
  void onSmmReadyToLock(RefInstance& instance) {
    if (instance.current == 1)
      return;
    const int bootTime = instance.current;
    if (records[1].table < 0)
      records[1] = records[bootTime];
    // How far the locked table reaches is the boot-time copy's length, when the lock box keeps
    // one and answers (asked with no room, it tells the length alone).
    if (send(false) && copies.contains("bootTime"))
      records[1].used =
          static_cast<std::uint32_t>(copies["bootTime"].bytes.size()) - script::kTerminatorLength;
    // A record that says more is in use than its pages hold is not followed.
    if (script::closedLength(records[1].used) > std::uint64_t(records[1].pages) * kPage)
      records[1].table = -1;
    instance.current = 1;
    if (!records[1].locked) {
      onDxeReadyToLock(instance);
      if (records[1].locked)
        records[bootTime].locked = true;
    }
    instance.saved = script::closedLength(records[1].used);
    records[1].smmCopy = true;
  }

  void close(RefRecord& record) {
    if (record.table < 0)
      return;
    Bytes& bytes = tables[record.table].bytes;
    bytes.resize(std::max<std::size_t>(bytes.size(), script::closedLength(record.used)));
    script::close(bytes, record.used);
  }

  // --- The lock box, behind the communication protocol ---
  // One message: the lookup, Communicate, and whether the lock box took it. After SMM
  // ready-to-lock a locking lock box refuses every change.
  bool send(bool change = true) {
    return locate(plan_.smmCommunicationInstalled) && ok("Communicate") &&
           !(change && smmLocked && !plan_.lockBoxOpenAfterLock);
  }
  void save(const std::string& key, int table, std::uint64_t length) {
    if (!send() || copies.contains(key))
      return;
    Bytes bytes = tables[table].bytes;
    bytes.resize(length);
    copies[key] = {bytes, 0, table};
  }
  void setAttributes(const std::string& key) {
    if (send() && copies.contains(key))
      copies[key].attributes = 1;
  }
  void update(std::uint64_t offset, const Bytes& bytes) {
    if (bytes.empty() || !send() || !copies.contains("data"))
      return;
    Bytes& copy = copies["data"].bytes;
    if (offset > copy.size() || bytes.size() > copy.size() - offset)
      return;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // The boot-time copy, restored into a buffer of `capacity` bytes; nothing when the restore
  // failed.
  std::optional<Bytes> restore(std::uint64_t capacity) {
    if (!send(false) || !copies.contains("bootTime"))
      return std::nullopt;
    const Bytes& copy = copies["bootTime"].bytes;
    if (capacity < copy.size())
      return std::nullopt;
    return copy;
  }

  // --- The script table ---
  std::optional<std::uint32_t> reserve(RefInstance& instance, std::uint8_t n) {
    if (instance.current < 0)
      return std::nullopt;
    RefRecord& record = records[instance.current];
    // Before the lock only an instance outside SMRAM records, on the boot-time record.
    if (!record.locked)
      return instance.place == Place::outside ? reserveBootTime(record, n) : std::nullopt;
    // After it only the SMRAM instance, on its SMRAM record, to a table that existed at the lock.
    if (instance.current != 1 || !instance.smmState || record.table < 0)
      return std::nullopt;
    Bytes& bytes = tables[record.table].bytes;
    if (script::totalLength(bytes) != script::closedLength(record.used)) {
      // Rebuilt through SMRAM pool from the boot-time copy, which goes to the data copy too.
      if (!ok("SmmAllocatePool"))
        return std::nullopt;
      const auto copy = restore(instance.saved);
      if (!copy)
        return std::nullopt;
      update(0, *copy);
      place(bytes, 0, *copy);
      record.used = static_cast<std::uint32_t>(instance.saved) - script::kTerminatorLength;
    }
    std::optional<std::uint32_t> at;
    if (std::uint64_t{script::closedLength(record.used)} + n <=
        std::uint64_t(record.pages) * kPage) {
      at = record.used;
      record.used += n;
      close(record);
    }
    if (n != 0) { // the header's total length, mirrored into the data copy
      Bytes total(sizeof(std::uint32_t));
      sim::le::write<std::uint32_t>(total, 0, script::closedLength(record.used));
      update(script::kTotalLengthAt, total);
    }
    return at;
  }

  std::optional<std::uint32_t> reserveBootTime(RefRecord& record, std::uint8_t n) {
    if (record.table < 0) {
      if (!ok("AllocatePages"))
        return std::nullopt;
      // The reserved header bytes keep what the fresh pages held.
      tables.push_back({script::header(0, plan_.board.memory.fill), 4, false});
      record = {static_cast<int>(tables.size() - 1), script::kHeaderLength, 4, record.locked,
                record.smmCopy};
    }
    if (std::uint64_t{script::closedLength(record.used)} + n + 2 * kPage >
        std::uint64_t(record.pages) * kPage) {
      if (!ok("AllocatePages"))
        return std::nullopt;
      Bytes moved = tables[record.table].bytes;
      moved.resize(record.used);
      tables[record.table].freed = true; // FreePages cannot fail
      tables.push_back({moved, static_cast<std::uint16_t>(record.pages + 2), false});
      record.table = static_cast<int>(tables.size() - 1);
      record.pages += 2;
    }
    const std::uint32_t at = record.used;
    record.used += n;
    return at;
  }

  // The sync of the SMRAM instance after a runtime entry: the entry's bytes that fall inside
  // the data copy (taken at the lock, UsedLength + 3 long) go to it.
  void sync(RefInstance& instance, std::uint32_t offset) {
    if (instance.current != 1 || !instance.smmState)
      return;
    const RefRecord& record = records[instance.current];
    if (offset < instance.saved) {
      Bytes bytes = tables[record.table].bytes;
      bytes.resize(instance.saved);
      update(offset, Bytes(bytes.begin() + offset, bytes.end()));
    }
  }

  const sim::BootPlan& plan_;
  std::map<std::string, unsigned> calls_;
};

// --- The generator -----------------------------------------------------------------------------

class Dice {
public:
  explicit Dice(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_);
  }
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(engine_()); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(engine_()); }

private:
  std::mt19937_64 engine_;
};

// The services the modules call that a real core can fail on a valid call, and how often each
// is called in a boot (a fault lands on one of those calls). A fault takes one of the statuses
// the platform lists for the service: the only ones a real core returns there.
using Faultable = FaultableService;
constexpr Faultable kFaultable[] = {
    {"AllocatePool", 1},           {"InstallPpi", 1},
    {"AllocatePages", 4},          {"CreateEvent", 1},
    {"RegisterProtocolNotify", 1}, {"CreateEventEx", 2},
    {"InstallProtocolInterface", 1}, {"UninstallProtocolInterface", 1},
    {"SmmAllocatePool", 2},        {"SmmInstallProtocolInterface", 1},
    {"SmmUninstallProtocolInterface", 1}, {"SmmRegisterProtocolNotify", 2},
    {"GetCapabilities", 1},        {"Communicate", 12},
    {"WriteRegister", 8},          {"LocateProtocol", 40},
};
// The calls that take back a failed entry: drawn together with the failure of the entry.
constexpr Faultable kCleanUp[] = {
    {"UninstallProtocolInterface", 1},
    {"SmmUninstallProtocolInterface", 1},
    {"SmmRegisterProtocolNotify", 2},
};

sim::Fault drawFault(Dice& dice, const Faultable& f, bool everyCall = true) {
  const auto& statuses = sim::serviceFailures(f.service);
  const unsigned onCall =
      everyCall && dice.chance(10) ? 0 : static_cast<unsigned>(dice.range(1, f.calls));
  return {f.service, statuses.at(dice.below(statuses.size())), onCall};
}

} // namespace

// The entries are where the one place that cannot fail lies (the SMRAM instance's SMM Base2
// lookup).
bool realistic(const sim::BootPlan& plan) {
  Reference reference(plan);
  // As the boot runs them: a ready-to-lock already installed makes the first instance's
  // notification run (and look things up) inside its entry.
  reference.dxeReadyToLock = plan.dxeSmmReadyToLockBeforeStart;
  reference.pei();
  for (bool inSmram : {false, true})
    if (!inSmram || plan.smramInstance)
      reference.instances.push_back({inSmram});
  for (auto& instance : reference.instances)
    reference.entry(instance);
  return !reference.unrealisticFault;
}

namespace {

sim::Board board(Dice& dice) {
  sim::Board board;
  board.gpio = {dice.u32(), dice.u32(), dice.u32()};
  board.chipset.baseRegister = static_cast<std::uint16_t>(dice.u32());
  board.chipset.controlRegister = dice.u8();
  std::set<std::uint8_t> buses;
  std::set<std::uint64_t> blocks;
  for (auto& bridge : board.bridges) {
    bridge.present = dice.chance(90);
    bridge.secondaryBus = 0;
    if (!dice.chance(15)) {
      do
        bridge.secondaryBus = static_cast<std::uint8_t>(dice.range(1, 0xEF));
      while (!buses.insert(bridge.secondaryBus).second);
    }
    for (auto& nic : bridge.nic) {
      nic.present = dice.chance(85);
      nic.command = static_cast<std::uint16_t>(dice.u8() & 0x47);
      std::uint64_t block;
      do // register blocks between 2.5 and 3.5 GiB, clear of RAM and the configuration space
        block = 0xA000'0000 +
                dice.below(0x4000'0000 / sim::kNicRegisterBlockSize) * sim::kNicRegisterBlockSize;
      while (!blocks.insert(block).second);
      nic.bar0 = static_cast<std::uint32_t>(block) | 0xC;
      for (auto& b : nic.mac)
        b = dice.u8();
    }
  }
  // Fresh memory: the platform's usual pattern, zeros, or any byte.
  const auto fill = dice.below(5);
  board.memory.fill = fill == 0 ? 0 : fill < 3 ? 0xAF : dice.u8();
  auto& reg = board.cpuRegisters.registers.front();
  board.cpuRegisters.protocolInstalled = dice.chance(90);
  const std::uint64_t bus = dice.range(0xF0, 0xFF);
  std::uint64_t device = dice.below(32), function = dice.below(8);
  if (dice.chance(15))
    device = 6, function = 0; // the guarded function
  const std::uint64_t offset = dice.range(0x10, 0x3FF) * 4;
  reg.address = sim::pci::mmconfigAddress({static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                                            static_cast<std::uint8_t>(function)},
                                           static_cast<std::uint16_t>(offset));
  reg.functionPresent = dice.chance(90);
  reg.powerOn = dice.u32();
  return board;
}

} // namespace

std::vector<std::string> faultableServices() {
  std::vector<std::string> names;
  for (const auto& f : kFaultable)
    names.push_back(f.service);
  return names;
}

std::vector<FaultableService> faultable() { return {std::begin(kFaultable), std::end(kFaultable)}; }

Scenario boardFileBoot(const sim::BootPlan& plan) {
  Scenario s;
  s.plan = plan;
  for (unsigned slot : {0, 1, 2, 3, 4, 5, 6, 8})
    s.steps.push_back({Step::Kind::slot, slot});
  Step consumer{Step::Kind::slot9};
  consumer.count = plan.slot9Calls;
  s.steps.push_back(consumer);
  s.steps.push_back({Step::Kind::readyToLock});
  Step runtime{Step::Kind::slot9};
  runtime.smram = true;
  runtime.count = 1;
  s.steps.push_back(runtime);
  return s;
}

Scenario generate(std::uint64_t seed) {
  Dice dice(seed);
  Scenario s;
  s.seed = seed;
  s.plan.board = board(dice);
  s.plan.pcdInstalled = dice.chance(92);
  s.plan.smmBase2Installed = dice.chance(92);
  s.plan.smmCommunicationInstalled = dice.chance(92);
  // The SMM core that runs an image in SMRAM is the one that installs SMM Base2.
  s.plan.smramInstance = s.plan.smmBase2Installed && dice.chance(75);
  s.plan.dxeSmmReadyToLockBeforeStart = dice.chance(15);
  s.plan.smmReadyToLockFirst = dice.chance(20);
  s.plan.smmAccess2Installed = dice.chance(90);
  s.plan.lockBoxOpenAfterLock = dice.chance(30);
  do {
    s.plan.faults.clear();
    if (dice.chance(55)) {
      const unsigned faults = static_cast<unsigned>(dice.range(1, 2));
      for (unsigned i = 0; i < faults; ++i)
        s.plan.faults.push_back(drawFault(dice, kFaultable[dice.below(std::size(kFaultable))]));
    }
    // A failed entry whose clean-up fails in turn: the instance must stay loaded.
    if (dice.chance(8)) {
      s.plan.faults.push_back(drawFault(dice, {"CreateEventEx", 2}, false));
      s.plan.faults.push_back(drawFault(dice, kCleanUp[dice.below(std::size(kCleanUp))], false));
    }
  } while (!realistic(s.plan));

  auto slot9 = [&](bool smram, unsigned count) {
    Step step{Step::Kind::slot9};
    step.smram = smram;
    step.count = count;
    step.preset = dice.chance(60);
    step.value = dice.u32();
    s.steps.push_back(step);
  };
  auto slot = [&](bool locked) {
    Step step{Step::Kind::slot};
    step.slot = static_cast<unsigned>(dice.below(9));
    if (step.slot == 7)
      step.slot = 8;
    // The SMRAM instance's callers are SMI handlers, acting for whoever raised the SMI: the
    // records they pass may have been placed in SMRAM.
    step.smram = dice.chance(locked ? 60 : 30);
    step.smramRecord = step.smram && dice.chance(40);
    // ... and the OS may have moved a controller's registers over SMRAM, for slot 4 to read.
    step.barIntoSmram = step.slot == 4 && step.smram && dice.chance(40);
    s.steps.push_back(step);
  };
  auto tamper = [&] {
    Step step{Step::Kind::tamper};
    step.offset = dice.u32();
    step.bytes.resize(dice.range(1, 4));
    for (auto& b : step.bytes)
      b = dice.u8();
    s.steps.push_back(step);
  };
  // In twentieths. Before the lock: slot calls 6, bursts that make the table grow 2, a few
  // slot-9 calls 8, one 4. After it: bursts 8 (the runtime path fills the table), a few slot-9
  // calls 5, slot calls 3, the OS writing over the table 4.
  auto randomSteps = [&](bool locked, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      const auto roll = dice.below(20);
      // Enough entries to make the table grow at least once (a new one holds 355).
      auto burst = [&] { slot9(dice.chance(30), static_cast<unsigned>(dice.range(340, 800))); };
      auto few = [&] { slot9(dice.chance(locked ? 70 : 30), static_cast<unsigned>(dice.range(1, 6))); };
      if (!locked) {
        if (roll < 6)
          slot(false);
        else if (roll < 8)
          burst();
        else if (roll < 16)
          few();
        else
          slot9(false, 1);
      } else {
        if (roll < 8)
          burst();
        else if (roll < 13)
          few();
        else if (roll < 16)
          slot(true);
        else
          tamper();
      }
    }
  };
  randomSteps(false, static_cast<unsigned>(dice.range(1, 6)));
  s.steps.push_back({Step::Kind::readyToLock});
  randomSteps(true, static_cast<unsigned>(dice.range(0, 6)));
  return s;
}

std::string Scenario::describe() const {
  std::string out =
      fmt::format("seed {}: pcd {}, smm base2 {}, smm access2 {}, communication {}, lock box "
                  "open after the lock {}, smram instance {}, ready-to-lock before start {}, SMM "
                  "ready-to-lock first {}, memory fill 0x{:02X}",
                  seed, plan.pcdInstalled, plan.smmBase2Installed, plan.smmAccess2Installed,
                  plan.smmCommunicationInstalled, plan.lockBoxOpenAfterLock, plan.smramInstance,
                  plan.dxeSmmReadyToLockBeforeStart, plan.smmReadyToLockFirst,
                  plan.board.memory.fill);
  for (const auto& f : plan.faults)
    out += fmt::format("\n  fault: {} call {} -> {}", f.service, f.onCall, status::name(f.status));
  const auto& reg = plan.board.cpuRegisters.registers.front();
  out += fmt::format("\n  register at 0x{:X} (present {}, protocol {}), power-on 0x{:08X}",
                     reg.address, reg.functionPresent, plan.board.cpuRegisters.protocolInstalled,
                     reg.powerOn);
  for (std::size_t b = 0; b < 2; ++b) {
    const auto& bridge = plan.board.bridges[b];
    out += fmt::format("\n  bridge {}: present {}, bus {}, functions {} {}", b, bridge.present,
                       bridge.secondaryBus, bridge.nic[0].present, bridge.nic[1].present);
  }
  out += fmt::format("\n  GPIO level 0x{:08X}, chipset control 0x{:02X}", plan.board.gpio.level,
                     plan.board.chipset.controlRegister);
  for (const auto& step : steps) {
    switch (step.kind) {
    case Step::Kind::slot:
      out += fmt::format("\n  slot {} on {}{}{}", step.slot, step.smram ? "dxe-smm" : "dxe",
                         step.smramRecord ? ", the caller's records in SMRAM" : "",
                         step.barIntoSmram ? ", a controller's BAR0 moved into SMRAM" : "");
      break;
    case Step::Kind::slot9:
      out += fmt::format("\n  slot 9 x{} on {}{}", step.count, step.smram ? "dxe-smm" : "dxe",
                         step.preset ? fmt::format(", register preset 0x{:08X}", step.value) : "");
      break;
    case Step::Kind::readyToLock:
      out += "\n  ready-to-lock";
      break;
    case Step::Kind::tamper:
      out += fmt::format("\n  tamper {} bytes at offset seed {}", step.bytes.size(), step.offset);
      break;
    }
  }
  return out;
}

// --- Running a scenario and checking it --------------------------------------------------------

namespace {

class Checker {
public:
  Checker(const Scenario& scenario, const sim::ModuleFiles& files)
      : s_(scenario), boot_(scenario.plan, sim::Runner::emulator, files), ref_(scenario.plan) {}

  std::vector<std::string> run() {
    try {
      pei();
      dxe();
      for (const auto& step : s_.steps) {
        if (stopped_)
          break;
        perform(step);
      }
      if (!stopped_) {
        boot_.readyToBoot();
        boot_.exitBootServices();
        resume();
      }
    } catch (const std::exception& e) {
      if (!(ref_.useAfterFree && std::string(e.what()).find("freed memory") != std::string::npos))
        fail(fmt::format("the boot stopped: {}", e.what()));
    }
    if (ref_.useAfterFree && !caughtUseAfterFree_)
      fail("the reference expects a write into freed table pages, which the sentinel did not "
           "report");
    for (const auto& v : boot_.platform().violations())
      if (!(ref_.useAfterFree && v.find("freed memory") != std::string::npos))
        fail("platform: " + v);
    return failures_;
  }

private:
  template <class... A> void expect(bool condition, fmt::format_string<A...> what, A&&... args) {
    if (!condition)
      fail(fmt::format(what, std::forward<A>(args)...));
  }
  void fail(std::string what) { failures_.push_back(std::move(what)); }
  sim::GuestMemory& memory() { return boot_.dxe().machine().memory(); }

  void pei() {
    const auto [status, installed] = ref_.pei();
    const sim::PeiResults r = boot_.runPei();
    expect(r.entryStatus == status, "PEI entry returned {}, expected {}",
           sim::status::name(r.entryStatus), sim::status::name(status));
    expect(r.installed == installed, "BOARD_HOOK_PPI installed: {}, expected {}", r.installed,
           installed);
    if (!r.installed)
      return;
    const Bytes bytes = {0x35, 0x08, 0x01, 0x01, 0x03};
    expect(r.bytes == bytes, "PPI board bytes differ");
    expect(r.bytesStatus == status::success, "PeiHookGetBoardBytes returned {}", r.bytesStatus);
    expect(r.gpio == ((s_.plan.board.gpio.level & 0x8000) != 0),
           "PPI GPIO level {} for port value 0x{:08X}", r.gpio, s_.plan.board.gpio.level);
    auto& gpio = boot_.platform().bus().portDevice<sim::GpioDevice>();
    expect(gpio.reg(0) == (s_.plan.board.gpio.enable0 | 0x8000) &&
               gpio.reg(1) == (s_.plan.board.gpio.enable1 | 0x8000),
           "GPIO enables after the read: 0x{:08X} 0x{:08X}", gpio.reg(0), gpio.reg(1));
    expect(!r.returnFalse, "PeiHookReturnFalse returned TRUE");
    expect(r.tableResult == 1 && r.tableSize == 452, "PeiHookGetBoardTable: result {}, size {}",
           r.tableResult, r.tableSize);
    auto& pm = boot_.pei().machine().memory();
    expect(pm.bytes(r.tableAddress, 452) == boardTable(), "BOARD_TABLE differs");
    expect(pm.load<std::uint32_t>(r.descriptor) == 0x8000'0010u, "PPI descriptor flags");
    expect(pm.load<std::uint32_t>(r.descriptor + 8) == r.ppi, "PPI descriptor's Ppi member");
  }

  void dxe() {
    ref_.dxeReadyToLock = s_.plan.dxeSmmReadyToLockBeforeStart;
    for (bool inSmram : {false, true})
      if (!inSmram || s_.plan.smramInstance)
        ref_.instances.push_back({inSmram});
    for (auto& instance : ref_.instances)
      ref_.entry(instance);
    const auto statuses = boot_.startDxe();
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      const auto& instance = ref_.instances[i];
      expect(statuses[i] == instance.entryStatus, "DXE entry {} returned {}, expected {}", i,
             sim::status::name(statuses[i]), sim::status::name(instance.entryStatus));
      const bool installed = boot_.protocolOf(*boot_.dxe().instances()[i]) != 0;
      expect(installed == instance.protocol, "instance {}: protocol installed {}, expected {}", i,
             installed, instance.protocol);
    }
    auto& pci = boot_.platform().bus();
    expect(pci.configRead(sim::ChipsetBoard{}.function, 0x44, 1) == ref_.chipsetControl &&
               pci.configRead(sim::ChipsetBoard{}.function, 0x40, 2) == ref_.chipsetBase,
           "chipset registers 0x40/0x44 differ");
    checkRecords();
  }

  void perform(const Step& step) {
    switch (step.kind) {
    case Step::Kind::slot:
      slot(step);
      break;
    case Step::Kind::slot9:
      program(step);
      break;
    case Step::Kind::readyToLock:
      ref_.readyToLock();
      boot_.readyToLock();
      checkRecords();
      break;
    case Step::Kind::tamper:
      tamper(step);
      break;
    }
  }

  sim::DxePhase::Instance* instance(bool smram, RefInstance** ref) {
    for (std::size_t i = 0; i < ref_.instances.size(); ++i)
      if (ref_.instances[i].inSmram == smram && ref_.instances[i].protocol &&
          !ref_.instances[i].unloaded) {
        *ref = &ref_.instances[i];
        return boot_.dxe().instances()[i].get();
      }
    return nullptr;
  }

  void slot(const Step& step) {
    RefInstance* ref = nullptr;
    auto* instance = this->instance(step.smram, &ref);
    if (!instance)
      return;
    const unsigned index = step.slot;
    auto& bs = boot_.dxe().bootServices();
    const std::uint64_t function =
        memory().load<std::uint64_t>(boot_.protocolOf(*instance) + 8 * index);
    // The SMRAM instance is called in SMM, as an SMI handler calls it.
    auto call = [&](std::initializer_list<std::uint64_t> args, sim::ArgKind kind) {
      const std::vector<std::uint64_t> values(args);
      const std::vector<sim::ArgKind> kinds(values.size(), sim::ArgKind::uintn);
      return boot_.dxe().call(*instance, function, values, kinds, kind, instance->inSmram);
    };
    // A caller's record: in the caller's memory, or where the step put it, in SMRAM.
    auto record = [&](std::size_t size, std::uint8_t fill) {
      if (!step.smramRecord)
        return bs.allocateCallerData(size, fill);
      const std::uint64_t at = smramRecords_;
      smramRecords_ += (size + 15) & ~std::uint64_t{15};
      const Bytes bytes(size, fill);
      memory().write(at, bytes.data(), size);
      return at;
    };
    // The SMRAM instance serves only records it can tell lie outside SMRAM.
    const bool served = ref->place != Place::smram || !step.smramRecord;
    const std::uint64_t refused = status::accessDenied;
    switch (index) {
    case 0:
    case 2:
    case 5: {
      const auto result = call({0x1111, 0x2222}, sim::ArgKind::u8);
      expect(result == (index == 5 ? 1u : 0u), "slot {} returned {}", index, result);
      break;
    }
    case 1:
    case 6:
      expect(call({0x1111}, sim::ArgKind::uintn) == 0, "slot {} did not return EFI_SUCCESS", index);
      break;
    case 3: {
      const std::uint64_t pair = record(10, kPairFill);
      const auto result = call({pair}, sim::ArgKind::uintn);
      expect(result == (served ? 0 : refused), "slot 3 returned {}", status::name(result));
      expect(memory().bytes(pair, 10) == Bytes(10, served ? 0 : kPairFill),
             "slot 3 {} the pair", served ? "did not clear" : "wrote into a refused");
      break;
    }
    case 4:
      macs(call, record, served, step.barIntoSmram);
      break;
    case 8: {
      const std::uint64_t policy = record(kPolicySize, kPolicyFill);
      const auto result = call({policy}, sim::ArgKind::uintn);
      expect(result == (served ? 0 : refused), "slot 8 returned {}", status::name(result));
      expect(memory().bytes(policy, kPolicySize) ==
                 (served ? policyRecord() : Bytes(kPolicySize, kPolicyFill)),
             "slot 8 wrote a different policy record");
      break;
    }
    }
  }

  // Slot 4; with `barIntoSmram`, the OS first moves BAR0 of the last controller the call would
  // read over SMRAM (and back once the call returned): the instance in SMM must not read there,
  // and leaves that controller's destination as it was.
  template <class Call, class Record>
  void macs(Call& call, Record& record, bool served, bool barIntoSmram) {
    const std::uint64_t primary = record(10, kMacFill), list = record(19, kMacFill);
    auto& pci = boot_.platform().bus();
    auto command = [&](const sim::BridgeBoard& bridge, std::uint8_t f) {
      return pci.configRead({bridge.secondaryBus, 0, f}, 0x04, 1);
    };
    std::uint32_t before[2][2];
    int movedBridge = -1, movedFunction = -1;
    for (int b = 0; b < 2; ++b)
      for (std::uint8_t f = 0; f < 2; ++f) {
        const auto& bridge = s_.plan.board.bridges[b];
        before[b][f] = command(bridge, f);
        if (barIntoSmram && bridge.present && bridge.secondaryBus != 0 && bridge.nic[f].present) {
          movedBridge = b;
          movedFunction = f;
        }
      }
    std::uint32_t savedBar[2] = {};
    sim::PciAddress moved{};
    if (movedBridge >= 0) {
      moved = {s_.plan.board.bridges[movedBridge].secondaryBus, 0,
               static_cast<std::uint8_t>(movedFunction)};
      savedBar[0] = pci.configRead(moved, 0x10, 4);
      savedBar[1] = pci.configRead(moved, 0x14, 4);
      pci.configWrite(moved, 0x10, 4,
                      static_cast<std::uint32_t>(sim::map::kSmramBase) | (savedBar[0] & 0xF));
      pci.configWrite(moved, 0x14, 4, 0);
    }
    const auto result = call({primary, list}, sim::ArgKind::uintn);
    if (movedBridge >= 0) {
      pci.configWrite(moved, 0x10, 4, savedBar[0]);
      pci.configWrite(moved, 0x14, 4, savedBar[1]);
    }
    expect(result == (served ? 0 : status::accessDenied), "slot 4 returned {}",
           status::name(result));
    Bytes expectedPrimary(10, kMacFill), expectedList(19, kMacFill);
    if (served)
      expectedList[0] = 3;
    std::uint8_t* destinations[2][2] = {{expectedPrimary.data() + 4, expectedList.data() + 1},
                                        {expectedList.data() + 7, expectedList.data() + 13}};
    for (int b = 0; b < 2; ++b) {
      const auto& bridge = s_.plan.board.bridges[b];
      if (!bridge.present || bridge.secondaryBus == 0)
        continue;
      for (std::uint8_t f = 0; f < 2; ++f) {
        if (served && bridge.nic[f].present && !(b == movedBridge && f == movedFunction))
          std::copy(bridge.nic[f].mac.begin(), bridge.nic[f].mac.end(), destinations[b][f]);
        expect(command(bridge, f) == before[b][f],
               "slot 4 left bridge {} function {} with command 0x{:X}", b, f, command(bridge, f));
      }
    }
    expect(memory().bytes(primary, 10) == expectedPrimary, "slot 4: primary record differs");
    expect(memory().bytes(list, 19) == expectedList, "slot 4: BOARD_MAC_LIST differs");
  }

  void program(const Step& step) {
    RefInstance* ref = nullptr;
    auto* instance = this->instance(step.smram, &ref);
    if (!instance)
      return;
    const auto& reg = s_.plan.board.cpuRegisters.registers.front();
    for (unsigned i = 0; i < step.count; ++i) {
      if (step.preset && reg.functionPresent) {
        // Other firmware changed the register's upper bits since: each entry is its own.
        const std::uint32_t value = step.value + (i << 20);
        const auto where = sim::pci::fromMmconfig(reg.address);
        boot_.platform().bus().configWrite(where->function, where->offset, 4, value);
        ref_.registerValue = value;
      }
      ref_.programRegister(*ref);
      if (ref_.useAfterFree) {
        // The reference says this call writes into freed pages: the sentinel must stop it.
        try {
          boot_.programRegister(*instance);
        } catch (const std::exception& e) {
          caughtUseAfterFree_ = std::string(e.what()).find("freed memory") != std::string::npos;
          if (!caughtUseAfterFree_)
            throw;
        }
        stopped_ = true;
        return;
      }
      const auto result = boot_.programRegister(*instance);
      expect(result == 0, "slot 9 returned {}", result);
      if (reg.functionPresent)
        expect(boot_.registerValue() == ref_.registerValue,
               "register 0x{:08X} after slot 9, expected 0x{:08X}", boot_.registerValue(),
               ref_.registerValue);
      // Every call after the lock is checked in full; bursts before it at their end.
      if (ref_.records[0].locked || i + 1 == step.count)
        checkRecords();
      if (!failures_.empty())
        return;
    }
  }

  void tamper(const Step& step) {
    // Only bytes that the lock box holds in SMRAM and puts back at resume: anything else the OS
    // writes there is replayed as it stands, which no recorder can prevent.
    const auto data = ref_.copies.find("data");
    if (data == ref_.copies.end() || !(data->second.attributes & 1) || data->second.table < 0)
      return;
    const std::uint64_t length = data->second.bytes.size();
    if (length < step.bytes.size())
      return;
    const auto offset = static_cast<std::uint32_t>(step.offset % (length - step.bytes.size() + 1));
    const std::uint64_t table = tableAddress(data->second.table);
    if (table == 0)
      return;
    ref_.tamper(data->second.table, offset, step.bytes);
    memory().write(table + offset, step.bytes.data(), step.bytes.size());
  }

  // Where a reference table lies: the record that names it.
  std::uint64_t tableAddress(int table) {
    for (int r = 0; r < 2; ++r)
      if (ref_.recordExists[r] && ref_.records[r].table == table)
        return readRecord(r).scriptAddress;
    return 0;
  }

  sim::RecorderRecord readRecord(int which) {
    const std::uint64_t address = boot_.pcd().get(which == 0 ? 55 : 56);
    sim::RecorderRecord r{};
    if (address)
      memory().read(address, &r, sizeof r);
    return r;
  }

  // The framing fault of a closed table, empty when it holds. The decoder's verdict depends on
  // the bytes alone, so the same bytes as the record's last check are not decoded again (a
  // locked table is checked after every call, and most calls after the lock leave it as it was).
  const std::string& framingError(int which, std::span<const std::uint8_t> table) {
    Framing& last = framing_[which];
    if (!last.table || !std::ranges::equal(*last.table, table)) {
      last.error = sim::bootScriptFraming(table);
      last.table.emplace(table.begin(), table.end());
    }
    return last.error;
  }

  // The records, the live table, the lock box copies and the table's framing against the model.
  void checkRecords() {
    liveAt_[0] = liveAt_[1] = 0; // nothing read yet in this check
    for (int which = 0; which < 2; ++which) {
      const bool exists = boot_.pcd().get(which == 0 ? 55 : 56) != 0;
      expect(exists == ref_.recordExists[which], "record {} exists: {}, expected {}", which, exists,
             ref_.recordExists[which]);
      if (!exists || !ref_.recordExists[which])
        continue;
      const sim::RecorderRecord actual = readRecord(which);
      const RefRecord& expected = ref_.records[which];
      expect((actual.scriptAddress != 0) == (expected.table >= 0) &&
                 actual.usedLength == expected.used && actual.pageCount == expected.pages &&
                 actual.isLocked == expected.locked && actual.isSmmCopy == expected.smmCopy,
             "record {}: table 0x{:X}, used {}, pages {}, locked {}, SMM copy {}; expected used "
             "{}, pages {}, "
             "locked {}, SMM copy {}",
             which, actual.scriptAddress, actual.usedLength, actual.pageCount, actual.isLocked,
             actual.isSmmCopy, expected.used, expected.pages, expected.locked, expected.smmCopy);
      // A record may still name pages that a growth of the table freed since (the SMRAM copy of a
      // record that nobody locked): what lies there now is no longer the table's.
      if (actual.scriptAddress == 0 || expected.table < 0 || ref_.tables[expected.table].freed)
        continue;
      const Bytes& bytes = ref_.tables[expected.table].bytes;
      // Compared where the table lies first; read (into a buffer of the checker's) only when it
      // differs, to name the byte. Either way `live` is what the table holds.
      const Bytes* live = &bytes;
      if (!memory().holds(actual.scriptAddress, bytes)) {
        Bytes& read = live_[which];
        read.resize(bytes.size());
        memory().read(actual.scriptAddress, read.data(), read.size());
        live = &read;
        const auto differ = std::mismatch(read.begin(), read.end(), bytes.begin());
        expect(differ.first == read.end(),
               "record {}: table bytes differ from offset {} (0x{:02X}, expected 0x{:02X})", which,
               differ.first - read.begin(), differ.first == read.end() ? 0 : *differ.first,
               differ.first == read.end() ? 0 : *differ.second);
      }
      liveSeen_[which] = live;
      liveAt_[which] = actual.scriptAddress;
      if (expected.locked) {
        // Whenever the table is closed its framing holds, ending with the terminator.
        const auto total =
            memory().load<std::uint32_t>(actual.scriptAddress + script::kTotalLengthAt);
        // The OS may have written any length there: read no further than the table's pages.
        const std::uint64_t length =
            std::min<std::uint64_t>(std::max<std::uint32_t>(total, script::kHeaderLength),
                                    std::uint64_t(actual.pageCount) * kPage);
        // The bytes compared above, and those past them up to the length, read once.
        Bytes longer;
        if (length > live->size()) {
          longer = *live;
          longer.resize(length);
          memory().read(actual.scriptAddress + live->size(), longer.data() + live->size(),
                        length - live->size());
        }
        const std::string& error = framingError(
            which, length > live->size() ? std::span<const std::uint8_t>(longer)
                                         : std::span<const std::uint8_t>(*live).first(length));
        const bool tampered = ref_.copies.contains("data") &&
                              !std::equal(ref_.copies["data"].bytes.begin(),
                                          ref_.copies["data"].bytes.end(), bytes.begin());
        expect(error.empty() || tampered, "record {}: closed table fails its framing: {}", which,
               error);
      }
    }
    const Bytes* table = nullptr;
    static const std::pair<const char*, sim::Guid> kKeys[] = {
        {"data", sim::Guid::parse(sim::kBootScriptDataKey)},
        {"bootTime", sim::Guid::parse(sim::kBootScriptBootTimeKey)},
        {"header", sim::Guid::parse(sim::kBootScriptHeaderKey)}};
    for (std::size_t k = 0; k < std::size(kKeys); ++k) {
      const auto& [key, guid] = kKeys[k];
      // Read into a buffer of the checker's, as the tables are.
      Bytes& actual = copies_[k];
      const bool present = boot_.lockBox().dataInto(guid, actual);
      const auto found = ref_.copies.find(key);
      expect(present == (found != ref_.copies.end()), "lock box {}: present {}, expected {}", key,
             present, found != ref_.copies.end());
      if (!present || found == ref_.copies.end())
        continue;
      const auto* copy = boot_.lockBox().find(guid);
      expect(copy->attributes == found->second.attributes,
             "lock box {}: attributes {}, expected {}", key, copy->attributes,
             found->second.attributes);
      if (std::string(key) == "header") {
        const auto address = sim::savedTableAddress(boot_.lockBox());
        expect(address && (*address != 0) == (found->second.table >= 0),
               "lock box header: {} bytes naming 0x{:X}", actual.size(), address.value_or(0));
        continue;
      }
      expect(actual == found->second.bytes, "lock box {}: copy differs from the model", key);
      if (std::string(key) == "data")
        table = &found->second.bytes;
    }
    // The data copy equals the live table over the saved length whenever nobody wrote the table.
    if (table && ref_.copies["data"].table >= 0) {
      const std::uint64_t address = tableAddress(ref_.copies["data"].table);
      const Bytes& live = ref_.tables[ref_.copies["data"].table].bytes;
      if (address && std::equal(table->begin(), table->end(), live.begin())) {
        // The table as this check read it already, where it did (no code ran since).
        const Bytes* read = nullptr;
        for (int r = 0; r < 2; ++r)
          if (liveAt_[r] == address && liveSeen_[r]->size() >= table->size())
            read = liveSeen_[r];
        expect(read ? std::equal(table->begin(), table->end(), read->begin())
                    : memory().bytes(address, table->size()) == *table,
               "the data copy differs from the table");
      }
    }
  }

  void resume() {
    auto expected = ref_.resume();
    boot_.suspend();
    const auto result = boot_.resume();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> replayed, predicted;
    for (const auto& entry : result.replayed)
      replayed.push_back({entry.address, entry.value});
    bool predictedOk = true;
    if (!expected) {
      predictedOk = false;
    } else if (!expected->empty()) {
      const auto listing = sim::decodeBootScript(*expected, true);
      predictedOk = listing.ok();
      if (predictedOk)
        for (const auto& entry : listing.entries)
          if (entry.opcode == sim::script::kMemWriteOpcode)
            predicted.push_back({entry.address, entry.value});
    }
    expect(result.ok() == predictedOk, "resume: {}, expected it to {}",
           result.ok() ? "ran" : result.error, predictedOk ? "run" : "refuse the script");
    expect(replayed == predicted, "resume replayed {} writes, expected {}", replayed.size(),
           predicted.size());
    const auto& reg = s_.plan.board.cpuRegisters.registers.front();
    if (reg.functionPresent) {
      const std::uint32_t value =
          predicted.empty() ? reg.powerOn : static_cast<std::uint32_t>(predicted.back().second);
      expect(boot_.registerValue() == value, "register after resume 0x{:08X}, expected 0x{:08X}",
             boot_.registerValue(), value);
    }
  }

  const Scenario& s_;
  sim::Boot boot_;
  Reference ref_;
  struct Framing {
    std::optional<std::vector<std::uint8_t>> table; // the bytes last decoded for the record
    std::string error;
  };
  Framing framing_[2];
  Bytes live_[2];                   // each record's table as the last check read it
  const Bytes* liveSeen_[2] = {nullptr, nullptr}; // what it held in this check (read or model)
  Bytes copies_[3];                 // the lock box copies as the last check read them
  std::uint64_t liveAt_[2] = {0, 0}; // where, in this check; 0: not read
  std::vector<std::string> failures_;
  bool stopped_ = false, caughtUseAfterFree_ = false;
  // Where the next caller's record placed in SMRAM goes: the top of the SMM core's pool, which
  // nothing else of a boot reaches.
  std::uint64_t smramRecords_ = sim::map::kSmramBase + sim::map::kSmramSize - 0x1'0000;
};

} // namespace

std::vector<std::string> runAndCheck(const Scenario& scenario, const sim::ModuleFiles& files) {
  // What an attacker changes, the model cannot foresee: its verdicts would be noise.
  if (!scenario.plan.attacks.empty())
    throw std::invalid_argument("the reference model follows no attacks");
  std::vector<std::string> failures = Checker(scenario, files).run();
  if (failures.size() > 20)
    failures.resize(20);
  return failures;
}

} // namespace reliability
