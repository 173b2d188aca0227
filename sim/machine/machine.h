// Where module code runs: a CPU with its memory and calling convention. Two kinds exist: the
// host (modules compiled for the host, called directly) and the emulator (the real images).
// The platform model talks to both through this interface only.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "sim/machine/guest_memory.h"
#include "sim/machine/runner.h"
#include "sim/platform/sentinel.h"
#include "sim/platform/service.h"

namespace sim {

class Platform;

// Where a module comes from: the real image for the emulator, the host build for the host runner.
struct ModuleSource {
  std::filesystem::path image;       // the PE image
  std::filesystem::path hostLibrary; // the module built for the host
  std::string entry;                 // the entry point's name in the host build
  // Bytes laid into flash as they are (an FFS file holding the module), instead of the image.
  std::optional<ModuleFiles::FlashContent> flash;
};

// Where the loader puts it: into the read-only flash window, where the module runs in place (at
// `base`, or 0: its linked base), or into RAM at `base`; `inSmram` for an image the SMM core
// placed in SMRAM, whose code runs only in SMM.
struct Placement {
  enum class Region { flash, ram } region = Region::ram;
  std::uint64_t base = 0;
  bool inSmram = false;
};

// A module placed in a machine: where it lies and how to find its functions.
struct LoadedModule {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t entry = 0;
  void* library = nullptr; // host runner: the instance's own copy of the module library
  std::string name;        // the instance ("pei", "dxe", "dxe-smm")
  std::string file;        // the image or library it came from
  bool inSmram = false;    // placed in SMRAM by the SMM core: its code runs only in SMM
  std::size_t image = 0;   // the platform's record of it (Platform::image)
  struct Section {
    std::string name;
    std::uint64_t base = 0, size = 0;
  };
  std::vector<Section> sections; // where the runner can tell them
  bool contains(std::uint64_t address) const { return address - base < size; }
};

class Machine {
public:
  Machine(Platform& platform, std::string name) : platform_(platform), name_(std::move(name)) {}
  virtual ~Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Platform& platform() const { return platform_; }
  const std::string& name() const { return name_; }

  virtual GuestMemory& memory() = 0;
  // What of that memory module code may touch. Every runner records it; the emulator enforces it.
  Sentinel& sentinel() { return sentinel_; }
  virtual unsigned pointerSize() const = 0;
  virtual bool emulated() const = 0;

  // The address that module code calls to reach `service` (which must outlive the machine).
  virtual std::uint64_t stub(const Service& service) = 0;
  // A service table in memory: the stub of each service in consecutive pointer-sized slots
  // from `address`; data members keep what the slot holds.
  void placeServices(std::uint64_t address, const std::vector<Service>& services);

  // Calls module code at `function` and returns its result masked to `result`. The CPU stays in
  // the mode it is in. A call into an unloaded image, or into SMRAM from outside SMM, is a
  // violation and does not run (its result is 0).
  std::uint64_t call(std::uint64_t function, std::span<const std::uint64_t> args,
                     std::span<const ArgKind> kinds, ArgKind result);
  // The same, the way the SMM core calls code: the CPU enters SMM, if it is not there yet, and
  // the code runs on a fresh stack in SMRAM.
  std::uint64_t callInSmm(std::uint64_t function, std::span<const std::uint64_t> args,
                          std::span<const ArgKind> kinds, ArgKind result);

  // Shorthand: every argument pointer-sized.
  std::uint64_t call(std::uint64_t function, std::initializer_list<std::uint64_t> args,
                     ArgKind result = ArgKind::uintn) {
    std::vector<std::uint64_t> values(args);
    std::vector<ArgKind> kinds(values.size(), ArgKind::uintn);
    return call(function, values, kinds, result);
  }

  // A module's EFI_STATUS result in the model's 64-bit form.
  std::uint64_t callStatus(std::uint64_t function, std::initializer_list<std::uint64_t> args);

  // Loading modules. The bytes a module needs in memory, to choose its place (0: the runner
  // places it itself); then the module, placed.
  virtual std::uint64_t imageSize(const ModuleSource& source) const = 0;
  virtual const LoadedModule& load(const ModuleSource& source, const Placement& placement,
                                   std::string name) = 0;
  // A function or global of a loaded module by name: its internals, which only a host build
  // shows.
  virtual std::uint64_t symbol(const LoadedModule& module, const std::string& name) const;

  // The modules placed in this machine, and the one whose code holds `address` (the latest
  // placed there: a range that an unloaded module gave back may hold another by now).
  const std::deque<LoadedModule>& modules() const { return modules_; }
  const LoadedModule* moduleAt(std::uint64_t address) const;
  // "BoardHookDxe.efi (dxe) +0x1A0 (HookX+0x10)" (the function where names are set), or the bare
  // address outside every module.
  std::string describeCode(std::uint64_t address) const;
  // The function that holds a code address ("HookX+0x10"), where the module's link map tells.
  using FunctionNames = std::function<std::optional<std::string>(std::uint64_t)>;
  void setFunctionNames(FunctionNames names) { functionNames_ = std::move(names); }
  // The module code at work now, where the runner can tell: the emulator's instruction (or, in a
  // service, the address it returns to); on the host, the return address of the service call in
  // progress.
  virtual std::optional<std::uint64_t> codeAddress() const;
  // The ranges outside SMRAM that SMM code wrote since the last time this was asked (where SMRAM
  // bytes it leaked would be); the host runner cannot see its code's accesses and gives none.
  virtual std::vector<std::pair<std::uint64_t, std::uint64_t>> takeSmmWritesOutside() { return {}; }
  // Where a section of a loaded module lies (".text", ".data"), if the runner can tell.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> section(const LoadedModule& module,
                                                                         const std::string& name) const;

  // The dispatcher unloads a module: its memory is returned and poisoned where the runner can,
  // and everything that still points into it is a violation when used.
  void unload(const LoadedModule& module, std::string why);

protected:
  // Runs module code; `smmStack` starts it on the SMRAM stack instead of the current one.
  virtual std::uint64_t run(std::uint64_t function, std::span<const std::uint64_t> args,
                            std::span<const ArgKind> kinds, ArgKind result, bool smmStack) = 0;
  // The runner's part of an unload (pages back, poison, grants revoked).
  virtual void release(const LoadedModule& module, const std::string& why) = 0;
  const LoadedModule& addModule(LoadedModule module);

private:
  Platform& platform_;
  std::string name_;
  Sentinel sentinel_;
  FunctionNames functionNames_;
  std::deque<LoadedModule> modules_; // a deque: references handed out stay valid
};

} // namespace sim
