#include "sim/smm.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/memory_map.h"
#include "sim/platform.h"
#include "sim/status.h"

namespace sim {

namespace {
// EFI_SMM_SYSTEM_TABLE2 on x64: its function members by offset, in table order. The others are
// the header, the firmware vendor and revision, and the CPU and configuration-table data.
struct SmstMember {
  std::uint64_t offset;
  const char* name;
};
constexpr SmstMember kSmstMembers[] = {
    {0x28, "SmmInstallConfigurationTable"},
    {0x30, "SmmIo.Mem.Read"},
    {0x38, "SmmIo.Mem.Write"},
    {0x40, "SmmIo.Io.Read"},
    {0x48, "SmmIo.Io.Write"},
    {0x50, "SmmAllocatePool"},
    {0x58, "SmmFreePool"},
    {0x60, "SmmAllocatePages"},
    {0x68, "SmmFreePages"},
    {0x70, "SmmStartupThisAp"},
    {0xA8, "SmmInstallProtocolInterface"},
    {0xB0, "SmmUninstallProtocolInterface"},
    {0xB8, "SmmHandleProtocol"},
    {0xC0, "SmmRegisterProtocolNotify"},
    {0xC8, "SmmLocateHandle"},
    {0xD0, "SmmLocateProtocol"},
    {0xD8, "SmiManage"},
    {0xE0, "SmiHandlerRegister"},
    {0xE8, "SmiHandlerUnRegister"},
};
constexpr std::uint64_t kSmstSize = 0xF0;
constexpr std::uint64_t kSmstSignature = 0x5453'4D53; // "SMST"
constexpr std::uint32_t kSmstRevision = (1u << 16) | 70;
constexpr std::uint64_t kNumberOfCpusOffset = 0x80;
constexpr int kEfiRuntimeServicesCode = 5;
} // namespace

Smm::Smm(BootServices& bootServices, bool base2Installed)
    : bootServices_(bootServices), pool_("SMRAM pool", map::kSmramPoolBase, map::kSmramPoolSize) {
  using K = ArgKind;
  Machine& machine = bootServices.machine();
  if (machine.pointerSize() != 8)
    throw std::logic_error("the SMM model serves x64 machines only");

  base2Members_ = {
      {"InSmm",
       {K::uintn, K::uintn},
       K::uintn,
       true,
       [this](Machine& m, const auto& args) { return inSmm(m, args); }},
      {"GetSmstLocation",
       {K::uintn, K::uintn},
       K::uintn,
       true,
       [this](Machine& m, const auto& args) { return getSmstLocation(m, args); }},
  };
  base2_ = bootServices.buildInterface(base2Members_);

  // The table lives in SMRAM like the SMM core's own data; members nobody should call trap.
  smstMembers_.reserve(std::size(kSmstMembers));
  for (const auto& member : kSmstMembers) {
    const std::string name = member.name;
    Service service{member.name, {K::uintn, K::uintn, K::uintn, K::uintn}, K::uintn, true, {}};
    if (name == "SmmAllocatePool")
      service = {member.name,
                 {K::u32, K::uintn, K::uintn},
                 K::uintn,
                 true,
                 [this](Machine& m, const auto& args) { return allocatePool(m, args); }};
    else if (name == "SmmRegisterProtocolNotify")
      service = {member.name,
                 {K::uintn, K::uintn, K::uintn},
                 K::uintn,
                 true,
                 [this](Machine& m, const auto& args) { return registerProtocolNotify(m, args); }};
    smstMembers_.push_back(std::move(service));
  }
  smst_ = *pool_.allocate(kSmstSize);
  auto& memory = machine.memory();
  std::vector<std::uint8_t> zero(kSmstSize, 0);
  memory.write(smst_, zero.data(), zero.size());
  memory.store<std::uint64_t>(smst_, kSmstSignature);
  memory.store<std::uint32_t>(smst_ + 8, kSmstRevision);
  memory.store<std::uint32_t>(smst_ + 12, static_cast<std::uint32_t>(kSmstSize));
  memory.store<std::uint64_t>(smst_ + kNumberOfCpusOffset, 1);
  for (std::size_t i = 0; i < smstMembers_.size(); ++i)
    memory.store<std::uint64_t>(smst_ + kSmstMembers[i].offset, machine.stub(smstMembers_[i]));
  machine.sentinel().grant(smst_, kSmstSize, Sentinel::read, "the SMM System Table", true);

  if (base2Installed)
    bootServices.install(Guid::parse(kSmmBase2ProtocolGuid), base2_);
}

// The SMST is the SMM core's: only code running in SMRAM may use it.
bool Smm::fromSmram(const char* service) {
  Platform& platform = bootServices_.machine().platform();
  if (platform.runningInSmram())
    return true;
  platform.violation(
      fmt::format("{} called by '{}', which does not run in SMRAM", service, platform.running()));
  return false;
}

std::uint64_t Smm::inSmm(Machine& machine, const std::vector<std::uint64_t>& args) {
  if (args[0] != base2_)
    machine.platform().violation("InSmm: This is not the EFI_SMM_BASE2_PROTOCOL instance");
  if (args[1] == 0)
    return status::invalidParameter;
  machine.memory().store<std::uint8_t>(args[1], machine.platform().runningInSmram() ? 1 : 0);
  return status::success;
}

std::uint64_t Smm::getSmstLocation(Machine& machine, const std::vector<std::uint64_t>& args) {
  if (args[0] != base2_)
    machine.platform().violation(
        "GetSmstLocation: This is not the EFI_SMM_BASE2_PROTOCOL instance");
  if (args[1] == 0)
    return status::invalidParameter;
  if (!fromSmram("GetSmstLocation"))
    return status::unsupported;
  machine.memory().store<std::uint64_t>(args[1], smst_);
  return status::success;
}

std::uint64_t Smm::allocatePool(Machine& machine, const std::vector<std::uint64_t>& args) {
  const auto type = static_cast<int>(args[0]);
  if (!fromSmram("SmmAllocatePool"))
    return status::unsupported;
  if ((type != kEfiRuntimeServicesData && type != kEfiRuntimeServicesCode) || args[2] == 0)
    return status::invalidParameter;
  auto block = pool_.allocate(args[1] == 0 ? 1 : args[1]);
  if (!block)
    return status::outOfResources;
  machine.memory().store<std::uint64_t>(args[2], *block);
  machine.sentinel().grant(
      *block, args[1], Sentinel::readWrite,
      fmt::format("SmmAllocatePool ({} bytes) by {}", args[1], machine.platform().running()), true);
  return status::success;
}

std::uint64_t Smm::registerProtocolNotify(Machine& machine,
                                          const std::vector<std::uint64_t>& args) {
  if (!fromSmram("SmmRegisterProtocolNotify"))
    return status::unsupported;
  if (args[0] == 0 || args[1] == 0 || args[2] == 0)
    return status::invalidParameter;
  const std::uint64_t key = nextKey_++;
  notifications_.push_back(
      {readGuid(machine.memory(), args[0]), args[1], machine.platform().running(), key});
  machine.memory().store<std::uint64_t>(args[2], key);
  return status::success;
}

std::vector<std::uint64_t> Smm::installSmmReadyToLock() {
  Machine& machine = bootServices_.machine();
  Platform& platform = machine.platform();
  const Guid guid = Guid::parse(kSmmReadyToLockProtocolGuid);
  if (readyToLockGuid_ == 0) {
    // The notify function gets the GUID by address: it lies with the SMM core's data.
    readyToLockGuid_ = *pool_.allocate(guid.bytes.size());
    machine.memory().write(readyToLockGuid_, guid.bytes.data(), guid.bytes.size());
    machine.sentinel().grant(readyToLockGuid_, guid.bytes.size(), Sentinel::read,
                             "the SMM ready-to-lock GUID", true);
  }
  // Each installation goes on a new handle; the protocol has no interface.
  const std::uint64_t handle = *pool_.allocate(8);
  ++readyToLockInstalls_;

  std::vector<std::uint64_t> results;
  // A copy: a notify function may register further notifications.
  const auto notifications = notifications_;
  for (const auto& notification : notifications) {
    if (notification.protocol != guid)
      continue;
    const std::string outer = platform.running();
    platform.setRunning(notification.instance);
    const std::uint64_t args[] = {readyToLockGuid_, 0, handle};
    const ArgKind kinds[] = {ArgKind::uintn, ArgKind::uintn, ArgKind::uintn};
    results.push_back(machine.call(notification.function, args, kinds, ArgKind::uintn));
    platform.setRunning(outer);
  }
  return results;
}

} // namespace sim
