// What a driver whose entry failed leaves behind, on both runners. The dispatcher unloads its
// image and hands its pages out again: a call there is a call into whatever lies there now, and
// a call into an image nothing replaced is refused. An event, a protocol or an SMM notification
// that the unloaded image left is reported when it is used, naming the image and the
// registration, even once another image lies in its range. The faulty drivers are fixtures
// (support/fixtures), the same code on both runners.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "sim/machine/emu/x86_emulator.h"
#include "sim/platform/guids.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/services/smm.h"
#include "support/module_files.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;

class UnloadedImage : public ::testing::TestWithParam<sim::Runner> {
protected:
  // A DXE phase (with SMM) whose driver is the fixture `name`.
  void start(const std::string& name) {
    platform = std::make_unique<sim::Platform>();
    dxe = std::make_unique<sim::DxePhase>(*platform, GetParam(), testing_support::fixtureFiles(name));
    smm = std::make_unique<sim::Smm>(dxe->bootServices());
  }
  bool emulated() const { return GetParam() == sim::Runner::emulator; }
  const std::vector<std::string>& violations() const { return platform->violations(); }
  // Every part is in the `index`-th violation.
  void expectViolation(std::size_t index, std::initializer_list<std::string> parts) {
    ASSERT_LT(index, violations().size());
    for (const auto& part : parts)
      EXPECT_NE(violations()[index].find(part), std::string::npos)
          << "'" << part << "' in: " << violations()[index];
  }

  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::DxePhase> dxe;
  std::unique_ptr<sim::Smm> smm;
};

constexpr const char* kUnloadedAfterEntry = "unloaded after its entry returned EFI_OUT_OF_RESOURCES";

// The first instance fails its page allocation and leaves its ready-to-boot event behind; the
// second, loaded into the pages the first gave back (the emulator's DXE core hands them out
// again), runs its entry for real. When the group is signalled the second's event runs and the
// first's is reported: its function lies where the second instance's code is now.
TEST_P(UnloadedImage, ItsPagesServeTheNextImageWhileWhatItLeftIsStillReported) {
  testing_support::ExpectViolations violationsAreTheSubject;
  start("KeepsItsEvent");
  platform->inject({"AllocatePages", status::outOfResources, 1});
  auto& first = dxe->load();
  EXPECT_EQ(dxe->runEntry(first), status::outOfResources);
  EXPECT_TRUE(first.unloaded);
  EXPECT_TRUE(violations().empty()) << "nothing is wrong until something is used";

  auto& second = dxe->load();
  if (emulated())
    EXPECT_EQ(second.module.base, first.module.base) << "the freed pages are handed out again";
  EXPECT_EQ(dxe->runEntry(second), status::success);
  EXPECT_FALSE(second.unloaded);
  EXPECT_EQ(platform->callCount("AllocatePages"), 2u) << "the second entry ran";
  EXPECT_TRUE(violations().empty()) << violations().front();

  dxe->bootServices().signalGroup(sim::Guid::parse(sim::kReadyToBootGroupGuid));
  ASSERT_EQ(violations().size(), 1u);
  expectViolation(0, {"event 0x", "(created by dxe, group 7CE88FB3", "its notify function 0x",
                      "(dxe) at [0x", kUnloadedAfterEntry});
  if (emulated())
    expectViolation(0, {"its range now holds KeepsItsEvent.efi (dxe#1)"});
  const auto& events = dxe->bootServices().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].notified, 0u) << "the first instance's notify function is not called";
  EXPECT_EQ(events[1].notified, 1u) << "the second instance's is";
}

// A call into an unloaded image that nothing replaced is refused before any of it runs (on the
// host its library is still mapped, so only the platform's record of the unload stops it).
TEST_P(UnloadedImage, ACallIntoItIsRefused) {
  testing_support::ExpectViolations violationsAreTheSubject;
  start("KeepsItsEvent");
  platform->inject({"AllocatePages", status::outOfResources, 1});
  auto& driver = dxe->load();
  EXPECT_EQ(dxe->runEntry(driver), status::outOfResources);
  const std::uint64_t table = dxe->bootServices().systemTable();
  EXPECT_EQ(dxe->call(driver, driver.module.entry, {driver.imageHandle, table}), 0u);
  ASSERT_EQ(violations().size(), 1u);
  expectViolation(0, {"call of 0x", "which lies in", "(dxe) at [0x", kUnloadedAfterEntry});
  EXPECT_EQ(platform->callCount("CreateEventEx"), 1u) << "the refused entry made no call";
}

// The first instance installs BOARD_HOOK_PROTOCOL with its interface in its image, then fails.
// A consumer that wants the protocol is stopped with the platform's violation (on the emulator
// the interface's bytes are the INT3 poison by now); so is the next instance of the driver, whose
// LocateProtocol hands out the interface left behind.
TEST_P(UnloadedImage, AProtocolItLeftIsReportedWhenUsed) {
  testing_support::ExpectViolations violationsAreTheSubject;
  start("LeavesItsProtocol");
  auto& first = dxe->load();
  EXPECT_EQ(dxe->runEntry(first), status::outOfResources);
  ASSERT_TRUE(dxe->bootServices().locate(sim::Guid::parse(sim::kBoardHookProtocolGuid)));
  EXPECT_TRUE(violations().empty());

  EXPECT_THROW(dxe->slot(0), std::runtime_error);
  ASSERT_EQ(violations().size(), 1u);
  expectViolation(0, {"protocol BOARD_HOOK_PROTOCOL (installed by dxe on handle 0x",
                      "is used by a consumer", "its interface 0x", "(dxe) at [0x", kUnloadedAfterEntry});

  auto& second = dxe->load();
  if (emulated())
    EXPECT_THROW(dxe->runEntry(second), sim::emu::EmuError) << "the violation stops the run";
  else
    dxe->runEntry(second);
  ASSERT_EQ(violations().size(), 2u);
  expectViolation(1, {"protocol BOARD_HOOK_PROTOCOL (installed by dxe on handle 0x",
                      "is handed to dxe#1 by LocateProtocol", "(dxe) at [0x", kUnloadedAfterEntry});
  if (emulated())
    expectViolation(1, {"its range now holds LeavesItsProtocol.efi (dxe#1)"});
}

// An image in SMRAM registers an SMM notification on SMM ready-to-lock, then fails. When SMM
// ready-to-lock is installed the notification is reported, not called.
TEST_P(UnloadedImage, AnSmmNotificationItLeftIsReportedWhenItFires) {
  testing_support::ExpectViolations violationsAreTheSubject;
  start("LeavesItsSmmNotification");
  auto& driver = dxe->load(true);
  EXPECT_EQ(dxe->runEntry(driver), status::outOfResources);
  EXPECT_TRUE(driver.unloaded);
  ASSERT_EQ(smm->notifications().size(), 1u);
  EXPECT_TRUE(violations().empty());

  EXPECT_TRUE(smm->installSmmReadyToLock().empty()) << "the notification's function is not called";
  ASSERT_EQ(violations().size(), 1u);
  expectViolation(0, {"SMM notification 1 for 47B7FA8C-F4BD-4AF6-8200-333086F0D2C8",
                      "(registered by dxe-smm)", "its function 0x", "(dxe-smm) at [0x",
                      kUnloadedAfterEntry});
}

INSTANTIATE_ON_BOTH_RUNNERS(UnloadedImage);

} // namespace
