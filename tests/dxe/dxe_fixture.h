// The DXE driver on a simulated board, on either runner, with the platform protocols that its
// start-up and services look for (PCD and the CPU register access protocol; no SMM).
#pragma once

#include <gtest/gtest.h>

#include "sim/platform/status.h"
#include "support/dxe_platform.h"
#include "support/expected_accesses.h"

namespace dxe_testing {

class DxeDriver : public testing_support::DxePlatformTest {
protected:
  // A new platform and the driver loaded on it, its entry not yet run.
  void start(sim::Board board = {}, bool pcdInstalled = true) {
    auto& p = make({.board = std::move(board),
                    .pcd = pcdInstalled,
                    .smmBase2 = false,
                    .communication = false,
                    .cpuRegisters = true});
    platform = &p.platform;
    dxe = &p.dxe;
    pcd = &p.pcd;
    cpu = p.cpu.get();
    driver = &dxe->load();
  }
  // Started, its entry run, and the log cleared for what the test does next.
  void startAndRun(sim::Board board = {}) {
    start(std::move(board));
    ASSERT_EQ(dxe->runEntry(*driver), sim::status::success);
    platform->log().clear();
  }

  sim::GuestMemory& memory() { return platform_->memory(); }
  testing_support::ModuleInternals internals() { return platform_->internals(*driver); }
  std::uint64_t callerData(std::size_t size, std::uint8_t fill) {
    return platform_->callerData(size, fill);
  }
  std::uint64_t callSlot(unsigned slot, std::initializer_list<std::uint64_t> args,
                         sim::ArgKind result = sim::ArgKind::uintn) {
    return dxe->call(*driver, dxe->slot(slot), args, result);
  }

  // The parts of the current platform.
  sim::Platform* platform = nullptr;
  sim::DxePhase* dxe = nullptr;
  sim::Pcd* pcd = nullptr;
  sim::CpuRegisterAccess* cpu = nullptr;
  sim::DxePhase::Instance* driver = nullptr;
};

} // namespace dxe_testing
