/*
 * Builds, in the simulated machine, the two interfaces through which an image reaches SMM: the
 * Base2 protocol and the SMM System Table, which lies in the SMRAM pool. A call on a modelled
 * table member goes through a stub to the handler bound to it here, which first asks whether the
 * platform is in SMM. Protocol installation has one path: database_ gets the entry, then
 * notifyInstalled() runs the functions registered for that GUID before the installer returns.
 * Ready-to-lock takes the same path from the host side and locks SMM afterwards.
 */
#include "sim/smm.h"

#include <algorithm>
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
  // The constructor picks the handler by this text, so an entry renamed here alone falls back to
  // the empty handler.
  const char* name;
};
// Entry i belongs to smstMembers_[i]: the constructor pairs the two by index when it fills the
// table. The gap from 0x78 to 0xA7 holds data members.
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
// The last member starts at 0xE8 and takes 8 bytes: 0xE8 + 8 = 0xF0, or 240 bytes.
constexpr std::uint64_t kSmstSize = 0xF0;
constexpr std::uint64_t kSmstSignature = 0x5453'4D53; // "SMST"
// Major 1 in the upper 16 bits, minor 70 in the lower: 0x00010046.
constexpr std::uint32_t kSmstRevision = (1u << 16) | 70;
constexpr std::uint64_t kNumberOfCpusOffset = 0x80;
constexpr int kEfiRuntimeServicesCode = 5;
} // namespace

Smm::Smm(BootServices& bootServices, bool base2Installed)
    : bootServices_(bootServices), pool_("SMRAM pool", map::kSmramPoolBase, map::kSmramPoolSize) {
  using K = ArgKind;
  // The offsets above and the 8-byte stub pointers stored at them assume 64-bit pointers, so other
  // machines are refused before an interface is built.
  Machine& machine = bootServices.machine();
  if (machine.pointerSize() != 8)
    throw std::logic_error("the SMM model serves x64 machines only");

  // The handlers capture `this`, so the object has to stay at its address for as long as the
  // machine can call them.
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
    // A std::string makes the comparisons below compare text; two const char* would compare
    // addresses.
    const std::string name = member.name;
    // The default for members without a model: four generic arguments and an empty handler.
    Service service{member.name, {K::uintn, K::uintn, K::uintn, K::uintn}, K::uintn, true, {}};
    auto bind = [this](std::uint64_t (Smm::*method)(Machine&, const std::vector<std::uint64_t>&)) {
      return [this, method](Machine& m, const std::vector<std::uint64_t>& args) {
        return (this->*method)(m, args);
      };
    };
    if (name == "SmmInstallProtocolInterface")
      service = {member.name, {K::uintn, K::uintn, K::u32, K::uintn}, K::uintn, true,
                 bind(&Smm::installProtocolInterface)};
    else if (name == "SmmUninstallProtocolInterface")
      service = {member.name, {K::uintn, K::uintn, K::uintn}, K::uintn, true,
                 bind(&Smm::uninstallProtocolInterface)};
    else if (name == "SmmAllocatePool")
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
    // Set after the branches, because each of them replaces the whole Service and would drop the
    // flag.
    service.inSmram = true; // the SMM core's own code
    smstMembers_.push_back(std::move(service));
  }
  smst_ = *pool_.allocate(kSmstSize);
  auto& memory = machine.memory();
  // Data members that get no value below, such as the configuration table's count and pointer,
  // read as zero.
  std::vector<std::uint8_t> zero(kSmstSize, 0);
  memory.write(smst_, zero.data(), zero.size());
  memory.store<std::uint64_t>(smst_, kSmstSignature);
  memory.store<std::uint32_t>(smst_ + 8, kSmstRevision);
  memory.store<std::uint32_t>(smst_ + 12, static_cast<std::uint32_t>(kSmstSize));
  memory.store<std::uint64_t>(smst_ + kNumberOfCpusOffset, 1);
  // Stubs are taken once the vector is complete and its elements no longer move. For i = 5 the
  // stub of SmmAllocatePool goes to smst_ + 0x50.
  for (std::size_t i = 0; i < smstMembers_.size(); ++i)
    memory.store<std::uint64_t>(smst_ + kSmstMembers[i].offset, machine.stub(smstMembers_[i]));
  machine.sentinel().grant(smst_, kSmstSize, Sentinel::read, "the SMM System Table", true);

  // Without the protocol base2_ and the table still exist; an image just finds no Base2 instance
  // to ask.
  if (base2Installed)
    bootServices.install(Guid::parse(kSmmBase2ProtocolGuid), base2_);
}

// The SMST is the SMM core's: only code running in SMM may use it.
bool Smm::fromSmram(const char* service) {
  // A call from outside SMM is both reported and refused: the callers turn false into
  // status::unsupported.
  Platform& platform = bootServices_.machine().platform();
  if (platform.inSmm())
    return true;
  platform.violation(
      fmt::format("{} called by '{}', which does not run in SMM", service, platform.running()));
  return false;
}

// A wrong `self` is reported but does not end the call; the caller still gets its answer.
std::uint64_t Smm::inSmm(Machine& machine, const std::vector<std::uint64_t>& args) {
  if (args[0] != base2_)
    machine.platform().violation("InSmm: This is not the EFI_SMM_BASE2_PROTOCOL instance");
  if (args[1] == 0)
    return status::invalidParameter;
  // One byte is written, the size of a BOOLEAN; a wider store would overwrite what follows the
  // caller's variable.
  machine.memory().store<std::uint8_t>(args[1], machine.platform().inSmm() ? 1 : 0);
  return status::success;
}

std::uint64_t Smm::getSmstLocation(Machine& machine, const std::vector<std::uint64_t>& args) {
  if (args[0] != base2_)
    machine.platform().violation(
        "GetSmstLocation: This is not the EFI_SMM_BASE2_PROTOCOL instance");
  // Checked before the SMM test, so a null pointer gives invalidParameter even outside SMM,
  // without the report from fromSmram().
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
  // Of the memory types only the two runtime ones are accepted. A bad type or a null result
  // pointer is refused before the pool is touched.
  if ((type != kEfiRuntimeServicesData && type != kEfiRuntimeServicesCode) || args[2] == 0)
    return status::invalidParameter;
  // A request for 0 bytes takes 1 from the pool, so that it has a block to return; the fill and
  // the grant below keep the requested size.
  auto block = pool_.allocate(args[1] == 0 ? 1 : args[1]);
  if (!block)
    return status::outOfResources;
  // The platform chooses the fill byte, so a caller must not count on zeroed memory.
  const std::vector<std::uint8_t> fresh(args[1], machine.platform().freshMemoryFill());
  machine.memory().write(*block, fresh.data(), fresh.size());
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
  if (args[1] == 0) {
    // No function: the registration that *Registration names is removed.
    if (args[2] == 0)
      return status::invalidParameter;
    // In this mode *Registration is an input: it holds the key that an earlier registration stored
    // there.
    const std::uint64_t key = machine.memory().load<std::uint64_t>(args[2]);
    // Keys are not reused, so at most one entry goes; a second removal with the same key gives
    // notFound.
    const auto removed = std::erase_if(
        notifications_, [&](const Notification& n) { return n.registration == key; });
    return removed ? status::success : status::notFound;
  }
  if (args[0] == 0 || args[2] == 0)
    return status::invalidParameter;
  // Keys start at 1, so a zeroed registration variable matches no entry.
  const std::uint64_t key = nextKey_++;
  // The running module is noted because the function may fire much later, while another module
  // runs; notifyInstalled() then switches back to this one.
  notifications_.push_back(
      {readGuid(machine.memory(), args[0]), args[1], machine.platform().running(), key});
  machine.memory().store<std::uint64_t>(args[2], key);
  return status::success;
}

// The block's address is the handle; its 8 bytes get no content here.
std::uint64_t Smm::newHandle() {
  // Handles lie with the SMM core's data, in SMRAM.
  return *pool_.allocate(8);
}

std::uint64_t Smm::installProtocolInterface(Machine& machine, const std::vector<std::uint64_t>& args) {
  if (!fromSmram("SmmInstallProtocolInterface"))
    return status::unsupported;
  auto& memory = machine.memory();
  const std::uint64_t handlePointer = args[0], guidAddress = args[1], type = args[2];
  // Interface type 0 is EFI_NATIVE_INTERFACE, the one kind accepted.
  if (handlePointer == 0 || guidAddress == 0 || type != 0)
    return status::invalidParameter;
  const Guid guid = readGuid(memory, guidAddress);
  std::uint64_t handle = memory.load<std::uint64_t>(handlePointer);
  // A handle is known only through its database entries: once its last protocol is uninstalled, it
  // is refused here like a made-up one.
  if (handle != 0) {
    if (std::none_of(database_.begin(), database_.end(),
                     [&](const BootServices::Installed& i) { return i.handle == handle; }))
      return status::invalidParameter;
  } else {
    handle = newHandle();
    memory.store<std::uint64_t>(handlePointer, handle);
  }
  // The entry goes in, and a new handle goes back to the caller, before the notifications run, so
  // locate() already finds the protocol while they do.
  database_.push_back({handle, guid, args[3]});
  // What the notify functions return is dropped; a failing one does not undo the installation.
  notifyInstalled(guid, handle, args[3]);
  return status::success;
}

std::uint64_t Smm::uninstallProtocolInterface(Machine& machine,
                                              const std::vector<std::uint64_t>& args) {
  if (!fromSmram("SmmUninstallProtocolInterface"))
    return status::unsupported;
  if (args[1] == 0)
    return status::invalidParameter;
  const Guid guid = readGuid(machine.memory(), args[1]);
  // Handle, GUID and interface all have to match; the same GUID on another handle, or with another
  // interface, stays.
  const auto removed = std::erase_if(database_, [&](const BootServices::Installed& i) {
    return i.handle == args[0] && i.guid == guid && i.interface == args[2];
  });
  return removed ? status::success : status::notFound;
}

// With several instances of a GUID the one installed earliest wins. The result is a copy and
// outlives changes to database_.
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
  // One copy per GUID is made at its first installation and reused, so repeated installations take
  // no more SMRAM for it.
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
  // A function registered during this loop waits for the next installation, and one removed during
  // it is still called this time.
  for (const auto& notification : notifications) {
    if (notification.protocol != guid)
      continue;
    // The image that held the function is gone, so calling it would run whatever lies there now.
    // It is reported and skipped, and adds no result.
    if (const auto* gone = platform.unloadedAt(notification.function)) {
      platform.violation(fmt::format(
          "SMM notification {} for {} (registered by {}) fires, and its function 0x{:X} lies in {}",
          notification.registration, guid.str(), notification.instance, notification.function,
          gone->describe()));
      continue;
    }
    // Saved per call, since a notify function may itself install a protocol and come back through
    // here; each level restores its own caller's name.
    const std::string outer = platform.running();
    platform.setRunning(notification.instance);
    // The order a notify function expects: protocol GUID address, interface, handle.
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
  // Entered directly rather than through installProtocolInterface(), which would demand that the
  // platform be in SMM and that the arguments lie in machine memory.
  database_.push_back({handle, guid, 0});
  ++readyToLockInstalls_;
  auto results = notifyInstalled(guid, handle, 0);
  // The notifications were the last code to run with SMM open to the rest of the platform.
  bootServices_.machine().platform().lockSmm();
  return results;
}

} // namespace sim
