#include "sim/scenario/dxe_phase.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

DxePhase::DxePhase(Platform& platform, Runner runner, const ModuleFiles& files)
    : platform_(platform), runner_(runner), files_(files) {
  machine_ = makeMachine(runner, platform, "dxe", abi::Arch::x64);
  bootServices_ = std::make_unique<BootServices>(*machine_);
}

DxePhase::~DxePhase() = default;

DxePhase::Instance& DxePhase::load(bool inSmram) {
  auto instance = std::make_unique<Instance>();
  instance->inSmram = inSmram;
  instance->name = inSmram ? "dxe-smm" : "dxe";
  for (const auto& other : instances_)
    if (other->name == instance->name)
      instance->name += fmt::format("#{}", instances_.size());

  const ModuleSource source{files_.dxeImage, files_.dxeHostLibrary, files_.dxeHostEntry, {}};
  // The SMM core loads its drivers into SMRAM; the DXE core anywhere in boot-services memory.
  // A host build places itself.
  Placement placement{Placement::Region::ram, 0, inSmram};
  if (const std::uint64_t size = machine_->imageSize(source)) {
    const std::uint64_t pages = (size + map::kPage - 1) / map::kPage;
    std::optional<std::uint64_t> base;
    if (inSmram) {
      static constexpr std::uint64_t kSlot = 0x4'0000;
      const std::uint64_t used = smramImagesLoaded_++;
      if ((used + 1) * kSlot > map::kSmramImageSize || pages * map::kPage > kSlot)
        throw std::runtime_error("no room for another image in SMRAM");
      base = map::kSmramImageBase + used * kSlot;
    } else {
      base = bootServices_->dram().allocate(pages, ~0ull, 3 /* EfiBootServicesCode */);
    }
    if (!base)
      throw std::runtime_error("no memory to load " + files_.dxeImage.string());
    placement.base = *base;
  }
  instance->module = machine_->load(source, placement, instance->name);
  instance->imageHandle = bootServices_->createHandle();
  instances_.push_back(std::move(instance));
  return *instances_.back();
}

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
  // Pages the DXE core gave it go back (a host build holds none).
  if (bootServices_->dram().contains(instance.module.base))
    bootServices_->dram().free(instance.module.base,
                               (instance.module.size + map::kPage - 1) / map::kPage);
  instance.unloaded = true;
}

std::uint64_t DxePhase::call(Instance& instance, std::uint64_t function,
                             std::span<const std::uint64_t> args, std::span<const ArgKind> kinds,
                             ArgKind result, bool inSmm) {
  const std::string outer = platform_.running();
  platform_.setRunning(instance.name);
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

std::uint64_t DxePhase::call(Instance& instance, std::uint64_t function,
                             std::initializer_list<std::uint64_t> args, ArgKind result) {
  std::vector<std::uint64_t> values(args);
  std::vector<ArgKind> kinds(values.size(), ArgKind::uintn);
  return call(instance, function, values, kinds, result);
}

std::uint64_t DxePhase::symbol(const Instance& instance, const std::string& name) const {
  return machine_->symbol(instance.module, name);
}

std::uint64_t DxePhase::protocol() const {
  const auto found = bootServices_->locate(Guid::parse(kBoardHookProtocolGuid));
  if (!found)
    throw std::logic_error("BOARD_HOOK_PROTOCOL is not installed");
  // An interface left in an unloaded image holds nothing a consumer could call (on the emulator
  // its bytes are the INT3 poison): the use is reported, and goes no further.
  if (BootServices::stale(platform_, *found, "used by a consumer"))
    throw std::runtime_error("BOARD_HOOK_PROTOCOL lies in an unloaded image");
  return found->interface;
}

std::uint64_t DxePhase::slot(unsigned index) const {
  return machine_->memory().loadPointer(protocol() + 8 * index, 8);
}

} // namespace sim
