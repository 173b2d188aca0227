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
constexpr std::uint64_t kSmstSize = 0xF0;
constexpr std::uint64_t kSmstSignature = 0x5453'4D53; // "SMST"
constexpr std::uint32_t kSmstRevision = (1u << 16) | 70;
constexpr std::uint64_t kNumberOfCpusOffset = 0x80;
constexpr int kEfiRuntimeServicesCode = 5;
} // namespace

Smm::Smm(BootServices& bootServices, bool base2Installed)
    : bootServices_(bootServices), pool_("SMRAM pool", map::kSmramPoolBase, map::kSmramPoolSize) {
  Machine& machine = bootServices.machine();
  if (machine.pointerSize() != 8)
    throw std::logic_error("the SMM model serves x64 machines only");

  base2Members_ = serviceTable<Smm>(*this, {
      {"InSmm", &Smm::inSmm},
      {"GetSmstLocation", &Smm::getSmstLocation},
  });
  base2_ = bootServices.buildInterface(base2Members_);

  // The table lives in SMRAM like the SMM core's own data, and so does its code.
  using M = Member<Smm>;
  smstMembers_ = serviceTable<Smm>(*this, {
      "SmmInstallConfigurationTable", "SmmIo.Mem.Read", "SmmIo.Mem.Write", "SmmIo.Io.Read",
      "SmmIo.Io.Write", {"SmmAllocatePool", &Smm::allocatePool}, "SmmFreePool",
      "SmmAllocatePages", "SmmFreePages", "SmmStartupThisAp",
      M::data("CurrentlyExecutingCpu"), M::data("NumberOfCpus"), M::data("CpuSaveStateSize"),
      M::data("CpuSaveState"), M::data("NumberOfTableEntries"), M::data("SmmConfigurationTable"),
      {"SmmInstallProtocolInterface", &Smm::installProtocolInterface},
      {"SmmUninstallProtocolInterface", &Smm::uninstallProtocolInterface}, "SmmHandleProtocol",
      {"SmmRegisterProtocolNotify", &Smm::registerProtocolNotify}, "SmmLocateHandle",
      "SmmLocateProtocol", "SmiManage", "SmiHandlerRegister", "SmiHandlerUnRegister",
  });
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
}

// The SMST is the SMM core's: only code running in SMM may use it.
bool Smm::fromSmram(const char* service) {
  Platform& platform = bootServices_.machine().platform();
  if (platform.inSmm())
    return true;
  platform.violation(
      fmt::format("{} called by '{}', which does not run in SMM", service, platform.running()));
  return false;
}

Status Smm::inSmm(Machine& machine, Native self, Native inSmram) {
  if (self.value != base2_)
    machine.platform().violation("InSmm: This is not the EFI_SMM_BASE2_PROTOCOL instance");
  if (inSmram.value == 0)
    return status::invalidParameter;
  machine.memory().store<std::uint8_t>(inSmram.value, machine.platform().inSmm() ? 1 : 0);
  return status::success;
}

Status Smm::getSmstLocation(Machine& machine, Native self, Native smst) {
  if (self.value != base2_)
    machine.platform().violation(
        "GetSmstLocation: This is not the EFI_SMM_BASE2_PROTOCOL instance");
  if (smst.value == 0)
    return status::invalidParameter;
  if (!fromSmram("GetSmstLocation"))
    return status::unsupported;
  machine.memory().store<std::uint64_t>(smst.value, smst_);
  return status::success;
}

Status Smm::allocatePool(Machine& machine, std::uint32_t poolType, Native size, Native buffer) {
  const auto type = static_cast<int>(poolType);
  if (!fromSmram("SmmAllocatePool"))
    return status::unsupported;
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
  return status::success;
}

Status Smm::registerProtocolNotify(Machine& machine, GuidPointer protocol, Native function,
                                   Native registration) {
  if (!fromSmram("SmmRegisterProtocolNotify"))
    return status::unsupported;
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
  notifications_.push_back(
      {readGuid(machine.memory(), protocol.value), function.value, machine.platform().running(), key});
  machine.memory().store<std::uint64_t>(registration.value, key);
  return status::success;
}

std::uint64_t Smm::newHandle() {
  // Handles lie with the SMM core's data, in SMRAM.
  return *pool_.allocate(8);
}

Status Smm::installProtocolInterface(Machine& machine, Native handleVariable, GuidPointer protocol,
                                     std::uint32_t interfaceType, Native interface) {
  if (!fromSmram("SmmInstallProtocolInterface"))
    return status::unsupported;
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
  database_.push_back({handle, guid, interface.value});
  notifyInstalled(guid, handle, interface.value);
  return status::success;
}

Status Smm::uninstallProtocolInterface(Machine& machine, Native handle, GuidPointer protocol,
                                       Native interface) {
  if (!fromSmram("SmmUninstallProtocolInterface"))
    return status::unsupported;
  if (protocol.value == 0)
    return status::invalidParameter;
  const Guid guid = readGuid(machine.memory(), protocol.value);
  const auto removed = std::erase_if(database_, [&](const BootServices::Installed& i) {
    return i.handle == handle.value && i.guid == guid && i.interface == interface.value;
  });
  return removed ? status::success : status::notFound;
}

std::optional<BootServices::Installed> Smm::locate(const Guid& guid) const {
  for (const auto& entry : database_)
    if (entry.guid == guid)
      return entry;
  return std::nullopt;
}

std::vector<std::uint64_t> Smm::notifyInstalled(const Guid& guid, std::uint64_t handle,
                                                std::uint64_t interface) {
  Machine& machine = bootServices_.machine();
  Platform& platform = machine.platform();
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
    if (const auto* gone = platform.unloadedAt(notification.function)) {
      platform.violation(fmt::format(
          "SMM notification {} for {} (registered by {}) fires, and its function 0x{:X} lies in {}",
          notification.registration, guid.str(), notification.instance, notification.function,
          gone->describe()));
      continue;
    }
    const std::string outer = platform.running();
    platform.setRunning(notification.instance);
    const std::uint64_t args[] = {found->second, interface, handle};
    const ArgKind kinds[] = {ArgKind::uintn, ArgKind::uintn, ArgKind::uintn};
    results.push_back(machine.callInSmm(notification.function, args, kinds, ArgKind::uintn));
    platform.setRunning(outer);
  }
  return results;
}

std::vector<std::uint64_t> Smm::installSmmReadyToLock() {
  const Guid guid = Guid::parse(kSmmReadyToLockProtocolGuid);
  // Each installation goes on a new handle; the protocol has no interface.
  const std::uint64_t handle = newHandle();
  database_.push_back({handle, guid, 0});
  ++readyToLockInstalls_;
  auto results = notifyInstalled(guid, handle, 0);
  // The notifications were the last code to run with SMM open to the rest of the platform.
  bootServices_.machine().platform().lockSmm();
  return results;
}

} // namespace sim
