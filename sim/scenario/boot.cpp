#include "sim/scenario/boot.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/machine/guest_memory.h"
#include "sim/platform/guid.h"
#include "sim/platform/status.h"

namespace sim {

namespace {
constexpr std::size_t kPolicyRecordSize = 2426;
// The caller's policy record holds these UINT16 fields among its bytes; the rest of what slot 8
// writes are single bytes.
constexpr std::uint16_t kPolicyWordFields[] = {56, 60, 64, 68, 76, 78, 82, 86, 90};
} // namespace

Boot::Boot(BootPlan plan, Runner runner, ModuleFiles files)
    : plan_(std::move(plan)), runner_(runner), files_(std::move(files)),
      platform_(std::make_unique<Platform>(plan_.board)) {
  for (const auto& fault : plan_.faults)
    platform_->inject(fault);
  platform_->setStrictSmm(plan_.strictSmm);
}

Boot::~Boot() = default;

std::optional<std::string> Boot::regionOf(std::uint64_t address) {
  for (const Machine* machine : {pei_ ? &pei_->machine() : nullptr, dxe_ ? &dxe_->machine() : nullptr})
    if (machine)
      if (const LoadedModule* module = machine->moduleAt(address))
        return fmt::format("{}+0x{:X}", module->name, address - module->base);
  if (address - map::kStackBase < map::kStackSize)
    return "stack";
  if (address - map::kSmmStackBase < map::kSmmStackSize)
    return "smm-stack";
  auto inHistory = [&](const char* label, const auto& allocator) -> std::optional<std::string> {
    const auto& history = allocator.history();
    // The latest allocation that holds the address: pages freed and handed out again are the new
    // allocation's.
    for (std::size_t i = history.size(); i-- > 0;)
      if (address - history[i].first < std::max<std::uint64_t>(history[i].second, 1))
        return fmt::format("{}#{}+0x{:X}", label, i + 1, address - history[i].first);
    return std::nullopt;
  };
  std::optional<std::string> found;
  if (pei_ && !found)
    found = inHistory("pei-pool", pei_->foundation().pool());
  if (pei_ && !found)
    found = inHistory("pei-caller", pei_->callerMemory());
  if (dxe_) {
    auto& bs = dxe_->bootServices();
    for (auto [label, allocator] : {std::pair<const char*, const PoolAllocator*>{"fw", &bs.firmwareData()},
                                    {"caller", &bs.callerData()},
                                    {"smram", smm_ ? &smm_->pool() : nullptr}})
      if (!found && allocator)
        found = inHistory(label, *allocator);
    if (!found)
      found = inHistory("nvs", bs.acpiNvs());
    if (!found)
      found = inHistory("pages", bs.dram());
  }
  return found;
}

void Boot::phase(const std::string& name) {
  if (scriptWatch_)
    scriptWatch_->look(platform_->running());
  if (onPhase)
    onPhase(name);
}

namespace {
// The services of the two interfaces, by member: the names a trace gives the calls into them.
constexpr const char* kPpiMembers[] = {"PeiHookReturnFalse", "", "", "PeiHookGetBoardBytes",
                                       "PeiHookReadBoardGpio", "PeiHookGetBoardTable"};
constexpr const char* kProtocolSlots[] = {
    "HookReturnFalse", "HookReturnSuccess", "HookReturnFalse", "HookClearPair", "HookGetMacAddresses",
    "HookReturnTrue",  "HookReturnSuccess", "",                "HookFillPolicy", "HookProgramCpuRegister"};
std::string ppiMember(unsigned index) { return fmt::format("BOARD_HOOK_PPI[{}] {}", index, kPpiMembers[index]); }
std::string protocolSlot(unsigned index) {
  return fmt::format("BOARD_HOOK_PROTOCOL[{}] {}", index, kProtocolSlots[index]);
}
} // namespace

void Boot::setDetailedLog() {
  detailed_ = true;
  platform_->setDetailedLog([](Machine& machine, const Service& service,
                               const std::vector<std::uint64_t>& args) {
    std::vector<std::string> names(args.size());
    for (std::size_t i = 0; i < args.size() && i < service.roles.size(); ++i) {
      if (service.roles[i] != ArgRole::guid || args[i] == 0)
        continue;
      try {
        names[i] = guidText(readGuid(machine.memory(), args[i]));
      } catch (const std::exception&) {
        names[i] = "(unreadable)";
      }
    }
    return names;
  });
  platform_->setCallObserver([this] {
    if (scriptWatch_)
      scriptWatch_->look(platform_->running());
  });
}

std::optional<std::size_t> Boot::beginFrame(const std::string& instance, std::string name,
                                            std::uint64_t function, std::vector<std::uint64_t> args,
                                            ArgKind result, bool boolean) {
  if (!detailed_)
    return std::nullopt;
  Access frame;
  frame.kind = Access::Kind::frame;
  frame.name = std::move(name);
  frame.address = function;
  frame.argKinds.assign(args.size(), ArgKind::uintn);
  frame.args = std::move(args);
  frame.machine = instance;
  frame.resultKind = result;
  frame.returnsBoolean = boolean;
  frame.returnsStatus = !boolean && result == ArgKind::uintn;
  return platform_->log().beginCall(std::move(frame));
}

void Boot::endFrame(std::optional<std::size_t> frame, std::uint64_t result) {
  if (!frame)
    return;
  if (scriptWatch_)
    scriptWatch_->look(platform_->log().entries().at(*frame).machine);
  platform_->log().finishCall(*frame, result);
}

PeiResults Boot::runPei() {
  phase("PEI phase: BoardHookPei runs in place from flash");
  pei_ = std::make_unique<PeiPhase>(*platform_, runner_, files_);
  PeiResults r;
  auto entry = beginFrame("pei", "BoardHookPeiEntryPoint", pei_->module().entry,
                          {0, pei_->foundation().peiServices()}, ArgKind::uintn, false);
  r.entryStatus = pei_->runEntry();
  endFrame(entry, r.entryStatus);
  const auto installed = pei_->foundation().locate(Guid::parse(kBoardHookPpiGuid));
  if (!installed)
    return r;
  r.installed = true;
  r.descriptor = installed->descriptor;
  r.ppi = installed->ppi;
  phase("PEI phase: a consumer calls the BOARD_HOOK_PPI services");
  auto& memory = pei_->machine().memory();
  // Each service as a frame, with the arguments the phase passes it.
  auto frame = [&](unsigned member, std::vector<std::uint64_t> args, ArgKind result, bool boolean) {
    return beginFrame("pei", ppiMember(member), pei_->ppiMember(member), std::move(args), result, boolean);
  };
  auto f = frame(0, {0xDEAD'BEEF, 0x1234}, ArgKind::u8, true);
  r.returnFalse = pei_->returnFalse();
  endFrame(f, r.returnFalse);
  const std::uint64_t bytes = pei_->callerBuffer(4), extra = pei_->callerBuffer(1);
  f = frame(3, {0, 0, bytes, extra}, ArgKind::uintn, false);
  r.bytesStatus = pei_->getBoardBytes(bytes, extra);
  endFrame(f, r.bytesStatus);
  r.bytes = memory.bytes(bytes, 4);
  r.bytes.push_back(memory.load<std::uint8_t>(extra));
  f = frame(4, {}, ArgKind::u8, true);
  r.gpio = pei_->readBoardGpio();
  endFrame(f, r.gpio);
  const std::uint64_t size = pei_->callerBuffer(4),
                      table = pei_->callerBuffer(pei_->machine().pointerSize());
  f = frame(5, {0, 0, 0, size, 0, table}, ArgKind::u32, false);
  r.tableResult = pei_->getBoardTable(size, table);
  endFrame(f, r.tableResult);
  r.tableSize = memory.load<std::uint32_t>(size);
  r.tableAddress = memory.loadPointer(table, pei_->machine().pointerSize());
  for (auto b : memory.bytes(r.tableAddress, r.tableSize))
    r.tableChecksum += b;
  return r;
}

std::vector<std::uint64_t> Boot::startDxe() {
  phase("DXE phase: the platform's protocols");
  dxe_ = std::make_unique<DxePhase>(*platform_, runner_, files_);
  auto& bs = dxe_->bootServices();
  pcd_ = std::make_unique<Pcd>(bs, plan_.pcdInstalled);
  smm_ = std::make_unique<Smm>(bs, plan_.smmBase2Installed);
  lockBox_ = std::make_unique<LockBox>(bs, smm_->pool(), plan_.smmCommunicationInstalled);
  cpuRegisters_ = std::make_unique<CpuRegisterAccess>(bs);
  s3_ = std::make_unique<S3Resume>(dxe_->machine(), *lockBox_);
  if (plan_.dxeSmmReadyToLockBeforeStart)
    bs.install(Guid::parse(kDxeSmmReadyToLockProtocolGuid), 0);
  if (detailed_)
    scriptWatch_ = std::make_unique<ScriptWatch>(dxe_->machine(), *pcd_);

  std::vector<std::uint64_t> statuses;
  const Guid protocol = Guid::parse(kBoardHookProtocolGuid);
  for (bool inSmram : {false, true}) {
    if (inSmram && !plan_.smramInstance)
      break;
    phase(inSmram ? "DXE phase: BoardHookDxe, the instance in SMRAM" : "DXE phase: BoardHookDxe");
    auto& instance = dxe_->load(inSmram);
    // The instance in SMRAM publishes its protocol for SMM callers, in the SMM database.
    auto installed = [&] { return inSmram ? smm_->database() : bs.database(); };
    auto count = [&] {
      const auto all = installed();
      return std::count_if(all.begin(), all.end(), [&](const auto& i) { return i.guid == protocol; });
    };
    const auto before = count();
    auto entry = beginFrame(instance.name, "BoardHookDxeEntryPoint", instance.module.entry,
                            {instance.imageHandle, bs.systemTable()}, ArgKind::uintn, false);
    statuses.push_back(dxe_->runEntry(instance));
    endFrame(entry, statuses.back());
    std::uint64_t interface = 0;
    if (count() > before)
      for (const auto& entry : installed())
        if (entry.guid == protocol)
          interface = entry.interface;
    protocols_.push_back(interface);
  }
  return statuses;
}

DxePhase::Instance* Boot::instance(bool inSmram) {
  for (auto& instance : dxe_->instances())
    if (instance->inSmram == inSmram)
      return instance.get();
  return nullptr;
}

std::uint64_t Boot::protocolOf(const DxePhase::Instance& instance) const {
  for (std::size_t i = 0; i < dxe_->instances().size(); ++i)
    if (dxe_->instances()[i].get() == &instance)
      return protocols_.at(i);
  return 0;
}

SlotResults Boot::callSlots() {
  phase("DXE phase: a consumer calls the BOARD_HOOK_PROTOCOL slots");
  SlotResults r;
  auto* dxe = instance(false);
  const std::uint64_t protocol = dxe ? protocolOf(*dxe) : 0;
  if (!protocol)
    return r;
  auto& bs = dxe_->bootServices();
  auto& memory = dxe_->machine().memory();
  auto slot = [&](unsigned index) { return memory.load<std::uint64_t>(protocol + 8 * index); };
  auto call = [&](unsigned index, std::initializer_list<std::uint64_t> args, ArgKind result) {
    auto frame = beginFrame(dxe->name, protocolSlot(index), slot(index), args, result, result == ArgKind::u8);
    const std::uint64_t value = dxe_->call(*dxe, slot(index), args, result);
    endFrame(frame, value);
    return value;
  };
  r.results.resize(10);
  r.results[0] = call(0, {0x1111, 0x2222}, ArgKind::u8);
  r.results[1] = call(1, {0x1111}, ArgKind::uintn);
  r.results[2] = call(2, {}, ArgKind::u8);
  const std::uint64_t pair = bs.allocateCallerData(10, 0xFF);
  r.results[3] = call(3, {pair}, ArgKind::uintn);
  const std::uint64_t primary = bs.allocateCallerData(10, 0xEE), list = bs.allocateCallerData(19, 0xEE);
  r.results[4] = call(4, {primary, list}, ArgKind::uintn);
  r.primaryMac = memory.bytes(primary + 4, 6);
  r.macList = memory.bytes(list, 19);
  r.results[5] = call(5, {}, ArgKind::u8);
  r.results[6] = call(6, {}, ArgKind::uintn);
  const std::uint64_t policy = bs.allocateCallerData(kPolicyRecordSize, 0xAA);
  r.results[8] = call(8, {policy}, ArgKind::uintn);
  const auto record = memory.bytes(policy, kPolicyRecordSize);
  for (std::size_t i = 0; i < record.size(); ++i)
    if (record[i] != 0xAA)
      r.policyWrites.push_back({static_cast<std::uint16_t>(i), record[i]});
  for (std::size_t i = 0; i < record.size(); ++i) {
    const bool word = std::find(std::begin(kPolicyWordFields), std::end(kPolicyWordFields), i) !=
                      std::end(kPolicyWordFields);
    if (word && (record[i] != 0xAA || record[i + 1] != 0xAA)) {
      r.policyFields.push_back({static_cast<std::uint16_t>(i), 2,
                                static_cast<std::uint16_t>(record[i] | record[i + 1] << 8)});
      ++i;
    } else if (record[i] != 0xAA) {
      r.policyFields.push_back({static_cast<std::uint16_t>(i), 1, record[i]});
    }
  }
  for (unsigned i = 0; i < plan_.slot9Calls; ++i)
    r.results[9] = programRegister(*dxe);
  return r;
}

std::uint64_t Boot::programRegister(DxePhase::Instance& instance) {
  const std::uint64_t protocol = protocolOf(instance);
  if (!protocol)
    throw std::logic_error(instance.name + " installed no BOARD_HOOK_PROTOCOL");
  const std::uint64_t function = dxe_->machine().memory().load<std::uint64_t>(protocol + 8 * 9);
  const std::vector<std::uint64_t> args = {0x5A5A'5A5A, 0};
  const std::vector<ArgKind> kinds = {ArgKind::uintn, ArgKind::u8};
  auto frame = beginFrame(instance.name, protocolSlot(9), function, args, ArgKind::uintn, false);
  const std::uint64_t result = dxe_->call(instance, function, args, kinds, ArgKind::uintn, instance.inSmram);
  endFrame(frame, result);
  return result;
}

void Boot::readyToLock() {
  auto& bs = dxe_->bootServices();
  auto dxeReadyToLock = [&] {
    phase("DXE SMM ready-to-lock: the platform is about to lock SMRAM");
    if (!plan_.dxeSmmReadyToLockBeforeStart)
      bs.install(Guid::parse(kDxeSmmReadyToLockProtocolGuid), 0);
  };
  if (!plan_.smmReadyToLockFirst)
    dxeReadyToLock();
  phase("SMM ready-to-lock: inside SMM");
  smm_->installSmmReadyToLock();
  if (plan_.smmReadyToLockFirst)
    dxeReadyToLock();
}

void Boot::readyToBoot() {
  phase("Ready to boot: the boot manager signals the ready-to-boot group");
  dxe_->bootServices().signalGroup(Guid::parse(kReadyToBootGroupGuid));
}

void Boot::exitBootServices() {
  phase("ExitBootServices: boot-services memory and the Boot Services table belong to the OS");
  dxe_->bootServices().exitBootServices();
}

std::uint32_t Boot::registerValue() const {
  return cpuRegisters_->value(0, 1, kHookRegisterOffset);
}

std::vector<std::uint8_t> Boot::scriptTable() {
  const auto header = lockBox_->data(Guid::parse(kBootScriptHeaderKey));
  std::uint64_t address = 0;
  if (header && header->size() >= 8)
    std::memcpy(&address, header->data(), 8);
  if (address == 0)
    return {};
  auto& memory = dxe_->machine().memory();
  const std::uint32_t total = memory.load<std::uint32_t>(address + 5);
  return memory.bytes(address, std::min<std::uint32_t>(total, 0x10'0000));
}

void Boot::suspend() {
  verdict_.clear();
  for (const auto& write : cpuRegisters_->writes()) {
    const bool known = std::any_of(verdict_.begin(), verdict_.end(),
                                   [&](const auto& v) { return v.reg.address == write.reg.address; });
    if (known)
      continue;
    RegisterVerdict v;
    v.reg = write.reg;
    v.beforeSuspend = cpuRegisters_->value(write.reg);
    verdict_.push_back(v);
  }
  suspendedTable_ = scriptTable();
  phase("S3 suspend: device registers lose their state");
  s3_->suspend();
  for (auto& v : verdict_)
    v.afterSuspend = cpuRegisters_->value(v.reg);
}

S3Resume::Result Boot::resume() {
  phase("S3 resume: the platform replays the boot script");
  S3Resume::Result result = s3_->resume();
  // Entries that resume left out (they lie beyond the lock box copy): the table as it lay in
  // ACPI NVS says what they would have written.
  std::vector<ScriptEntry> skipped;
  if (result.ok() && !result.skipped.empty())
    for (const auto& entry : decodeBootScript(suspendedTable_).entries)
      if (entry.offset >= result.skippedFrom && entry.opcode == script::kMemWriteOpcode)
        skipped.push_back(entry);
  for (auto& v : verdict_) {
    v.afterResume = cpuRegisters_->value(v.reg);
    if (v.afterResume == v.beforeSuspend)
      continue;
    const auto runtime = std::find_if(skipped.rbegin(), skipped.rend(), [&](const auto& e) {
      return e.address == v.reg.address && e.value == v.beforeSuspend;
    });
    if (runtime != skipped.rend()) {
      v.outcome = RegisterVerdict::Outcome::runtimeEntrySkipped;
      v.why = fmt::format("only the runtime entry at {} records 0x{:08X}, and it lies beyond the "
                          "lock box copy",
                          runtime->offset, v.beforeSuspend);
      continue;
    }
    v.outcome = RegisterVerdict::Outcome::notRestored;
    const auto replayed = std::find_if(result.replayed.rbegin(), result.replayed.rend(),
                                       [&](const auto& e) { return e.address == v.reg.address; });
    v.why = !result.ok() ? "resume refused the boot script"
            : replayed != result.replayed.rend()
                ? fmt::format("the entry at {} writes 0x{:08X}", replayed->offset, replayed->value)
                : std::string("no entry that resume trusts writes it");
  }
  return result;
}

} // namespace sim
