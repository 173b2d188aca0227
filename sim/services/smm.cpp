#include "sim/services/smm.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

namespace {
// EFI_SMM_SYSTEM_TABLE2 on x64: the header, the firmware vendor and revision, then the members.
constexpr std::uint64_t kSmstFirstMember = 0x28;
// The members start at 0x28 and there are 25 of 8 bytes each: 0x28 + 0xC8 = 0xF0. The size must
// grow with the member list in the constructor.
constexpr std::uint64_t kSmstSize = 0xF0;
constexpr std::uint64_t kSmstSignature = 0x5453'4D53; // "SMST"
// The major version sits in the upper 16 bits and the minor one, in tens and units, in the lower:
// 1.70 is stored as 0x10046.
constexpr std::uint32_t kSmstRevision = (1u << 16) | 70;
// NumberOfCpus is member 11 counted from 0, so 0x28 + 11 * 8 = 0x80; this must match its place in
// the constructor's list.
constexpr std::uint64_t kNumberOfCpusOffset = 0x80;
constexpr int kEfiRuntimeServicesCode = 5;
} // namespace

// The first region runs from the SMRAM base to the end of the SMM stack, hence the subtraction.
// The list is built once and shared; getCapabilities adds regions to a copy of its own.
const std::vector<Smm::SmramRegion>& Smm::smramMap() {
  // TSEG as the chipset describes it: the part the SMM core loads images into and runs on, and
  // the rest (the SMM core's pool).
  static const std::vector<SmramRegion> regions = {
      {map::kSmramBase, map::kSmmStackBase + map::kSmmStackSize - map::kSmramBase},
      {map::kSmramPoolBase, map::kSmramPoolSize},
  };
  return regions;
}

Smm::Smm(BootServices& bootServices, bool base2Installed, bool access2Installed)
    : bootServices_(bootServices), pool_("SMRAM pool", map::kSmramPoolBase, map::kSmramPoolSize) {
  Machine& machine = bootServices.machine();
  if (machine.pointerSize() != 8)
    throw std::logic_error("the SMM model serves x64 machines only");

  base2Members_ = serviceTable<Smm>(*this, {
      {"InSmm", serve<&Smm::inSmm>},
      // The table's address is for SMM code only.
      {"GetSmstLocation", serve<&Smm::getSmstLocation>, {}, {PhaseRule::inSmmOnly()}},
  });
  base2_ = bootServices.buildInterface(base2Members_);

  // The table lives in SMRAM like the SMM core's own data, and so does its code.
  using M = Member<Smm>;
  smstMembers_ = serviceTable<Smm>(*this, {
      "SmmInstallConfigurationTable", "SmmIo.Mem.Read", "SmmIo.Mem.Write", "SmmIo.Io.Read",
      "SmmIo.Io.Write", {"SmmAllocatePool", serve<&Smm::allocatePool>, {status::outOfResources}},
      {"SmmFreePool", serve<&Smm::freePool>},
      "SmmAllocatePages", "SmmFreePages", "SmmStartupThisAp",
      M::data("CurrentlyExecutingCpu"), M::data("NumberOfCpus"), M::data("CpuSaveStateSize"),
      M::data("CpuSaveState"), M::data("NumberOfTableEntries"), M::data("SmmConfigurationTable"),
      {"SmmInstallProtocolInterface", serve<&Smm::installProtocolInterface>,
       {status::outOfResources}},
      {"SmmUninstallProtocolInterface", serve<&Smm::uninstallProtocolInterface>,
       {status::accessDenied}},
      "SmmHandleProtocol",
      {"SmmRegisterProtocolNotify", serve<&Smm::registerProtocolNotify>,
       {status::outOfResources}},
      "SmmLocateHandle",
      "SmmLocateProtocol", "SmiManage", "SmiHandlerRegister", "SmiHandlerUnRegister",
  }, {PhaseRule::inSmmOnly()}); // the SMM core's: it serves code that runs in SMM only
  for (auto& member : smstMembers_)
    member.inSmram = true;
  smst_ = *pool_.allocate(kSmstSize);
  auto& memory = machine.memory();
  std::vector<std::uint8_t> zero(kSmstSize, 0);
  memory.write(smst_, zero.data(), zero.size());
  memory.store<std::uint64_t>(smst_, kSmstSignature);
  memory.store<std::uint32_t>(smst_ + 8, kSmstRevision);
  memory.store<std::uint32_t>(smst_ + 12, static_cast<std::uint32_t>(kSmstSize));
  memory.store<std::uint64_t>(smst_ + kNumberOfCpusOffset, 1);
  machine.placeServices(smst_ + kSmstFirstMember, smstMembers_);
  machine.sentinel().grant(smst_, kSmstSize, Sentinel::read, "the SMM System Table", true);

  if (base2Installed)
    bootServices.install(Guid::parse(kSmmBase2ProtocolGuid), base2_);

  // The chipset's protocol: DXE code, in boot-services memory. LockState and OpenState follow
  // the four members; the model answers for the map only.
  access2Members_ = serviceTable<Smm>(*this, {
      "Open", "Close", "Lock",
      {"GetCapabilities", serve<&Smm::getCapabilities>, {status::bufferTooSmall}},
      Member<Smm>::data("LockState and OpenState"),
  });
  access2_ = bootServices.buildInterface(access2Members_);
  if (access2Installed)
    bootServices.install(Guid::parse(kSmmAccess2ProtocolGuid), access2_);
}

// Works as a two-step size query: a first call with a size of 0 gets bufferTooSmall and the needed
// size, and a second call with a buffer of that size gets the descriptors.
Status Smm::getCapabilities(Machine& machine, Native self, Native mapSize, Native map) {
  constexpr std::uint64_t kDescriptorSize = 32;
  constexpr std::uint64_t kClosed = 0x2, kLocked = 0x4, kCacheable = 0x8;
  Platform& platform = machine.platform();
  if (self.value != access2_)
    platform.violation("GetCapabilities: This is not the EFI_SMM_ACCESS2_PROTOCOL instance");
  if (mapSize.value == 0)
    return status::invalidParameter;
  auto& memory = machine.memory();
  // TSEG, and where the host runner placed a module that the SMM core would have placed in SMRAM.
  std::vector<SmramRegion> regions = smramMap();
  for (const auto& [base, size] : platform.guard().extraSmram())
    regions.push_back({base, size});
  // The two regions of smramMap need 2 * 32 = 64 bytes, and each extra region adds 32.
  const std::uint64_t needed = kDescriptorSize * regions.size();
  const std::uint64_t room = memory.load<std::uint64_t>(mapSize.value);
  // The needed size is stored before the room is judged, so the caller learns it on failure too.
  memory.store<std::uint64_t>(mapSize.value, needed);
  if (room < needed)
    return status::bufferTooSmall;
  // A null map is refused only after the size test, which lets a pure size query pass null.
  if (map.value == 0)
    return status::invalidParameter;
  // The chipset's code writes where it is told: SMRAM only for a caller that runs in SMM.
  if (!platform.inSmm() && map.value < map::kSmramBase + map::kSmramSize &&
      map::kSmramBase < map.value + needed) {
    // The ranges overlap when each starts before the other ends. A 64-byte map that starts 32
    // bytes below SMRAM is caught too, since its second half lies inside.
    platform.violation(fmt::format("GetCapabilities: the map at 0x{:X} lies in SMRAM, and its "
                                   "caller does not run in SMM",
                                   map.value));
    return status::invalidParameter;
  }
  std::uint64_t at = map.value;
  for (const auto& region : regions) {
    // SMRAM appears to the CPU at its physical address, so both start fields hold the same base.
    memory.store<std::uint64_t>(at, region.base);      // PhysicalStart
    memory.store<std::uint64_t>(at + 8, region.base);  // CpuStart
    memory.store<std::uint64_t>(at + 16, region.size); // PhysicalSize
    // The state is 0x2 | 0x8 = 0xA for each region until SMM is locked, and 0xE afterwards.
    memory.store<std::uint64_t>(at + 24, kClosed | kCacheable | (platform.smmLocked() ? kLocked : 0));
    at += kDescriptorSize;
  }
  return status::success;
}

Status Smm::inSmm(Machine& machine, Native self, Native inSmram) {
  if (self.value != base2_)
    machine.platform().violation("InSmm: This is not the EFI_SMM_BASE2_PROTOCOL instance");
  if (inSmram.value == 0)
    return status::invalidParameter;
  // BOOLEAN is one byte, so the store must not be wider or it would overwrite the caller's
  // neighbouring data. Callers outside SMM are served as well, since this call is how a module
  // finds out where it runs.
  machine.memory().store<std::uint8_t>(inSmram.value, machine.platform().inSmm() ? 1 : 0);
  return status::success;
}

Status Smm::getSmstLocation(Machine& machine, Native self, Native smst) {
  if (self.value != base2_)
    machine.platform().violation(
        "GetSmstLocation: This is not the EFI_SMM_BASE2_PROTOCOL instance");
  if (smst.value == 0)
    return status::invalidParameter;
  machine.memory().store<std::uint64_t>(smst.value, smst_);
  return status::success;
}

Status Smm::allocatePool(Machine& machine, std::uint32_t poolType, Native size, Native buffer) {
  const auto type = static_cast<int>(poolType);
  if ((type != kEfiRuntimeServicesData && type != kEfiRuntimeServicesCode) || buffer.value == 0)
    return status::invalidParameter;
  auto block = pool_.allocate(size.value == 0 ? 1 : size.value);
  if (!block)
    return status::outOfResources;
  const std::vector<std::uint8_t> fresh(size.value, machine.platform().freshMemoryFill());
  machine.memory().write(*block, fresh.data(), fresh.size());
  machine.memory().store<std::uint64_t>(buffer.value, *block);
  machine.sentinel().grant(
      *block, size.value, Sentinel::readWrite,
      fmt::format("SmmAllocatePool ({} bytes) by {}", size.value, machine.platform().running()), true);
  livePool_[*block] = size.value;
  return status::success;
}

Status Smm::freePool(Machine& machine, Native buffer) {
  // The pool never hands the bytes out again, but the code that freed them may not touch them.
  const auto block = livePool_.find(buffer.value);
  if (block == livePool_.end()) {
    machine.platform().violation(fmt::format(
        "SmmFreePool of 0x{:X}, which is no block SmmAllocatePool handed out", buffer.value));
    return status::invalidParameter;
  }
  livePool_.erase(block);
  machine.sentinel().revoke(buffer.value, fmt::format("SmmFreePool by {}", machine.platform().running()));
  return status::success;
}

Status Smm::registerProtocolNotify(Machine& machine, GuidPointer protocol, Native function,
                                   Native registration) {
  if (function.value == 0) {
    // No function: the registration that *Registration names is removed.
    if (registration.value == 0)
      return status::invalidParameter;
    const std::uint64_t key = machine.memory().load<std::uint64_t>(registration.value);
    const auto removed = std::erase_if(
        notifications_, [&](const Notification& n) { return n.registration == key; });
    return removed ? status::success : status::notFound;
  }
  if (protocol.value == 0 || registration.value == 0)
    return status::invalidParameter;
  const std::uint64_t key = nextKey_++;
  notifications_.push_back({readGuid(machine.memory(), protocol.value), function.value,
                            machine.platform().running(), key, machine.platform().ownerOf(function.value)});
  machine.memory().store<std::uint64_t>(registration.value, key);
  return status::success;
}

// The eight bytes are reserved but not written: the address itself is the handle, and because the
// pool does not hand bytes out twice, no two handles are equal.
std::uint64_t Smm::newHandle() {
  // Handles lie with the SMM core's data, in SMRAM.
  return *pool_.allocate(8);
}

Status Smm::installProtocolInterface(Machine& machine, Native handleVariable, GuidPointer protocol,
                                     std::uint32_t interfaceType, Native interface) {
  auto& memory = machine.memory();
  const std::uint64_t handlePointer = handleVariable.value, guidAddress = protocol.value;
  const std::uint32_t type = interfaceType;
  if (handlePointer == 0 || guidAddress == 0 || type != 0)
    return status::invalidParameter;
  const Guid guid = readGuid(memory, guidAddress);
  std::uint64_t handle = memory.load<std::uint64_t>(handlePointer);
  if (handle != 0) {
    if (std::none_of(database_.begin(), database_.end(),
                     [&](const BootServices::Installed& i) { return i.handle == handle; }))
      return status::invalidParameter;
  } else {
    handle = newHandle();
    memory.store<std::uint64_t>(handlePointer, handle);
  }
  database_.push_back({handle, guid, interface.value, machine.platform().running(),
                       machine.platform().ownerOf(interface.value)});
  notifyInstalled(guid, handle, interface.value);
  return status::success;
}

Status Smm::uninstallProtocolInterface(Machine& machine, Native handle, GuidPointer protocol,
                                       Native interface) {
  if (protocol.value == 0)
    return status::invalidParameter;
  const Guid guid = readGuid(machine.memory(), protocol.value);
  const auto removed = std::erase_if(database_, [&](const BootServices::Installed& i) {
    return i.handle == handle.value && i.guid == guid && i.interface == interface.value;
  });
  return removed ? status::success : status::notFound;
}

std::optional<BootServices::Installed> Smm::locate(const Guid& guid) const {
  // When several handles carry the same GUID, the one installed earliest is returned.
  for (const auto& entry : database_)
    if (entry.guid == guid)
      return entry;
  return std::nullopt;
}

// Returns what each called function returned, in call order. Skipped notifications add no entry,
// so the list can be shorter than the number of matches, and it is empty when nobody registered
// for the GUID.
std::vector<std::uint64_t> Smm::notifyInstalled(const Guid& guid, std::uint64_t handle,
                                                std::uint64_t interface) {
  Machine& machine = bootServices_.machine();
  Platform& platform = machine.platform();
  // One copy serves each GUID: the first installation makes it, and later ones pass the same
  // address.
  auto found = guidCopies_.find(guid);
  if (found == guidCopies_.end()) {
    // The notify function gets the GUID by address: it lies with the SMM core's data.
    const std::uint64_t copy = *pool_.allocate(guid.bytes.size());
    machine.memory().write(copy, guid.bytes.data(), guid.bytes.size());
    machine.sentinel().grant(copy, guid.bytes.size(), Sentinel::read,
                             "the GUID " + guid.str() + " of the SMM core", true);
    found = guidCopies_.emplace(guid, copy).first;
  }
  std::vector<std::uint64_t> results;
  // A copy: a notify function may register or remove notifications.
  const auto notifications = notifications_;
  for (const auto& notification : notifications) {
    if (notification.protocol != guid)
      continue;
    // Calling into an unloaded image would run code that is no longer there, so the notification
    // is reported and passed over, and the ones after it still run.
    if (const auto* gone = platform.unloadedOwner(notification.image)) {
      platform.violation(fmt::format(
          "SMM notification {} for {} (registered by {}) fires, and its function 0x{:X} lies in {}",
          notification.registration, guid.str(), notification.instance, notification.function,
          platform.describeUnloaded(*gone)));
      continue;
    }
    // Installations can nest, as when a notify function installs a protocol itself, so the name of
    // the module that was running is kept and put back after the call.
    const std::string outer = platform.running();
    platform.setRunning(notification.instance);
    // The order is that of EFI_SMM_NOTIFY_FN: protocol GUID, interface, handle.
    const std::uint64_t args[] = {found->second, interface, handle};
    const ArgKind kinds[] = {ArgKind::uintn, ArgKind::uintn, ArgKind::uintn};
    // A GUID listed in kNotificationFrames gives the frame its own name; the rest keep this
    // general one.
    std::string name = kOtherSmmNotify;
    for (const auto& known : kNotificationFrames)
      if (guid == Guid::parse(known.guid))
        name = known.name;
    auto frame = platform.enterModule({name, notification.instance, notification.function,
                                       {found->second, interface, handle}, ArgKind::uintn, false});
    results.push_back(machine.callInSmm(notification.function, args, kinds, ArgKind::uintn));
    // Closes the frame that enterModule opened and hands it the function's result, so it has to
    // come after the call and before the next notification.
    platform.leaveModule(frame, results.back());
    platform.setRunning(outer);
  }
  return results;
}

std::vector<std::uint64_t> Smm::installSmmReadyToLock() {
  const Guid guid = Guid::parse(kSmmReadyToLockProtocolGuid);
  // Each installation goes on a new handle; the protocol has no interface.
  const std::uint64_t handle = newHandle();
  database_.push_back({handle, guid, 0, {}, std::nullopt});
  ++readyToLockInstalls_;
  // A repeated call notifies again under another handle, so functions that are still registered
  // run once for each installation.
  auto results = notifyInstalled(guid, handle, 0);
  // The notifications were the last code to run with SMM open to the rest of the platform.
  bootServices_.machine().platform().lockSmm();
  return results;
}

} // namespace sim
