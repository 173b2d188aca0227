#include "sim/scenario/boot.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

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

void Boot::phase(const std::string& name) {
  if (onPhase)
    onPhase(name);
}

PeiResults Boot::runPei() {
  phase("PEI phase: BoardHookPei runs in place from flash");
  pei_ = std::make_unique<PeiPhase>(*platform_, runner_, files_);
  PeiResults r;
  r.entryStatus = pei_->runEntry();
  const auto installed = pei_->foundation().locate(Guid::parse(kBoardHookPpiGuid));
  if (!installed)
    return r;
  r.installed = true;
  r.descriptor = installed->descriptor;
  r.ppi = installed->ppi;
  phase("PEI phase: a consumer calls the BOARD_HOOK_PPI services");
  auto& memory = pei_->machine().memory();
  r.returnFalse = pei_->returnFalse();
  const std::uint64_t bytes = pei_->callerBuffer(4), extra = pei_->callerBuffer(1);
  r.bytesStatus = pei_->getBoardBytes(bytes, extra);
  r.bytes = memory.bytes(bytes, 4);
  r.bytes.push_back(memory.load<std::uint8_t>(extra));
  r.gpio = pei_->readBoardGpio();
  const std::uint64_t size = pei_->callerBuffer(4),
                      table = pei_->callerBuffer(pei_->machine().pointerSize());
  r.tableResult = pei_->getBoardTable(size, table);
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
    statuses.push_back(dxe_->runEntry(instance));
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
    return dxe_->call(*dxe, slot(index), args, result);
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
  return dxe_->call(instance, function, args, kinds, ArgKind::uintn, instance.inSmram);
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
