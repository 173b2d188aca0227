// The host machine: modules compiled for the host, loaded as shared libraries and called
// directly. Each load is a fresh copy of the library, so every instance starts with its globals
// zero, as a loaded image does. Guest physical memory is host memory at the same addresses.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "sim/machine.h"

namespace sim {

class HostMachine : public Machine {
public:
  HostMachine(Platform& platform, std::string name);
  ~HostMachine() override;

  GuestMemory& memory() override;
  unsigned pointerSize() const override { return 8; }
  bool emulated() const override { return false; }
  std::uint64_t stub(const Service& service) override;
  using Machine::call;
  std::uint64_t call(std::uint64_t function, std::span<const std::uint64_t> args,
                     std::span<const ArgKind> kinds, ArgKind result) override;

  // Loads a fresh instance of a host-built module library; `entry` names its entry point.
  LoadedModule load(const std::filesystem::path& library, const std::string& entry);
  // The address of a symbol of a loaded module (its internals, for unit tests).
  std::uint64_t symbol(const LoadedModule& module, const std::string& name) const;

private:
  std::vector<void*> libraries_;
  std::map<const Service*, int> stubs_;
};

} // namespace sim
