// The DXE driver on a simulated board, on either runner, with the platform protocols that its
// start-up and services look for.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "module_files.h"
#include "sim/services/cpu_register_access.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/services/pcd.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace dxe_testing {

class DxeDriver : public ::testing::TestWithParam<sim::Runner> {
protected:
  void start(sim::Board board = {}, bool pcdInstalled = true) {
    stop();
    platform = std::make_unique<sim::Platform>(std::move(board));
    dxe = std::make_unique<sim::DxePhase>(*platform, GetParam(), testing_support::moduleFiles());
    pcd = std::make_unique<sim::Pcd>(dxe->bootServices(), pcdInstalled);
    cpu = std::make_unique<sim::CpuRegisterAccess>(dxe->bootServices());
    driver = &dxe->load();
  }
  // Started, its entry run, and the log cleared for what the test does next.
  void startAndRun(sim::Board board = {}) {
    start(std::move(board));
    ASSERT_EQ(dxe->runEntry(*driver), sim::status::success);
    platform->log().clear();
  }
  void stop() {
    if (platform)
      EXPECT_TRUE(platform->violations().empty()) << platform->violations().front();
    cpu.reset();
    pcd.reset();
    dxe.reset();
    platform.reset();
  }
  void TearDown() override { stop(); }

  bool onHost() const { return GetParam() == sim::Runner::host; }
  sim::GuestMemory& memory() { return dxe->machine().memory(); }
  std::uint64_t callerData(std::size_t size, std::uint8_t fill) {
    return dxe->bootServices().allocateCallerData(size, fill);
  }
  std::uint64_t callSlot(unsigned slot, std::initializer_list<std::uint64_t> args,
                         sim::ArgKind result = sim::ArgKind::uintn) {
    return dxe->call(*driver, dxe->slot(slot), args, result);
  }

  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::DxePhase> dxe;
  std::unique_ptr<sim::Pcd> pcd;
  std::unique_ptr<sim::CpuRegisterAccess> cpu;
  sim::DxePhase::Instance* driver = nullptr;
};

} // namespace dxe_testing
