// The host machine: modules compiled for the host, loaded as shared libraries and called
// directly. Each load is a fresh copy of the library, so every instance starts with its globals
// zero, as a loaded image does. Guest physical memory is host memory at the same addresses.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "sim/machine/host/flash_guard.h"
#include "sim/machine/machine.h"

namespace sim {

class HostMachine : public Machine {
public:
  HostMachine(Platform& platform, std::string name);
  ~HostMachine() override;

  GuestMemory& memory() override;
  unsigned pointerSize() const override { return 8; }
  bool emulated() const override { return false; }
  std::uint64_t stub(const Service& service) override;

  // The host build places itself: a fresh copy of the library for each instance, so that its
  // globals start at zero.
  std::uint64_t imageSize(const ModuleSource&) const override { return 0; }
  const LoadedModule& load(const ModuleSource& source, const Placement& placement,
                           std::string name) override;
  std::uint64_t symbol(const LoadedModule& module, const std::string& name) const override;

protected:
  // Host code runs on the host's stack: the SMM stack is the emulator's to model.
  std::uint64_t run(std::uint64_t function, std::span<const std::uint64_t> args,
                    std::span<const ArgKind> kinds, ArgKind result, bool smmStack) override;
  // The library stays mapped (host code cannot be poisoned safely); the platform's record of the
  // unload is what stops every later call into it.
  void release(const LoadedModule&, const std::string&) override {}

private:
  void reportFlashWrites(const std::vector<FlashGuard::Write>& writes);

  std::vector<void*> libraries_;
  FlashGuard flash_; // the writable segments of modules placed in flash
  unsigned depth_ = 0; // calls into module code under way
  std::uint64_t junkState_ = 0x2545'F491'4F6C'DD1D; // above narrow arguments; runs repeat exactly
  std::map<const Service*, int> stubs_;
};

} // namespace sim
