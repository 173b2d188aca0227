// The DXE driver on a simulated board, on either runner: the platform, the DXE phase with its
// Boot Services, and the platform protocols the driver looks for, each present or not. One
// fixture for every module test of the DXE driver; the platform's violations fail the test on
// their own (support/violations.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/services/cpu_register_access.h"
#include "sim/services/lock_box.h"
#include "sim/services/pcd.h"
#include "sim/services/smm.h"
#include "support/module_files.h"
#include "support/module_internals.h"

namespace testing_support {

struct DxeOptions {
  sim::Board board;
  bool pcd = true;           // the PCD protocol is installed
  bool smmBase2 = true;      // EFI_SMM_BASE2_PROTOCOL is installed
  bool communication = true; // EFI_SMM_COMMUNICATION_PROTOCOL (the lock box) is installed
  bool cpuRegisters = true;  // the CPU register access protocol's model exists (installed per board)
  bool smmAccess2 = true;    // EFI_SMM_ACCESS2_PROTOCOL (the SMRAM map) is installed
  bool lockBoxOpenAfterLock = false; // the lock box keeps taking changes after SMM ready-to-lock
};

class DxePlatform {
public:
  DxePlatform(sim::Runner runner, DxeOptions options)
      : platform(options.board), dxe(platform, runner, moduleFiles()),
        pcd(dxe.bootServices(), options.pcd),
        smm(dxe.bootServices(), options.smmBase2, options.smmAccess2),
        lockBox(dxe.bootServices(), smm.pool(), options.communication, options.lockBoxOpenAfterLock) {
    if (options.cpuRegisters)
      cpu = std::make_unique<sim::CpuRegisterAccess>(dxe.bootServices());
  }

  sim::Runner runner() const { return dxe.runner(); }
  sim::GuestMemory& memory() { return dxe.machine().memory(); }
  sim::BootServices& bs() { return dxe.bootServices(); }

  // A new instance of the driver with its entry run; its status is expected to be EFI_SUCCESS.
  sim::DxePhase::Instance& start(bool inSmram = false) {
    auto& instance = dxe.load(inSmram);
    EXPECT_EQ(dxe.runEntry(instance), sim::status::success);
    return instance;
  }
  ModuleInternals internals(const sim::DxePhase::Instance& instance) {
    return ModuleInternals(dxe, instance);
  }
  void dxeReadyToLock() { bs().install(sim::Guid::parse(sim::kDxeSmmReadyToLockProtocolGuid), 0); }
  // Memory that a simulated caller passes to a service, filled with `fill`.
  std::uint64_t callerData(std::size_t size, std::uint8_t fill) {
    return bs().allocateCallerData(size, fill);
  }

  sim::Platform platform;
  sim::DxePhase dxe;
  sim::Pcd pcd;
  sim::Smm smm;
  sim::LockBox lockBox;
  std::unique_ptr<sim::CpuRegisterAccess> cpu;
};

// A test of the DXE driver on both runners (INSTANTIATE_ON_BOTH_RUNNERS) or on the host alone.
class DxePlatformTest : public ::testing::TestWithParam<sim::Runner> {
protected:
  DxePlatform& make(DxeOptions options = {}) {
    platform_.reset(); // the previous case's platform goes first: one machine at a time
    platform_ = std::make_unique<DxePlatform>(GetParam(), std::move(options));
    return *platform_;
  }
  bool onHost() const { return GetParam() == sim::Runner::host; }
  std::unique_ptr<DxePlatform> platform_;
};

} // namespace testing_support
