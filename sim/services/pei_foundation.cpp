#include "sim/services/pei_foundation.h"

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/bytes/little_endian.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

namespace {
// EFI_TABLE_HEADER is an 8-byte signature and four 32-bit fields, so it has this size with 4-byte
// and 8-byte pointers alike.
constexpr std::uint64_t kTableHeaderSize = 24;
constexpr std::uint64_t kPpiFlag = 0x10;
constexpr std::uint64_t kTerminateListFlag = 0x8000'0000;

} // namespace

PeiFoundation::PeiFoundation(Machine& machine)
    : machine_(machine), pool_("PEI memory", map::kPeiRamBase, map::kPeiRamSize / 2) {
  using F = PeiFoundation;
  const unsigned ptr = machine.pointerSize();
  // EFI_PEI_SERVICES after its header, in table order. CpuIo and PciCfg are PPI pointers, not
  // functions; nothing may call through them here.
  services_ = serviceTable<F>(*this, {
      {"InstallPpi", serve<&F::installPpi>, {status::outOfResources}}, "ReInstallPpi",
      {"LocatePpi", serve<&F::locatePpi>}, "NotifyPpi", "GetBootMode", "SetBootMode",
      "GetHobList", "CreateHob", "FfsFindNextVolume", "FfsFindNextFile", "FfsFindSectionData",
      "InstallPeiMemory", "AllocatePages",
      {"AllocatePool", serve<&F::allocatePool>, {status::outOfResources}}, "CopyMem", "SetMem",
      "ReportStatusCode", "ResetSystem",
      Member<F>::data("CpuIo"), Member<F>::data("PciCfg"), "FfsFindFileByName", "FfsGetFileInfo",
      "FfsGetVolumeInfo", "RegisterForShadow", "FindSectionData3", "FfsGetFileInfo2",
      "ResetSystem2", "FreePages",
  });

  // The table and the pointer to it live in PEI memory, like the Foundation's own data.
  const std::uint32_t headerSize = static_cast<std::uint32_t>(kTableHeaderSize + services_.size() * ptr);
  table_ = *pool_.allocate(headerSize);
  peiServicesPointer_ = *pool_.allocate(ptr);
  auto& memory = machine.memory();
  std::vector<std::uint8_t> table(headerSize, 0);
  le::write<std::uint64_t>(table, 0, 0x5652455320494550ull); // "PEI SERV"
  le::write<std::uint32_t>(table, 12, headerSize);
  memory.write(table_, table.data(), table.size());
  machine.placeServices(table_ + kTableHeaderSize, services_);
  memory.storePointer(peiServicesPointer_, table_, ptr);
  machine.sentinel().grant(table_, headerSize, Sentinel::read, "the PEI Services table");
  machine.sentinel().grant(peiServicesPointer_, ptr, Sentinel::read, "the PEI Services pointer");
}

std::optional<PeiFoundation::InstalledPpi> PeiFoundation::locate(const Guid& guid) const {
  for (const auto& ppi : ppis_)
    if (ppi.guid == guid)
      return ppi;
  return std::nullopt;
}

Status PeiFoundation::allocatePool(Machine&, Native peiServices, Native bytes, Native buffer) {
  const std::uint64_t size = bytes.value;
  const std::uint64_t bufferPointer = buffer.value;
  if (peiServices.value != peiServicesPointer_)
    machine_.platform().violation("AllocatePool: first argument is not the PeiServices pointer");
  if (size > 0xFFFF) // pool blocks are described by a 16-bit length in a HOB
    return status::outOfResources;
  // A request for 0 bytes still takes a 1-byte block, so the caller gets an address, but the fill
  // and the grant below cover 0 bytes.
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

Status PeiFoundation::installPpi(Machine&, Native peiServices, Native ppiList) {
  const unsigned ptr = machine_.pointerSize();
  if (peiServices.value != peiServicesPointer_)
    machine_.platform().violation("InstallPpi: first argument is not the PeiServices pointer");
  std::uint64_t descriptor = ppiList.value;
  if (descriptor == 0)
    return status::invalidParameter;
  auto& memory = machine_.memory();
  // Entries gather here and reach ppis_ only when the terminator turns up, so a bad descriptor
  // late in the list means that none of them is installed.
  std::vector<InstalledPpi> added;
  // A descriptor is three pointer-sized fields (flags, GUID address, PPI), so the step is 12 bytes
  // with 4-byte pointers and 24 with 8-byte ones. The limit of 64 ends the walk through a list
  // without a terminator.
  for (int guard = 0; guard < 64; ++guard, descriptor += 3 * ptr) {
    const std::uint64_t flags = memory.loadPointer(descriptor, ptr);
    const std::uint64_t guidAddress = memory.loadPointer(descriptor + ptr, ptr);
    const std::uint64_t ppi = memory.loadPointer(descriptor + 2 * ptr, ptr);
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

Status PeiFoundation::locatePpi(Machine&, Native, GuidPointer guidAddress, Native instance,
                                Native descriptor, Native ppiPointer) {
  const unsigned ptr = machine_.pointerSize();
  auto& memory = machine_.memory();
  const Guid guid = readGuid(memory, guidAddress.value);
  std::uint64_t skip = instance.value;
  for (const auto& ppi : ppis_) {
    // The countdown runs only on a GUID match, because && stops before it otherwise. With instance
    // 1, the first match takes skip from 1 to 0 and the second match is the answer.
    if (ppi.guid == guid && skip-- == 0) {
      // Both outputs are optional: a null address skips that store, and the call still succeeds.
      if (descriptor.value)
        memory.storePointer(descriptor.value, ppi.descriptor, ptr);
      if (ppiPointer.value)
        memory.storePointer(ppiPointer.value, ppi.ppi, ptr);
      return {status::success};
    }
  }
  return {status::notFound};
}

} // namespace sim
