/*
 * Loads driver instances, runs their entry points and calls their functions, on either the
 * emulator or the host machine. The runner chosen at construction fixes the concrete machine type,
 * and the later casts rely on it. load places an instance and gives it an image handle, runEntry
 * starts it and unloads it if the entry fails, and every call into an instance passes through one
 * overload of call that tells the platform which instance is running. All instances share one
 * machine and one set of boot services.
 */
#include "sim/dxe_phase.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/emu/emu_machine.h"
#include "sim/host/host_machine.h"
#include "sim/memory_map.h"
#include "sim/platform.h"
#include "sim/status.h"

namespace sim {

DxePhase::DxePhase(Platform& platform, Runner runner, const ModuleFiles& files)
    : platform_(platform), runner_(runner), files_(files) {
  if (runner == Runner::emulator)
    machine_ = std::make_unique<EmuMachine>(platform, "dxe", emu::Arch::x64);
  else
    machine_ = std::make_unique<HostMachine>(platform, "dxe");
  // Built last because the boot services work on the machine created just above.
  bootServices_ = std::make_unique<BootServices>(*machine_);
}

DxePhase::~DxePhase() = default;

// Throws if the image is unsuitable or finds no room; the instance is recorded only at the end, so
// a failed load leaves neither a handle nor an entry in instances_.
DxePhase::Instance& DxePhase::load(bool inSmram) {
  auto instance = std::make_unique<Instance>();
  instance->inSmram = inSmram;
  instance->name = inSmram ? "dxe-smm" : "dxe";
  // Names must differ because they tell the platform who is running. With "dxe" and "dxe-smm"
  // loaded, another "dxe" becomes "dxe#2".
  for (const auto& other : instances_)
    if (other->name == instance->name)
      instance->name += fmt::format("#{}", instances_.size());

  if (runner_ == Runner::emulator) {
    auto& machine = static_cast<EmuMachine&>(*machine_);
    const pe::PeImage image = pe::PeImage::load(files_.dxeImage);
    if (image.machine() != pe::Machine::amd64)
      throw pe::PeError(files_.dxeImage.string() + ": the DXE driver must be an x64 image");
    // Rounds up to whole pages: an image one byte longer than a page takes two.
    const std::uint64_t pages = (image.sizeOfImage() + map::kPage - 1) / map::kPage;
    // The SMM core loads its drivers into SMRAM; the DXE core anywhere in boot-services memory.
    std::optional<std::uint64_t> base;
    if (inSmram) {
      static constexpr std::uint64_t kSlot = 0x4'0000;
      const std::uint64_t used = platform_.smramImagesLoaded()++;
      // Each image gets a fixed 256 KB slot, so the third one (used = 2) starts 0x80000 above the
      // base. Both the slot's end within the area and the image's size within the slot are
      // checked. The counter belongs to the platform, not to this object.
      if ((used + 1) * kSlot > map::kSmramImageSize || pages * map::kPage > kSlot)
        throw std::runtime_error("no room for another image in SMRAM");
      base = map::kSmramImageBase + used * kSlot;
    } else {
      base = bootServices_->dram().allocate(pages, ~0ull, 3 /* EfiBootServicesCode */);
    }
    if (!base)
      throw std::runtime_error("no memory to load " + files_.dxeImage.string());
    instance->module = machine.load(image, *base, EmuMachine::Placement::ram, instance->name);
  } else {
    auto& machine = static_cast<HostMachine&>(*machine_);
    instance->module =
        machine.load(files_.dxeHostLibrary, "BoardHookDxeEntryPoint", instance->name, inSmram);
  }
  instance->imageHandle = bootServices_->createHandle();
  // The instance lives on the heap behind a unique_ptr, so the returned reference stays valid when
  // later loads grow the container.
  instances_.push_back(std::move(instance));
  return *instances_.back();
}

// Passes the image handle and the system table, the two arguments of a UEFI entry point, and
// returns the status in the model's 64-bit form whatever the machine's pointer size.
std::uint64_t DxePhase::runEntry(Instance& instance) {
  // The SMM core runs the entry of an image it placed in SMRAM, inside SMM.
  const std::uint64_t args[] = {instance.imageHandle, bootServices_->systemTable()};
  const ArgKind kinds[] = {ArgKind::uintn, ArgKind::uintn};
  const std::uint64_t result =
      status::fromMachine(instance.inSmram ? callInSmm(instance, instance.module.entry, args, kinds, ArgKind::uintn)
                                           : call(instance, instance.module.entry, args, kinds, ArgKind::uintn),
                          machine_->pointerSize());
  // A dispatcher unloads a driver whose entry fails: whatever the driver left registered must
  // not point into it.
  if (status::isError(result))
    unload(instance, "after its entry returned " + status::name(result));
  return result;
}

void DxePhase::unload(Instance& instance, const std::string& why) {
  machine_->unload(instance.module, why);
  // Only pages that load took from the boot-services allocator go back to it, with the same
  // rounding as there; SMRAM slots and host libraries did not come from it.
  if (runner_ == Runner::emulator && !instance.inSmram)
    bootServices_->dram().free(instance.module.base,
                               (instance.module.size + map::kPage - 1) / map::kPage);
  instance.unloaded = true;
}

// The inSmm argument alone picks the path; instance.inSmram is not consulted, so the caller must
// choose the right one.
std::uint64_t DxePhase::call(Instance& instance, std::uint64_t function,
                             std::span<const std::uint64_t> args, std::span<const ArgKind> kinds,
                             ArgKind result, bool inSmm) {
  const std::string outer = platform_.running();
  platform_.setRunning(instance.name);
  // The destructor puts the outer name back even when the call throws. If code of one instance
  // leads to a call into another, the first is the running one again afterwards.
  struct Restore {
    Platform& platform;
    std::string outer;
    ~Restore() { platform.setRunning(outer); }
  } restore{platform_, outer};
  return inSmm ? machine_->callInSmm(function, args, kinds, result)
               : machine_->call(function, args, kinds, result);
}

std::uint64_t DxePhase::callInSmm(Instance& instance, std::uint64_t function,
                                  std::span<const std::uint64_t> args,
                                  std::span<const ArgKind> kinds, ArgKind result) {
  return call(instance, function, args, kinds, result, true);
}

// Copies the list into vectors because the main overload takes spans, and treats each argument as
// pointer-sized.
std::uint64_t DxePhase::call(Instance& instance, std::uint64_t function,
                             std::initializer_list<std::uint64_t> args, ArgKind result) {
  std::vector<std::uint64_t> values(args);
  std::vector<ArgKind> kinds(values.size(), ArgKind::uintn);
  return call(instance, function, values, kinds, result);
}

std::uint64_t DxePhase::symbol(const Instance& instance, const std::string& name) const {
  // This test must come before the cast, which is valid only if the machine really is a
  // HostMachine.
  if (runner_ != Runner::host)
    throw std::logic_error("module internals are reachable on the host runner only");
  return static_cast<const HostMachine&>(*machine_).symbol(instance.module, name);
}

// Looks the protocol up afresh on each call, so it throws until a driver has installed it.
std::uint64_t DxePhase::protocol() const {
  const auto found = bootServices_->locate(Guid::parse(kBoardHookProtocolGuid));
  if (!found)
    throw std::logic_error("BOARD_HOOK_PROTOCOL is not installed");
  return found->interface;
}

// Reads one 8-byte pointer from the protocol structure: index 3 lies at offset 24. The index is
// not checked against the structure's size, so the caller must keep it in range.
std::uint64_t DxePhase::slot(unsigned index) const {
  return machine_->memory().loadPointer(protocol() + 8 * index, 8);
}

} // namespace sim
