// BoardHookDxe's start-up and its fixed services, one scenario for both runners: the
// host-compiled driver and the real image under the emulator.
#include <algorithm>
#include <vector>

#include "dxe_fixture.h"
#include "sim/platform/guid.h"

namespace {

using sim::Access;
namespace status = sim::status;

class DxeStartup : public dxe_testing::DxeDriver {};

// Gives the log's size when the call is absent, so a result must be checked before it is used as
// an index.
std::size_t indexOf(const std::vector<Access>& log, const std::string& call) {
  auto it = std::find_if(log.begin(), log.end(), [&](const Access& a) { return a.name == call; });
  return static_cast<std::size_t>(it - log.begin());
}

struct ChipsetCase {
  std::uint8_t control; // register 0x44 at power-on
  testing_support::ExpectedAccesses accesses;
  std::uint16_t base; // register 0x40 afterwards
  std::uint8_t controlAfter;
};

TEST_P(DxeStartup, ChipsetStepTouchesRegisters40And44OnlyWhenBit7IsClear) {
  const ChipsetCase cases[] = {
      {0x80, testing_support::ExpectedAccesses().mmioRead(0x800F'8044, 1, 0x80), 0x0001, 0x80},
      {0xFF, testing_support::ExpectedAccesses().mmioRead(0x800F'8044, 1, 0xFF), 0x0001, 0xFF},
      {0x05,
       testing_support::ExpectedAccesses()
           .mmioRead(0x800F'8044, 1, 0x05)
           .mmioWrite(0x800F'8040, 2, 0x0400)
           .mmioRead(0x800F'8044, 1, 0x05)
           .mmioWrite(0x800F'8044, 1, 0x85),
       0x0400,
       0x85},
      {0x7F,
       testing_support::ExpectedAccesses()
           .mmioRead(0x800F'8044, 1, 0x7F)
           .mmioWrite(0x800F'8040, 2, 0x0400)
           .mmioRead(0x800F'8044, 1, 0x7F)
           .mmioWrite(0x800F'8044, 1, 0xFF),
       0x0400,
       0xFF},
  };
  for (const auto& c : cases) {
    sim::Board board;
    board.chipset.controlRegister = c.control;
    start(board);
    EXPECT_EQ(dxe->runEntry(*driver), status::success);
    EXPECT_TRUE(c.accesses.metBy(platform->log().hardware())) << "0x44 = " << int(c.control);
    EXPECT_EQ(platform->bus().configRead(sim::ChipsetBoard{}.function, 0x40, 2), c.base);
    EXPECT_EQ(platform->bus().configRead(sim::ChipsetBoard{}.function, 0x44, 1), c.controlAfter);
  }
}

TEST_P(DxeStartup, EntrySetsUpChipsetThenRecorderThenProtocolThenEvent) {
  start();
  ASSERT_EQ(dxe->runEntry(*driver), status::success);
  const auto& log = platform->log().entries();
  ASSERT_FALSE(log.empty());

  // The chipset accesses come first, before any service call.
  const auto firstCall =
      std::find_if(log.begin(), log.end(), [](const Access& a) { return !a.isHardware(); });
  // If the log began with a service call, the chipset step would have come too late or not at all.
  ASSERT_NE(firstCall, log.begin());
  EXPECT_TRUE(std::all_of(firstCall, log.end(), [](const Access& a) { return !a.isHardware(); }))
      << "no hardware access after the chipset step";

  // The recorder looks for the PCD protocol before the protocol goes in; the event comes last.
  const std::size_t pcdLookup = indexOf(log, "LocateProtocol");
  const std::size_t install = indexOf(log, "InstallProtocolInterface");
  // A missing installation would give the log's size here, and the log is indexed with this value
  // further down.
  ASSERT_LT(install, log.size());
  // The lookup is not just early: it is the very first service call.
  EXPECT_EQ(pcdLookup, static_cast<std::size_t>(firstCall - log.begin()));
  EXPECT_LT(pcdLookup, install);
  ASSERT_EQ(log.back().name, "CreateEventEx");
  EXPECT_EQ(platform->callCount("InstallProtocolInterface"), 1u);
  EXPECT_EQ(platform->callCount("UninstallProtocolInterface"), 0u);

  // The arguments are the handle pointer, the GUID, the interface type and the interface, in that
  // order.
  const Access& installCall = log[install];
  EXPECT_EQ(installCall.args[2], 0u) << "EFI_NATIVE_INTERFACE";
  EXPECT_EQ(sim::readGuid(memory(), installCall.args[1]),
            sim::Guid::parse(sim::kBoardHookProtocolGuid));
  EXPECT_EQ(installCall.args[3], dxe->protocol());
  EXPECT_NE(dxe->bootServices().locate(sim::Guid::parse(sim::kBoardHookProtocolGuid))->handle,
            driver->imageHandle)
      << "the protocol goes on a new handle";

  // The arguments are the type, the priority level, the notification function, its context and the
  // event group.
  const Access& event = log.back();
  EXPECT_EQ(event.args[0], 0x200u) << "EVT_NOTIFY_SIGNAL";
  EXPECT_EQ(event.args[1], 8u) << "TPL_CALLBACK";
  EXPECT_NE(event.args[2], 0u);
  EXPECT_EQ(event.args[3], 0u) << "no context";
  EXPECT_EQ(sim::readGuid(memory(), event.args[4]), sim::Guid::parse(sim::kReadyToBootGroupGuid));
  // Only the host build lets the test ask for the function's address by name; on the image a
  // non-zero pointer has to do.
  if (onHost())
    EXPECT_EQ(event.args[2], internals().address("OnReadyToBoot"));
}

struct EntryStatusCase {
  std::vector<sim::Fault> faults;
  std::uint64_t expected;
  bool installedAfter;
  unsigned uninstallCalls;
};

// The entry point returns what CreateEventEx returned. A failed installation alone therefore still
// ends in success, with no protocol present, and when both calls fail it is the event's status
// that comes back. The protocol is removed only if it went in and the event then failed.
TEST_P(DxeStartup, EntryResultIsTheEventStatusAndAFailedEventTakesTheProtocolBack) {
  const EntryStatusCase cases[] = {
      {{}, status::success, true, 0},
      {{{"CreateEventEx", status::outOfResources, 0}}, status::outOfResources, false, 1},
      {{{"CreateEventEx", status::invalidParameter, 0}}, status::invalidParameter, false, 1},
      // Nothing was installed, so there is nothing to take back.
      {{{"InstallProtocolInterface", status::outOfResources, 0}}, status::success, false, 0},
      {{{"InstallProtocolInterface", status::outOfResources, 0},
        {"CreateEventEx", status::outOfResources, 0}},
       status::outOfResources,
       false,
       0},
      // The recorder cannot get its record: the driver carries on.
      {{{"AllocatePages", status::outOfResources, 0}}, status::success, true, 0},
  };
  for (const auto& c : cases) {
    start();
    // Faults go in after start and before the entry point, so that they meet the driver's own
    // calls.
    for (const auto& fault : c.faults)
      platform->inject(fault);
    EXPECT_EQ(dxe->runEntry(*driver), c.expected) << status::name(c.expected);
    const auto guid = sim::Guid::parse(sim::kBoardHookProtocolGuid);
    EXPECT_EQ(dxe->bootServices().locate(guid).has_value(), c.installedAfter);
    // The event is tried exactly once in every case, even after a failed installation.
    EXPECT_EQ(platform->callCount("CreateEventEx"), 1u);
    // Must hold before the block below looks up the uninstall entry in the log.
    ASSERT_EQ(platform->callCount("UninstallProtocolInterface"), c.uninstallCalls);
    if (c.uninstallCalls) {
      const auto& log = platform->log().entries();
      const Access& install = log[indexOf(log, "InstallProtocolInterface")];
      const std::size_t at = indexOf(log, "UninstallProtocolInterface");
      EXPECT_GT(at, indexOf(log, "CreateEventEx")) << "taken back once the event failed";
      const Access& uninstall = log[at];
      EXPECT_EQ(uninstall.value, status::success) << "the handle that the installation created";
      // The image is unloaded and poisoned by now: its GUID is compared by address.
      EXPECT_EQ(uninstall.args[1], install.args[1]);
      // The interface is the third argument here but the fourth of the installation, which also
      // takes an interface type.
      EXPECT_EQ(uninstall.args[2], install.args[3]);
    }
  }
}

TEST_P(DxeStartup, ProtocolTableHasTenSlotsWithSlot7EmptyAndSharedServices) {
  startAndRun();
  std::vector<std::uint64_t> slots;
  for (unsigned i = 0; i < 10; ++i)
    slots.push_back(dxe->slot(i));
  // Slot 7 holds a null pointer, so a caller cannot call through it. Slots 0 and 2 are one
  // function, and so are 1 and 6.
  EXPECT_EQ(slots[7], 0u);
  EXPECT_EQ(slots[0], slots[2]);
  EXPECT_EQ(slots[1], slots[6]);
  // Slots 0 and 1 both return zero and may legitimately share code; the others must differ.
  for (unsigned a : {0u, 1u, 3u, 4u, 5u, 8u, 9u})
    for (unsigned b : {3u, 4u, 5u, 8u, 9u})
      if (a != b)
        EXPECT_NE(slots[a], slots[b]) << "slots " << a << " and " << b;
  if (!onHost()) {
    const auto& module = driver->module;
    const std::uint64_t table = dxe->protocol();
    // Ten slots of 8 bytes make 80, and the whole table must lie inside the loaded image.
    EXPECT_TRUE(table >= module.base && table + 80 <= module.base + module.size)
        << "the table is a constant of the image";
  }
}

// The arguments are junk on purpose, since these services must ignore them. The kind says how wide
// the result is: a one-byte result leaves the upper bits of the return register undefined, so only
// its low byte may be compared.
TEST_P(DxeStartup, FixedServicesAnswerWithoutTouchingAnything) {
  startAndRun();
  struct FixedCase {
    unsigned slot;
    sim::ArgKind kind;
    std::uint64_t expected;
  };
  const FixedCase cases[] = {{0, sim::ArgKind::u8, 0},
                             {2, sim::ArgKind::u8, 0},
                             {5, sim::ArgKind::u8, 1},
                             {1, sim::ArgKind::uintn, status::success},
                             {6, sim::ArgKind::uintn, status::success}};
  for (const auto& c : cases)
    EXPECT_EQ(callSlot(c.slot, {0xDEAD'BEEF'0000'0001, 0x1234, 0x5678}, c.kind), c.expected)
        << "slot " << c.slot;
  EXPECT_TRUE(platform->log().entries().empty());
}

TEST_P(DxeStartup, ClearPairZeroesTenBytesAtAnyAlignment) {
  startAndRun();
  const std::uint64_t buffer = callerData(24, 0xFF);
  // Three bytes into the buffer, the ten zeroed bytes are 3 to 12. Bytes 0 to 2 and 13 to 23 must
  // keep 0xFF, which shows a write that starts early or runs on.
  const std::uint64_t pair = buffer + 3;
  EXPECT_EQ(callSlot(3, {pair}), status::success);
  std::vector<std::uint8_t> expected(24, 0xFF);
  std::fill(expected.begin() + 3, expected.begin() + 13, 0);
  EXPECT_EQ(memory().bytes(buffer, 24), expected);
  EXPECT_TRUE(platform->log().entries().empty());
}

TEST_P(DxeStartup, ReadyToBootNotificationRunsOnceAndDoesNothing) {
  startAndRun();
  const auto group = sim::Guid::parse(sim::kReadyToBootGroupGuid);
  dxe->bootServices().signalGroup(group);
  const auto& events = dxe->bootServices().events();
  // The event is found by its group, since the test holds no handle to it; a count of one shows
  // that the signal did reach the driver's function.
  const auto member =
      std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.group == group; });
  ASSERT_NE(member, events.end());
  EXPECT_EQ(member->notified, 1u);
  EXPECT_TRUE(platform->log().entries().empty()) << "no call and no access";
}

// GetPcdProtocol is reached by the recorder only; its caching is checked on the host, where the
// driver's internals can be called directly.
class DxeStartupInternals : public DxeStartup {};

TEST_P(DxeStartupInternals, PcdLookupIsRepeatedUntilFoundAndThenCached) {
  // The driver starts with no PCD protocol, and its entry point must still succeed.
  start({}, /*pcdInstalled=*/false);
  ASSERT_EQ(dxe->runEntry(*driver), status::success);
  // Declared without EFIAPI: the module's own C convention.
  const auto getPcd = [&] { return internals().call<std::uint64_t>("GetPcdProtocol"); };
  const auto cached = internals().address("CachedPcdProtocol");

  // The entry point has already made lookups of its own, so the counts below are relative to this
  // one.
  const unsigned before = platform->callCount("LocateProtocol");
  EXPECT_EQ(getPcd(), 0u);
  EXPECT_EQ(getPcd(), 0u);
  EXPECT_EQ(platform->callCount("LocateProtocol"), before + 2) << "a miss is not remembered";

  // The protocol appears only now. The next call makes the third lookup and finds it, and the
  // fourth call makes none, hence 3 rather than 4.
  dxe->bootServices().install(sim::Guid::parse(sim::kPcdProtocolGuid), pcd->interface());
  EXPECT_EQ(getPcd(), pcd->interface());
  EXPECT_EQ(getPcd(), pcd->interface());
  EXPECT_EQ(platform->callCount("LocateProtocol"), before + 3) << "found once, then cached";
  // The cache variable itself is read, to show that it holds the interface pointer.
  EXPECT_EQ(memory().load<std::uint64_t>(cached), pcd->interface());
}

INSTANTIATE_ON_BOTH_RUNNERS(DxeStartup);
// These tests call functions and read variables by name, which only the host build offers.
INSTANTIATE_ON_HOST_RUNNER(DxeStartupInternals);

} // namespace
