// The one way host tests reach a module's internals: its functions and globals by name, in the
// instance's own copy of the host build. A call runs as that instance's code runs: tagged as it
// in the log, and in SMM when the instance lies in SMRAM.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "sim/platform/platform.h"
#include "sim/scenario/dxe_phase.h"

namespace testing_support {

class ModuleInternals {
public:
  ModuleInternals(sim::DxePhase& dxe, const sim::DxePhase::Instance& instance)
      : dxe_(dxe), instance_(instance) {}

  std::uint64_t address(const char* name) const { return dxe_.symbol(instance_, name); }
  template <class T> T& global(const char* name) const {
    return *reinterpret_cast<T*>(address(name));
  }

  // A function with the module's C calling convention (internal functions).
  template <class R, class... A> R call(const char* name, A... args) const {
    auto function = reinterpret_cast<R (*)(A...)>(address(name));
    Running running(dxe_.platform(), instance_);
    return function(args...);
  }
  // A function with the UEFI calling convention (EFIAPI), called through the machine.
  std::uint64_t callEfi(const char* name, std::vector<std::uint64_t> args,
                        std::vector<sim::ArgKind> kinds, sim::ArgKind result) const {
    auto& instance = const_cast<sim::DxePhase::Instance&>(instance_);
    return dxe_.call(instance, address(name), args, kinds, result, instance_.inSmram);
  }

private:
  // The instance's code is what runs: the log says so, and SMM services see SMM where it lies.
  class Running {
  public:
    Running(sim::Platform& platform, const sim::DxePhase::Instance& instance)
        : platform_(platform), outerName_(platform.running()), outerSmm_(platform.inSmm()) {
      platform.setRunning(instance.name);
      platform.setSmm(outerSmm_ || instance.inSmram);
    }
    ~Running() {
      platform_.setRunning(outerName_);
      platform_.setSmm(outerSmm_);
    }

  private:
    sim::Platform& platform_;
    std::string outerName_;
    bool outerSmm_;
  };

  sim::DxePhase& dxe_;
  const sim::DxePhase::Instance& instance_;
};

} // namespace testing_support
