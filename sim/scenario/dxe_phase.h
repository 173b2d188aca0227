// The DXE phase of a simulated boot: Boot Services on one x64 machine (emulated, or the host),
// and instances of the DXE driver loaded into it: the ordinary instance in boot-services memory
// and, where the platform runs it there, an instance inside SMRAM. Platform protocols (PCD, SMM,
// CPU register access) are installed by their models through bootServices().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/platform/guids.h"
#include "sim/services/boot_services.h"
#include "sim/machine/machine.h"
#include "sim/machine/runner.h"

namespace sim {

class DxePhase {
public:
  DxePhase(Platform& platform, Runner runner, const ModuleFiles& files);
  ~DxePhase();

  Platform& platform() { return platform_; }
  Machine& machine() { return *machine_; }
  BootServices& bootServices() { return *bootServices_; }
  Runner runner() const { return runner_; }

  struct Instance {
    std::string name; // "dxe", or "dxe-smm" for the instance in SMRAM
    bool inSmram = false;
    LoadedModule module;
    std::uint64_t imageHandle = 0;
    bool unloaded = false; // its entry failed and the dispatcher unloaded it
  };
  // Loads a new instance of the driver (its globals zero).
  Instance& load(bool inSmram = false);
  std::vector<std::unique_ptr<Instance>>& instances() { return instances_; }

  // BoardHookDxeEntryPoint(ImageHandle, SystemTable); the status in the model's 64-bit form.
  // The entry of an instance in SMRAM runs in SMM. An entry that fails gets its instance
  // unloaded, as the dispatcher does.
  std::uint64_t runEntry(Instance& instance);
  void unload(Instance& instance, const std::string& why);

  // Calls code of `instance` (its name tags the log) from where the CPU is now, or, with
  // `inSmm`, the way the SMM core or an SMI handler calls it.
  std::uint64_t call(Instance& instance, std::uint64_t function, std::span<const std::uint64_t> args,
                     std::span<const ArgKind> kinds, ArgKind result, bool inSmm = false);
  std::uint64_t callInSmm(Instance& instance, std::uint64_t function,
                          std::span<const std::uint64_t> args, std::span<const ArgKind> kinds,
                          ArgKind result);
  std::uint64_t call(Instance& instance, std::uint64_t function,
                     std::initializer_list<std::uint64_t> args, ArgKind result = ArgKind::uintn);

  // Host runner only: the address of a symbol of an instance (module internals, for unit tests).
  std::uint64_t symbol(const Instance& instance, const std::string& name) const;

  // The installed BOARD_HOOK_PROTOCOL and one of its ten slots. An interface that lies in an
  // unloaded image is a violation, and throws.
  std::uint64_t protocol() const;
  std::uint64_t slot(unsigned index) const;

private:
  Platform& platform_;
  Runner runner_;
  ModuleFiles files_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<BootServices> bootServices_;
  std::vector<std::unique_ptr<Instance>> instances_;
  unsigned smramImagesLoaded_ = 0; // images placed in SMRAM so far, each in a slot of its own
};

} // namespace sim
