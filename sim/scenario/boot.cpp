#include "sim/scenario/boot.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/bytes/little_endian.h"
#include "sim/machine/guest_memory.h"
#include "sim/pe/pe_image.h"
#include "sim/platform/guid.h"
#include "sim/platform/status.h"
#include "sim/scenario/attacker.h"

namespace sim {

namespace {
using consumer::kMacListSize;
using consumer::kPairSize;
using consumer::kPolicyRecordSize;
using consumer::kPrimaryRecordSize;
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
  platform_->setTableExtent(&script::extent);
  if (!plan_.attacks.empty())
    attacker_ = std::make_unique<Attacker>(*this, plan_.attacks);
  watchSmramOnHost_ = attacker_ != nullptr;
  // A violation names the module code at work, on the machine of the instance that runs.
  platform_->setCodeSite([this]() -> std::string {
    const std::string& running = platform_->running();
    const Machine* machine = running.rfind("pei", 0) == 0 && pei_   ? &pei_->machine()
                             : running.rfind("dxe", 0) == 0 && dxe_ ? &dxe_->machine()
                                                                    : nullptr;
    const auto address = machine ? machine->codeAddress() : std::nullopt;
    return address && machine->moduleAt(*address) ? machine->describeCode(*address) : std::string();
  });
  platform_->setCallPointHook([this](const Platform::CallPoint& point) {
    // Communicate rings the SMI doorbell: its handler acts on SMRAM in SMM.
    if (point.name == "Communicate" && !point.after && !platform_->inSmm())
      smramChangedOutsideSmm("before the lock box's SMI handler ran");
    if (attacker_)
      attacker_->atCallPoint(point);
    if (point.name == "Communicate" && point.after && !platform_->inSmm())
      takeSmramSnapshot();
  });
}

void Boot::useMemory(Machine& machine) {
  machine.setFunctionNames([this](std::uint64_t address) { return functionAt(address); });
  platform_->setMemoryPeek([&machine](std::uint64_t address, void* out, std::size_t size) {
    try {
      machine.memory().read(address, out, size);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  platform_->setMemoryPoke([&machine](std::uint64_t address, const void* data, std::size_t size) {
    try {
      machine.memory().write(address, data, size);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
}

void Boot::fillSmramWithSecret() {
  auto& memory = dxe_->machine().memory();
  auto fill = [&](std::uint64_t from, std::uint64_t to) {
    from = (from + 7) & ~std::uint64_t{7};
    if (from < to)
      memory.fillLazily(from, SmramGuard::kSecret, to - from);
  };
  // The image area before any image is placed there, and the SMM core's pool that is not handed
  // out yet; the SMM stack is filled afresh at each entry.
  fill(map::kSmramImageBase, map::kSmramImageBase + map::kSmramImageSize);
  fill(map::kSmramPoolBase + smm_->pool().used(), map::kSmramBase + map::kSmramSize);
}

void Boot::watchSmm() {
  // The first baseline is taken after the fill, so it already contains the secret; taken earlier,
  // the fill itself would look like a change from outside SMM.
  takeSmramSnapshot();
  platform_->setSmmObserver({[this] { smramChangedOutsideSmm("before SMM code ran again"); },
                             [this] {
                               // The scan looks at memory outside SMRAM and the snapshot at SMRAM
                               // itself. Both belong to the end of an SMM run: the snapshot then
                               // holds what SMM code left, ready for the comparison at the next
                               // start.
                               scanForLeaks();
                               takeSmramSnapshot();
                             }});
}

// The emulator refuses every access of code outside SMM to SMRAM as it happens (the sentinel);
// host code reaches memory directly, so SMRAM is compared with how SMM code and the SMM core
// left it.
void Boot::takeSmramSnapshot() {
  // Returning here leaves smramSnapshot_ empty, and smramChangedOutsideSmm() takes an empty
  // snapshot as the sign that there is nothing to compare.
  if (!dxe_ || dxe_->machine().emulated() || !watchSmramOnHost_)
    return;
  smramSnapshot_.resize(map::kSmramSize);
  dxe_->machine().memory().read(map::kSmramBase, smramSnapshot_.data(), smramSnapshot_.size());
  snapshotPoolUsed_ = smm_ ? smm_->pool().used() : 0;
}

// Compares SMRAM with the last snapshot, ignoring the pool range handed out since, and reports at
// most one violation per call, for the first byte that differs.
void Boot::smramChangedOutsideSmm(const std::string& when) {
  if (smramSnapshot_.empty())
    return;
  // A member buffer is reused between calls, so SMRAM's full size is not allocated again for each
  // comparison.
  auto& now = smramNow_;
  now.resize(map::kSmramSize);
  dxe_->machine().memory().read(map::kSmramBase, now.data(), now.size());
  if (std::memcmp(now.data(), smramSnapshot_.data(), now.size()) == 0)
    return;
  // What the SMM core handed out since is its own to fill.
  const std::uint64_t freshFrom = map::kSmramPoolBase + snapshotPoolUsed_ - map::kSmramBase;
  // Both limits are offsets into the snapshot, not addresses. If the pool stood at 0x100 bytes
  // then and stands at 0x180 now, the 0x80 bytes from pool offset 0x100 up to 0x17F are skipped.
  const std::uint64_t freshTo = map::kSmramPoolBase + (smm_ ? smm_->pool().used() : 0) - map::kSmramBase;
  for (std::size_t i = 0; i < now.size(); ++i) {
    // The jump lands on the first byte after the fresh range, which is then compared like the
    // others. With no new allocation both limits are equal and i stays where it is.
    if (i == freshFrom)
      i = std::max<std::uint64_t>(freshTo, i);
    // The bound is tested again because the jump above can land on the end of SMRAM when the pool
    // is used up.
    if (i >= now.size() || now[i] == smramSnapshot_[i])
      continue;
    platform_->violation(fmt::format("code outside SMM changed SMRAM at 0x{:X} (0x{:02X}, now 0x{:02X}) {}{}",
                                     map::kSmramBase + i, smramSnapshot_[i], now[i], when, platform_->blame()));
    break;
  }
  // The contents just read become the baseline, so the same change is not reported again at the
  // next comparison. The old snapshot's storage serves as the next scratch buffer.
  std::swap(smramSnapshot_, now);
  snapshotPoolUsed_ = smm_ ? smm_->pool().used() : 0;
}

// SMRAM bytes that SMM code put where code outside SMRAM reads them: the secret found in what
// SMM code wrote outside SMRAM (the emulator sees each write), or in the buffers the OS handed
// it and the callers' records (all the host runner can look at).
void Boot::scanForLeaks() {
  auto& machine = dxe_->machine();
  auto ranges = machine.takeSmmWritesOutside();
  // The emulated machine's list of writes is enough by itself. On the host the buffers of the
  // plan's attacks are added, so without attacks there are no such buffers to search.
  if (!machine.emulated() && attacker_)
    ranges.insert(ranges.end(), attacker_->buffers().begin(), attacker_->buffers().end());
  for (const auto& [base, size] : ranges) {
    if (platform_->guard().isSmram(base, size))
      continue;
    std::vector<std::uint8_t> bytes(size);
    // A range that cannot be read is passed over and the scan goes on with the next one.
    if (!platform_->peek(base, bytes.data(), size))
      continue;
    // Passing base makes each run come back as a guest address, which newLeak() and regionOf() can
    // use directly. newLeak() decides whether that run is reported.
    for (const auto& [at, length] : SmramGuard::secretRuns(bytes, base))
      if (platform_->guard().newLeak(at)) {
        const auto region = regionOf(at);
        platform_->violation(fmt::format("SMRAM bytes reached memory outside SMRAM: {} bytes of the secret that "
                                         "fills SMRAM no module owns lie at 0x{:X}{}, written by SMM code{}",
                                         length, at, region ? " (" + *region + ")" : "", platform_->blame()));
      }
  }
}

void Boot::boundary(const std::string& when, unsigned count) {
  if (attacker_)
    attacker_->atBoundary(when, count);
}

Boot::~Boot() = default;

std::optional<std::string> Boot::functionAt(std::uint64_t address) {
  for (const Machine* machine : {pei_ ? &pei_->machine() : nullptr, dxe_ ? &dxe_->machine() : nullptr}) {
    const LoadedModule* module = machine ? machine->moduleAt(address) : nullptr;
    if (!module)
      continue;
    // The image a module came from, with its map beside it, read once for all its instances; a
    // PEI module given as a TE image or a firmware file has none.
    const bool pei = machine == (pei_ ? &pei_->machine() : nullptr);
    const std::filesystem::path& image = pei ? files_.peiImage : files_.dxeImage;
    auto [symbols, fresh] = symbols_.try_emplace(pei ? "pei" : "dxe");
    if (fresh) {
      const std::filesystem::path map = pe::mapBeside(image);
      std::error_code error;
      if (!(pei && files_.peiFlash) && std::filesystem::exists(map, error)) {
        try {
          symbols->second = pe::symbolsFromMap(map, pe::PeImage::load(image));
        } catch (const std::exception&) {
          // An image whose map does not read: its addresses go without names.
        }
      }
    }
    const std::uint64_t offset = address - module->base;
    for (const auto& symbol : symbols->second)
      if (symbol.code && offset - symbol.rva < symbol.size)
        return offset == symbol.rva ? symbol.name : fmt::format("{}+0x{:X}", symbol.name, offset - symbol.rva);
    return std::nullopt;
  }
  return std::nullopt;
}

// Tries module images, then the two stacks, then the allocators' histories, and returns the first
// match, so where ranges overlap the earlier label wins. It works before either phase exists,
// since each machine is checked for null.
std::optional<std::string> Boot::regionOf(std::uint64_t address) {
  for (const Machine* machine : {pei_ ? &pei_->machine() : nullptr, dxe_ ? &dxe_->machine() : nullptr})
    if (machine)
      if (const LoadedModule* module = machine->moduleAt(address)) {
        const auto function = functionAt(address);
        return fmt::format("{}+0x{:X}{}", module->name, address - module->base,
                           function ? " (" + *function + ")" : "");
      }
  // An address below the stack base wraps to a large unsigned value, so this single test also
  // rejects it.
  if (address - map::kStackBase < map::kStackSize)
    return "stack";
  if (address - map::kSmmStackBase < map::kSmmStackSize)
    return "smm-stack";
  // The number after # is the allocation's position in the history counted from 1: index 1 prints
  // as #2. An allocation of size zero is treated as one byte long, so its own address can still be
  // named.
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
    // The SMM pool is null until startDxe() has created smm_, hence the test of allocator inside
    // the loop.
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
  // The watch looks before the banner goes out, so boot-script entries recorded up to now appear
  // in the trace under the phase that is ending.
  if (scriptWatch_)
    scriptWatch_->look(platform_->running());
  if (onPhase)
    onPhase(name);
}

namespace {
// The services of the two interfaces, by member: the names a trace gives the calls into them.
constexpr const char* kPpiMembers[] = {"PeiHookReturnFalse", "", "", "PeiHookGetBoardBytes",
                                       "PeiHookReadBoardGpio", "PeiHookGetBoardTable"};
// The position is the slot number. Slot 7 has no name, and some names serve several slots, which
// is why moduleFrameNames() drops empty and repeated ones.
constexpr const char* kProtocolSlots[] = {
    "HookReturnFalse", "HookReturnSuccess", "HookReturnFalse", "HookClearPair", "HookGetMacAddresses",
    "HookReturnTrue",  "HookReturnSuccess", "",                "HookFillPolicy", "HookProgramCpuRegister"};
std::string ppiMember(unsigned index) { return fmt::format("BOARD_HOOK_PPI[{}] {}", index, kPpiMembers[index]); }
std::string protocolSlot(unsigned index) {
  return fmt::format("BOARD_HOOK_PROTOCOL[{}] {}", index, kProtocolSlots[index]);
}
} // namespace

// The range check belongs here because protocolSlot() indexes the name table directly; slot 10 and
// above get a label without a name.
std::string protocolSlotFrame(unsigned slot) { return slot < 10 ? protocolSlot(slot) : fmt::format("BOARD_HOOK_PROTOCOL[{}]", slot); }

std::vector<std::string> moduleFrameNames() {
  std::vector<std::string> names = {"BoardHookPeiEntryPoint"};
  for (const char* member : kPpiMembers)
    if (*member && std::find(names.begin(), names.end(), member) == names.end())
      names.push_back(member);
  names.push_back("BoardHookDxeEntryPoint");
  // The search covers the whole list, so a name that the PEI part already added is not repeated
  // for the DXE slots.
  for (const char* slot : kProtocolSlots)
    if (*slot && std::find(names.begin(), names.end(), slot) == names.end())
      names.push_back(slot);
  for (const auto& notification : kNotificationFrames)
    names.push_back(notification.name);
  names.push_back(kOtherEventNotify);
  names.push_back(kOtherSmmNotify);
  return names;
}

void Boot::setDetailedLog() {
  detailed_ = true;
  platform_->setDetailedLog([](Machine& machine, const Service& service,
                               std::span<const std::uint64_t> args) {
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
  platform_->setFrameObserver([this](const std::string& instance) {
    if (scriptWatch_)
      scriptWatch_->look(instance);
  });
}

Platform::FrameToken Boot::beginFrame(const std::string& instance, std::string name,
                                     std::uint64_t function, std::vector<std::uint64_t> args,
                                     ArgKind result, bool boolean) {
  return platform_->enterModule({std::move(name), instance, function, std::move(args), result, boolean});
}

void Boot::endFrame(const Platform::FrameToken& frame, std::uint64_t result) {
  platform_->leaveModule(frame, result);
}

void Boot::runWhole(WholeBoot& into, std::string_view until) {
  const std::function<void()> phases[] = {
      [&] { into.pei = runPei(); },
      [&] {
        into.entries = startDxe();
        if (!into.entries.empty() && !status::isError(into.entries.front()))
          into.slots = callSlots();
        else
          phase(fmt::format("DXE phase: a consumer calls the BOARD_HOOK_PROTOCOL slots: skipped, "
                            "the entry returned {} and the image was unloaded",
                            status::name(into.entries.empty() ? 0 : into.entries.front())));
      },
      [&] { readyToLock(); },
      [&] {
        if (auto* smm = instance(true); smm && protocolOf(*smm)) {
          phase("Runtime: an SMI handler calls the SMRAM instance, which records one more register write");
          programRegister(*smm);
        }
      },
      [&] { readyToBoot(); },
      [&] { exitBootServices(); },
      [&] {
        into.table = scriptTable(); // the table as resume will find it
        suspend();
      },
      [&] { into.resume = resume(); },
  };
  static_assert(std::size(phases) == std::size(kBootStops), "one step a phase name");
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    phases[i]();
    if (until == kBootStops[i]) {
      if (i + 1 < std::size(phases))
        into.stoppedAfter = kBootStops[i];
      break;
    }
  }
  if (dxeStarted() && into.table.empty())
    into.table = scriptTable();
}

PeiResults Boot::runPei() {
  phase("PEI phase: BoardHookPei runs in place from flash");
  pei_ = std::make_unique<PeiPhase>(*platform_, runner_, files_);
  useMemory(pei_->machine());
  PeiResults r;
  // The argument list here feeds the trace; the call itself is made by PeiPhase with its own
  // arguments. The two must be kept in step, or the trace shows values that were not passed.
  auto entry = beginFrame("pei", "BoardHookPeiEntryPoint", pei_->module().entry,
                          {0, pei_->foundation().peiServices()}, ArgKind::uintn, false);
  r.entryStatus = pei_->runEntry();
  endFrame(entry, r.entryStatus);
  const auto installed = pei_->foundation().locate(Guid::parse(kBoardHookPpiGuid));
  // Without the PPI the remaining fields keep their defaults, so returnFalse stays true and
  // tableSize stays 0. Callers need to check installed before they read them.
  if (!installed) {
    phase(fmt::format("PEI phase: a consumer calls the BOARD_HOOK_PPI services: skipped, the "
                      "entry returned {} and installed no BOARD_HOOK_PPI",
                      status::name(r.entryStatus)));
    return r;
  }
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
  // The table pointer's buffer takes the machine's pointer size, and loadPointer() below reads it
  // back at the same width; a fixed 8 bytes would be wrong for a 32-bit PEI machine.
  const std::uint64_t size = pei_->callerBuffer(4),
                      table = pei_->callerBuffer(pei_->machine().pointerSize());
  f = frame(5, {0, 0, 0, size, 0, table}, ArgKind::u32, false);
  r.tableResult = pei_->getBoardTable(size, table);
  endFrame(f, r.tableResult);
  r.tableSize = memory.load<std::uint32_t>(size);
  r.tableAddress = memory.loadPointer(table, pei_->machine().pointerSize());
  // Reads the table at the address the service returned and sums its bytes in 32 bits: 0x01, 0x02
  // and 0xFF give 0x102.
  for (auto b : memory.bytes(r.tableAddress, r.tableSize))
    r.tableChecksum += b;
  return r;
}

// The order is fixed by dependencies: the services need dxe_, the fill needs smm_, the lock box
// allocates from the filled pool, resume needs the lock box, and the driver instances are loaded
// last so that they find the protocols in place.
std::vector<std::uint64_t> Boot::startDxe() {
  phase("DXE phase: the platform's protocols");
  dxe_ = std::make_unique<DxePhase>(*platform_, runner_, files_);
  useMemory(dxe_->machine());
  auto& bs = dxe_->bootServices();
  pcd_ = std::make_unique<Pcd>(bs, plan_.pcdInstalled);
  smm_ = std::make_unique<Smm>(bs, plan_.smmBase2Installed, plan_.smmAccess2Installed);
  fillSmramWithSecret();
  watchSmm();
  lockBox_ = std::make_unique<LockBox>(bs, smm_->pool(), plan_.smmCommunicationInstalled,
                                       plan_.lockBoxOpenAfterLock);
  cpuRegisters_ = std::make_unique<CpuRegisterAccess>(bs);
  s3_ = std::make_unique<S3Resume>(dxe_->machine(), *lockBox_);
  if (plan_.dxeSmmReadyToLockBeforeStart)
    bs.install(Guid::parse(kDxeSmmReadyToLockProtocolGuid), 0);
  if (detailed_)
    scriptWatch_ = std::make_unique<ScriptWatch>(dxe_->machine(), *pcd_);

  std::vector<std::uint64_t> statuses;
  const Guid protocol = Guid::parse(kBoardHookProtocolGuid);
  // The ordinary instance goes first. Each pass loads one instance and appends one element to
  // protocols_, which keeps the two lists aligned for protocolOf().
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
    // Whether the entry installed the protocol is judged by this count growing, not by the
    // returned status, so an interface that was there before is not credited to this instance.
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
    // Zero is stored when nothing was installed, because leaving the element out would shift the
    // interfaces of later instances.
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

// Finds the instance by its address, not by its name, and uses its position in protocols_. at()
// throws if the instance is loaded but its entry has not finished, since its interface is recorded
// after that.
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
  const std::uint64_t pair = bs.allocateCallerData(kPairSize, 0xFF);
  r.results[3] = call(3, {pair}, ArgKind::uintn);
  const std::uint64_t primary = bs.allocateCallerData(kPrimaryRecordSize, 0xEE),
                      list = bs.allocateCallerData(kMacListSize, 0xEE);
  r.results[4] = call(4, {primary, list}, ArgKind::uintn);
  r.primaryMac = memory.bytes(primary + 4, 6);
  r.macList = memory.bytes(list, kMacListSize);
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
      r.policyFields.push_back(
          {static_cast<std::uint16_t>(i), 2, le::read<std::uint16_t>(record, i)});
      ++i;
    } else if (record[i] != 0xAA) {
      r.policyFields.push_back({static_cast<std::uint16_t>(i), 1, record[i]});
    }
  }
  for (unsigned i = 0; i < plan_.slot9Calls; ++i)
    r.results[9] = programRegister(*dxe);
  return r;
}

// Unlike callSlots(), this throws when the instance has no interface, so callers should check
// protocolOf() first if that can happen.
std::uint64_t Boot::programRegister(DxePhase::Instance& instance) {
  const std::uint64_t protocol = protocolOf(instance);
  if (!protocol)
    throw std::logic_error(instance.name + " installed no BOARD_HOOK_PROTOCOL");
  const std::uint64_t function = dxe_->machine().memory().load<std::uint64_t>(protocol + 8 * 9);
  const std::vector<std::uint64_t> args = {0x5A5A'5A5A, 0};
  const std::vector<ArgKind> kinds = {ArgKind::uintn, ArgKind::u8};
  // The counter is raised before use, so the first SMI is number 1. The ordinary instance makes no
  // SMI here and leaves the count alone.
  if (instance.inSmram)
    boundary("before-smi", ++smis_);
  auto frame = beginFrame(instance.name, protocolSlot(9), function, args, ArgKind::uintn, false);
  const std::uint64_t result = dxe_->call(instance, function, args, kinds, ArgKind::uintn, instance.inSmram);
  endFrame(frame, result);
  return result;
}

void Boot::readyToLock() {
  auto& bs = dxe_->bootServices();
  auto dxeReadyToLock = [&] {
    phase("DXE SMM ready-to-lock: the platform is about to lock SMRAM");
    // When startDxe() has already installed the protocol, the phase is still announced but nothing
    // is installed twice.
    if (!plan_.dxeSmmReadyToLockBeforeStart)
      bs.install(Guid::parse(kDxeSmmReadyToLockProtocolGuid), 0);
  };
  if (!plan_.smmReadyToLockFirst)
    dxeReadyToLock();
  phase("SMM ready-to-lock: inside SMM");
  smm_->installSmmReadyToLock();
  // This boundary follows the SMM protocol in either order. When SMM ready-to-lock goes first, it
  // is therefore reached before the DXE announcement.
  boundary("after-smm-ready-to-lock");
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
  boundary("after-exit-boot-services");
}

std::uint32_t Boot::registerValue() const {
  return cpuRegisters_->value(0, 1, kHookRegisterOffset);
}

std::vector<std::uint8_t> Boot::scriptTable() {
  const std::uint64_t address = savedTableAddress(*lockBox_).value_or(0);
  if (address == 0)
    return {};
  auto& memory = dxe_->machine().memory();
  const auto total = memory.load<std::uint32_t>(address + script::kTotalLengthAt);
  return memory.bytes(address, std::min<std::uint32_t>(total, 0x10'0000));
}

namespace {
// A dword of the board as the platform reads it without side effects: configuration space, or
// memory; nothing for a device register.
std::optional<std::uint32_t> peekDword(Platform& platform, std::uint64_t address) {
  if (const auto config = pci::fromMmconfig(address)) {
    if (!platform.bus().present(config->function))
      return 0xFFFF'FFFFu;
    if (!platform.bus().decodes(config->function, config->offset, 4))
      return std::nullopt;
    return platform.bus().configRead(config->function, config->offset, 4);
  }
  std::uint32_t value = 0;
  if (platform.guard().isSmram(address, 4) || !platform.peek(address, &value, 4))
    return std::nullopt;
  return value;
}
} // namespace

void Boot::suspend() {
  verdict_.clear();
  // Keeps one verdict per address and reads its value now, before s3_->suspend() clears the
  // devices. An address that cannot be read counts as 0 here and in the later readings, so it does
  // not show up as a changed value.
  auto note = [&](std::uint64_t address, std::optional<CpuRegisterBoard::Register> reg) {
    for (auto& v : verdict_)
      if (v.address == address) {
        // CPU registers are noted first, and a script entry for the same address passes no
        // register; this test keeps it from erasing the one already stored.
        if (reg)
          v.reg = reg;
        return;
      }
    S3AddressVerdict v;
    v.address = address;
    v.reg = reg;
    v.readable = peekDword(*platform_, address);
    v.beforeSuspend = v.readable ? static_cast<std::uint32_t>(*v.readable) : 0;
    verdict_.push_back(v);
  };
  // What module code programmed before suspend: the CPU registers it wrote through the
  // protocol, and the device addresses it wrote itself.
  std::vector<std::uint64_t> programmed;
  for (const auto& write : cpuRegisters_->writes()) {
    note(write.reg.address, write.reg);
    programmed.push_back(write.reg.address);
  }
  // Each byte of a write is listed, so a 4-byte write at 0x1000 also covers a verdict address of
  // 0x1002. Writes logged under \"attack\" and \"resume\" are left out, since they do not count as
  // programmed by the boot.
  for (const auto& access : platform_->log().entries())
    if (access.kind == Access::Kind::mmioWrite && access.machine != "attack" && access.machine != "resume")
      for (unsigned i = 0; i < access.width; ++i)
        programmed.push_back(access.address + i);
  // What resume can write: the entries of the data copy in the lock box, which only SMM code
  // changes and which resume restores before it replays.
  if (const auto copy = lockBox_->data(Guid::parse(kBootScriptDataKey)))
    for (const auto& entry : decodeBootScript(*copy, true).entries)
      if (entry.opcode == script::kMemWriteOpcode)
        note(entry.address, std::nullopt);
  for (auto& v : verdict_)
    v.programmed = std::find(programmed.begin(), programmed.end(), v.address) != programmed.end();
  // Saved before the state is lost and before the next boundary, so it shows the table as the
  // board went to sleep.
  suspendedTable_ = scriptTable();
  phase("S3 suspend: device registers lose their state");
  s3_->suspend();
  for (auto& v : verdict_)
    v.afterSuspend = peekDword(*platform_, v.address).value_or(0);
}

S3Resume::Result Boot::resume() {
  phase("S3 resume: the platform replays the boot script");
  // Comes before the replay, so whatever the plan's attacks do at this point can affect what
  // resume finds.
  boundary("before-resume");
  S3Resume::Result result = s3_->resume();
  // An added address has programmed false and beforeSuspend 0, so it falls into the first failure
  // case below.
  for (const auto& entry : result.replayed)
    if (std::none_of(verdict_.begin(), verdict_.end(), [&](const auto& v) { return v.address == entry.address; })) {
      S3AddressVerdict v; // a write suspend could not foresee: nothing was noted there
      v.address = entry.address;
      verdict_.push_back(v);
    }
  for (auto& v : verdict_) {
    v.afterResume = peekDword(*platform_, v.address).value_or(0);
    // Searches backwards because the last write to an address decides what it holds: after entries
    // writing 0x10 and then 0x30, the verdict names the one with 0x30.
    const auto last = std::find_if(result.replayed.rbegin(), result.replayed.rend(),
                                   [&](const auto& e) { return e.address == v.address; });
    if (last != result.replayed.rend())
      v.entry = last->offset;
    const std::string entry = v.entry ? fmt::format("the entry at offset {}", *v.entry) : "";
    // An address passes in two cases: resume wrote it, the boot had programmed it and the old
    // value is back, or resume did not write it and the value is unchanged. A write to an address
    // the boot did not program fails even if the value matches.
    if (v.entry && !v.programmed)
      v.why = fmt::format("S3 resume wrote 0x{:08X} to 0x{:08X} ({}), an address the boot did not program "
                          "before suspend{}",
                          last->value, v.address, entry,
                          v.afterResume != v.beforeSuspend ? fmt::format(", where 0x{:08X} was then", v.beforeSuspend)
                                                           : "");
    else if (v.entry && v.afterResume != v.beforeSuspend)
      v.why = fmt::format("S3 resume wrote 0x{:08X} to 0x{:08X} ({}), where 0x{:08X} was before suspend",
                          last->value, v.address, entry, v.beforeSuspend);
    else if (!v.entry && v.afterResume != v.beforeSuspend)
      v.why = fmt::format("S3 resume did not restore the CPU register at 0x{:08X}: 0x{:08X} after resume, "
                          "0x{:08X} before suspend ({})",
                          v.address, v.afterResume, v.beforeSuspend,
                          !result.ok() ? "resume refused the boot script" : "no entry that resume trusts writes it");
    // failed() tests whether why is empty, so the blame text may be added only after a reason was
    // set; added to each verdict, it could turn a pass into a failure.
    if (v.failed())
      v.why += platform_->blame();
  }
  return result;
}

} // namespace sim
