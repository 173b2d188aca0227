// Where module code runs: a CPU with its memory and calling convention. Two kinds exist: the
// host (modules compiled for the host, called directly) and the emulator (the real images).
// The platform model talks to both through this interface only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "sim/memory.h"
#include "sim/sentinel.h"
#include "sim/service.h"

namespace sim {

class Platform;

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

  // Calls module code at `function` and returns its result masked to `result`.
  virtual std::uint64_t call(std::uint64_t function, std::span<const std::uint64_t> args,
                             std::span<const ArgKind> kinds, ArgKind result) = 0;

  // Shorthand: every argument pointer-sized.
  std::uint64_t call(std::uint64_t function, std::initializer_list<std::uint64_t> args,
                     ArgKind result = ArgKind::uintn) {
    std::vector<std::uint64_t> values(args);
    std::vector<ArgKind> kinds(values.size(), ArgKind::uintn);
    return call(function, values, kinds, result);
  }

  // A module's EFI_STATUS result in the model's 64-bit form.
  std::uint64_t callStatus(std::uint64_t function, std::initializer_list<std::uint64_t> args);

private:
  Platform& platform_;
  std::string name_;
  Sentinel sentinel_;
};

// A module placed in a machine: where it lies and how to find its functions.
struct LoadedModule {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint64_t entry = 0;
  void* library = nullptr; // host runner: the instance's own copy of the module library
};

} // namespace sim
