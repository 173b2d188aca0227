// Where module code runs: a CPU with its memory and calling convention. Two kinds exist: the
// host (modules compiled for the host, called directly) and the emulator (the real images).
// The platform model talks to both through this interface only.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "sim/memory.h"
#include "sim/sentinel.h"
#include "sim/service.h"

namespace sim {

class Platform;

// A module placed in a machine: where it lies and how to find its functions.
struct LoadedModule {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t entry = 0;
  void* library = nullptr; // host runner: the instance's own copy of the module library
  std::string name;        // the instance ("pei", "dxe", "dxe-smm")
  std::string file;        // the image or library it came from
  bool inSmram = false;    // placed in SMRAM by the SMM core: its code runs only in SMM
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

  // The modules placed in this machine, and the one whose code holds `address`.
  const std::deque<LoadedModule>& modules() const { return modules_; }
  const LoadedModule* moduleAt(std::uint64_t address) const;
  // "BoardHookDxe.efi (dxe) +0x1A0", or the bare address outside every module.
  std::string describeCode(std::uint64_t address) const;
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
  std::deque<LoadedModule> modules_; // a deque: references handed out stay valid
};

} // namespace sim
