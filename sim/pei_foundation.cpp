/*
 * Builds a PEI Services table in simulated memory and answers the calls that a module makes
 * through it. The constructor describes each table member as a Service, turns the descriptions
 * into stubs and stores their addresses in the table. Calls to AllocatePool, InstallPpi and
 * LocatePpi come back to the private handlers with their arguments as plain 64-bit values. The
 * handlers share the pool and the list of installed PPIs, and they use the machine's sentinel to
 * state which memory the module may touch.
 */
#include "sim/pei_foundation.h"

#include <fmt/format.h>

#include "sim/memory_map.h"
#include "sim/platform.h"
#include "sim/status.h"

namespace sim {

namespace {
// Size of EFI_TABLE_HEADER: an 8-byte signature and four 4-byte fields.
constexpr std::uint64_t kTableHeaderSize = 24;
// Marks a descriptor as a PPI, as opposed to a notification.
constexpr std::uint64_t kPpiFlag = 0x10;
// Set in the last descriptor of a list, which is itself a valid entry and not an empty end marker.
constexpr std::uint64_t kTerminateListFlag = 0x8000'0000;

// The members of EFI_PEI_SERVICES after its header, in table order.
constexpr std::array<const char*, 28> kMembers = {
    "InstallPpi",        "ReInstallPpi",     "LocatePpi",          "NotifyPpi",
    "GetBootMode",       "SetBootMode",      "GetHobList",         "CreateHob",
    "FfsFindNextVolume", "FfsFindNextFile",  "FfsFindSectionData", "InstallPeiMemory",
    "AllocatePages",     "AllocatePool",     "CopyMem",            "SetMem",
    "ReportStatusCode",  "ResetSystem",      "CpuIo",              "PciCfg",
    "FfsFindFileByName", "FfsGetFileInfo",   "FfsGetVolumeInfo",   "RegisterForShadow",
    "FindSectionData3",  "FfsGetFileInfo2",  "ResetSystem2",       "FreePages",
};
} // namespace

// The pool takes the lower half of PEI memory. PeiPhase hands out the upper half as its callers'
// memory, so the two must not overlap. The handlers capture `this`, so the object has to stay at
// its address while the module can call them.
PeiFoundation::PeiFoundation(Machine& machine)
    : machine_(machine), pool_("PEI memory", map::kPeiRamBase, map::kPeiRamSize / 2) {
  using K = ArgKind;
  const unsigned ptr = machine.pointerSize();
  services_.reserve(kMembers.size());
  for (const char* member : kMembers) {
    // Default for a member without a handler here: five generic arguments and an empty function.
    Service service{member, {K::uintn, K::uintn, K::uintn, K::uintn, K::uintn}, K::uintn, true, {}};
    const std::string name = member;
    // Compared as std::string, because == on two char pointers would compare addresses.
    if (name == "AllocatePool")
      service = {member, {K::uintn, K::uintn, K::uintn}, K::uintn, true,
                 [this](Machine&, const auto& args) { return allocatePool(args); }};
    else if (name == "InstallPpi")
      service = {member, {K::uintn, K::uintn}, K::uintn, true,
                 [this](Machine&, const auto& args) { return installPpi(args); }};
    else if (name == "LocatePpi")
      service = {member, {K::uintn, K::uintn, K::uintn, K::uintn, K::uintn}, K::uintn, true,
                 [this](Machine&, const auto& args) { return locatePpi(args); }};
    services_.push_back(std::move(service));
  }

  // The table and the pointer to it live in PEI memory, like the Foundation's own data.
  table_ = *pool_.allocate(kTableHeaderSize + kMembers.size() * ptr);
  // Modules receive the address of this cell, not of the table, and the handlers check their first
  // argument against it.
  peiServicesPointer_ = *pool_.allocate(ptr);
  auto& memory = machine.memory();
  std::vector<std::uint8_t> header(kTableHeaderSize, 0);
  const std::uint64_t signature = 0x5652455320494550ull; // "PEI SERV"
  std::memcpy(header.data(), &signature, 8);
  // 24 + 28 * 4 = 136 bytes with 4-byte pointers, 248 with 8-byte ones.
  const std::uint32_t headerSize = static_cast<std::uint32_t>(kTableHeaderSize + kMembers.size() * ptr);
  // HeaderSize follows the 8-byte signature and the 4-byte revision.
  std::memcpy(header.data() + 12, &headerSize, 4);
  memory.write(table_, header.data(), header.size());
  // Runs once services_ is complete: the vector does not change after this, so the elements given
  // to stub() stay where they are.
  for (std::size_t i = 0; i < services_.size(); ++i) {
    // LocatePpi has index 2, so with 4-byte pointers its slot lies at table_ + 24 + 8.
    const std::uint64_t slot = table_ + kTableHeaderSize + i * ptr;
    // CpuIo and PciCfg are PPI pointers, not functions; nothing may call through them here.
    const bool isPointer = services_[i].name == "CpuIo" || services_[i].name == "PciCfg";
    memory.storePointer(slot, isPointer ? 0 : machine.stub(services_[i]), ptr);
  }
  memory.storePointer(peiServicesPointer_, table_, ptr);
  // Read access alone: the module may look services up but not replace them.
  machine.sentinel().grant(table_, headerSize, Sentinel::read, "the PEI Services table");
  machine.sentinel().grant(peiServicesPointer_, ptr, Sentinel::read, "the PEI Services pointer");
}

// Returns a copy of the earliest match, the same one that LocatePpi finds as instance 0.
std::optional<PeiFoundation::InstalledPpi> PeiFoundation::locate(const Guid& guid) const {
  for (const auto& ppi : ppis_)
    if (ppi.guid == guid)
      return ppi;
  return std::nullopt;
}

// Refuses with a status and leaves the caller's pointer unwritten when the size is too large or
// the pool is full.
std::uint64_t PeiFoundation::allocatePool(const std::vector<std::uint64_t>& args) {
  const std::uint64_t size = args[1];
  const std::uint64_t bufferPointer = args[2];
  if (args[0] != peiServicesPointer_)
    machine_.platform().violation("AllocatePool: first argument is not the PeiServices pointer");
  // A request for 0xFFFF bytes still passes; 0x10000 is the first size refused.
  if (size > 0xFFFF) // pool blocks are described by a 16-bit length in a HOB
    return status::outOfResources;
  // A request for 0 bytes takes one byte from the pool so that it too gets an address. The fill
  // and the grant below still use the requested size.
  auto block = pool_.allocate(size == 0 ? 1 : size);
  if (!block)
    return status::outOfResources;
  const std::vector<std::uint8_t> fresh(size, machine_.platform().freshMemoryFill());
  machine_.memory().write(*block, fresh.data(), fresh.size());
  machine_.memory().storePointer(bufferPointer, *block, machine_.pointerSize());
  machine_.sentinel().grant(*block, size, Sentinel::readWrite,
                            fmt::format("AllocatePool ({} bytes)", size));
  return status::success;
}

// Walks the caller's descriptor array and gathers the entries in `added`. They reach ppis_ once
// the terminator is found, so a bad entry further on leaves the database as it was.
std::uint64_t PeiFoundation::installPpi(const std::vector<std::uint64_t>& args) {
  const unsigned ptr = machine_.pointerSize();
  if (args[0] != peiServicesPointer_)
    machine_.platform().violation("InstallPpi: first argument is not the PeiServices pointer");
  std::uint64_t descriptor = args[1];
  if (descriptor == 0)
    return status::invalidParameter;
  auto& memory = machine_.memory();
  std::vector<InstalledPpi> added;
  // A descriptor is three pointer-sized members: flags, GUID address and PPI address. With 4-byte
  // pointers the step is 12 bytes. At most 64 are read, which ends the walk over a list that has
  // no terminator.
  for (int guard = 0; guard < 64; ++guard, descriptor += 3 * ptr) {
    const std::uint64_t flags = memory.loadPointer(descriptor, ptr);
    const std::uint64_t guidAddress = memory.loadPointer(descriptor + ptr, ptr);
    const std::uint64_t ppi = memory.loadPointer(descriptor + 2 * ptr, ptr);
    // Tested before the terminate flag, so the last entry needs the PPI flag as well: a list of
    // two has flags 0x10 and 0x80000010. A PPI address of 0 is accepted.
    if ((flags & kPpiFlag) == 0 || guidAddress == 0)
      return status::invalidParameter;
    added.push_back({descriptor, readGuid(memory, guidAddress), ppi});
    if (flags & kTerminateListFlag) {
      ppis_.insert(ppis_.end(), added.begin(), added.end());
      // From here on the descriptors are the Foundation's: the module may still read them.
      for (const auto& ppi : added)
        machine_.sentinel().restrict(ppi.descriptor, Sentinel::read, "installed by InstallPpi");
      return status::success;
    }
  }
  return status::invalidParameter; // no terminator within any reasonable list
}

// Searches in order of installation. The same GUID may be installed several times, and the
// instance number picks among those.
std::uint64_t PeiFoundation::locatePpi(const std::vector<std::uint64_t>& args) {
  const unsigned ptr = machine_.pointerSize();
  auto& memory = machine_.memory();
  const Guid guid = readGuid(memory, args[1]);
  std::uint64_t instance = args[2];
  for (const auto& ppi : ppis_) {
    // The counter goes down on GUID matches alone, because && skips the right side otherwise. For
    // instance 1 the first match sees 1 and leaves 0, and the second match sees 0 and is returned.
    if (ppi.guid == guid && instance-- == 0) {
      // Both outputs are optional: a zero address means that the caller does not want the value.
      if (args[3])
        memory.storePointer(args[3], ppi.descriptor, ptr);
      if (args[4])
        memory.storePointer(args[4], ppi.ppi, ptr);
      return status::success;
    }
  }
  return status::notFound;
}

} // namespace sim
