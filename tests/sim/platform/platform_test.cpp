// The platform model's strictness, fault injection and allocators.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/platform/allocator.h"
#include "sim/machine/host/host_machine.h"
#include "sim/board/memory_map.h"
#include "sim/services/pei_foundation.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;

// Two port and two MMIO accesses go to addresses that a default platform has no device for. A read
// yields ones only as wide as the access: 0xFF for one byte, 0xFFFFFFFF for four.
TEST(Platform, UnmodelledDevicesAreViolationsThatReadAllOnes) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  EXPECT_EQ(platform.portRead(0x80, 1), 0xFFu);
  platform.portWrite(0x81, 2, 0x1234);
  EXPECT_EQ(platform.mmioRead(0xFED0'0000, 4), 0xFFFF'FFFFu);
  platform.mmioWrite(0xFED0'0004, 4, 1);
  // An assertion rather than an expectation, since the lines below index entries 0 and 3.
  // Violations keep the order of the accesses, so entry 3 is the MMIO write.
  ASSERT_EQ(platform.violations().size(), 4u);
  EXPECT_NE(platform.violations()[0].find("0x0080"), std::string::npos);
  EXPECT_NE(platform.violations()[3].find("0xFED00004"), std::string::npos);
  EXPECT_EQ(platform.log().size(), 4u) << "the accesses are logged all the same";
}

TEST(Platform, GpioRegistersTakeOnlyDwordAccesses) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  platform.portRead(0x530, 1);
  platform.portWrite(0x534, 2, 0);
  EXPECT_EQ(platform.violations().size(), 2u);
}

// A model with one service, served.
struct Probe {
  sim::Status probe(sim::Machine&) {
    ++calls;
    return status::success;
  }
  unsigned calls = 0;
};

TEST(Platform, FaultsHitTheChosenCall) {
  sim::Platform platform;
  sim::HostMachine machine(platform, "test");
  Probe probe;
  const auto services = sim::serviceTable<Probe>(probe, {{"Probe", sim::serve<&Probe::probe>}});
  const std::uint64_t stub = machine.stub(services[0]);
  platform.inject({"Probe", status::deviceError, 2});
  std::vector<std::uint64_t> results;
  for (int i = 0; i < 3; ++i)
    results.push_back(machine.call(stub, {}));
  EXPECT_EQ(results, (std::vector<std::uint64_t>{status::success, status::deviceError, status::success}));
  EXPECT_EQ(platform.callCount("Probe"), 3u);
}

// Calls are counted by the service's name, in all and by caller, whichever table's entry of that
// name was called, and a fault injected later still answers the call it names. An entry that
// takes another service's place (another name at the same address) is counted by its own name.
TEST(Platform, CallsAreCountedByNameAndCaller) {
  sim::Platform platform;
  sim::HostMachine machine(platform, "test");
  Probe probe;
  auto services = sim::serviceTable<Probe>(probe, {{"Probe", sim::serve<&Probe::probe>}});
  const auto again = sim::serviceTable<Probe>(probe, {{"Probe", sim::serve<&Probe::probe>}});
  std::vector<std::string> seen; // name, caller, count, caller's count, as each call begins
  platform.setCallPointHook([&](const sim::Platform::CallPoint& point) {
    if (!point.after && !point.frame)
      seen.push_back(point.name + " " + point.instance + " " + std::to_string(point.count) + " " +
                     std::to_string(point.instanceCount));
  });
  const std::uint64_t stub = machine.stub(services[0]), other = machine.stub(again[0]);
  std::vector<std::uint64_t> results;
  auto call = [&](const char* caller, std::uint64_t at) {
    platform.setRunning(caller);
    results.push_back(machine.call(at, {}));
  };
  call("a", stub);
  call("b", stub);
  call("a", other);
  platform.inject({"Probe", status::deviceError, 5});
  call("b", other);
  call("a", stub);
  services[0] = sim::serviceTable<Probe>(probe, {{"Renamed", sim::serve<&Probe::probe>}})[0];
  call("a", stub);
  EXPECT_EQ(seen, (std::vector<std::string>{"Probe a 1 1", "Probe b 2 1", "Probe a 3 2",
                                            "Probe b 4 2", "Probe a 5 3", "Renamed a 1 1"}));
  EXPECT_EQ(results[4], status::deviceError) << "the fault injected after the first calls";
  EXPECT_EQ(platform.callCount("Probe"), 5u);
  EXPECT_EQ(platform.callCount("Renamed"), 1u);
}

// A member's phase rules are checked before its handler runs: a call they rule out is a violation
// that names the member, its caller and the rule, is answered EFI_UNSUPPORTED and never reaches
// the handler. A call they allow is served.
TEST(Platform, PhaseRulesKeepCallsFromTheHandler) {
  testing_support::ExpectViolations violationsAreTheSubject;
  using sim::Milestone;
  using sim::PhaseRule;
  const struct {
    const char* name;
    PhaseRule rule;
    bool inSmm;
    std::optional<Milestone> reached;
    std::string violation; // empty: served
  } cases[] = {
      {"SMM only, from SMM", PhaseRule::inSmmOnly(), true, std::nullopt, ""},
      {"SMM only, from outside SMM", PhaseRule::inSmmOnly(), false, std::nullopt,
       "Probe called by 'test', which does not run in SMM"},
      {"not after ExitBootServices, after another milestone",
       PhaseRule::notAfter(Milestone::exitBootServices), false, Milestone::smmReadyToLock, ""},
      {"not after ExitBootServices, after it", PhaseRule::notAfter(Milestone::exitBootServices),
       false, Milestone::exitBootServices, "Probe called by test after ExitBootServices"},
      {"not after SMM ready-to-lock, after it", PhaseRule::notAfter(Milestone::smmReadyToLock),
       true, Milestone::smmReadyToLock, "Probe called by test after SMM ready-to-lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Platform platform;
    sim::HostMachine machine(platform, "test");
    platform.setRunning("test");
    platform.setSmm(c.inSmm);
    if (c.reached)
      platform.reach(*c.reached);
    Probe probe;
    const auto services =
        sim::serviceTable<Probe>(probe, {{"Probe", sim::serve<&Probe::probe>, {}, {c.rule}}});
    const std::uint64_t result = machine.call(machine.stub(services[0]), {});
    if (c.violation.empty()) {
      EXPECT_EQ(result, status::success);
      EXPECT_EQ(probe.calls, 1u);
      EXPECT_TRUE(platform.violations().empty());
    } else {
      EXPECT_EQ(result, status::unsupported);
      EXPECT_EQ(probe.calls, 0u) << "the handler ran";
      EXPECT_EQ(platform.violations(), std::vector<std::string>{c.violation});
    }
    EXPECT_EQ(platform.callCount("Probe"), 1u) << "every call is counted, refused or not";
  }
}

// A fault injected on a member does not excuse a call its rules refuse: the fault answers, and
// the call is still a violation.
TEST(Platform, InjectedFaultDoesNotHideACallTheRulesRefuse) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  sim::HostMachine machine(platform, "test");
  platform.setRunning("test");
  platform.reach(sim::Milestone::exitBootServices);
  platform.inject({"Probe", status::outOfResources, 0});
  Probe probe;
  const auto services = sim::serviceTable<Probe>(
      probe, {{"Probe", sim::serve<&Probe::probe>, {}, {sim::PhaseRule::notAfter(sim::Milestone::exitBootServices)}}});
  EXPECT_EQ(machine.call(machine.stub(services[0]), {}), status::outOfResources);
  EXPECT_EQ(probe.calls, 0u);
  EXPECT_EQ(platform.violations(), std::vector<std::string>{"Probe called by test after ExitBootServices"});
}

TEST(Platform, UnexpectedPeiServiceIsAViolation) {
  testing_support::ExpectViolations violationsAreTheSubject;
  sim::Platform platform;
  sim::HostMachine machine(platform, "pei");
  sim::PeiFoundation foundation(machine);
  auto& memory = machine.memory();
  const std::uint64_t table = memory.loadPointer(foundation.peiServices(), 8);
  // peiServices() is the address of a pointer to the table, hence the load above. The table opens
  // with a 24-byte header; skipping one 8-byte entry after it reaches the second service.
  const std::uint64_t reInstallPpi = memory.loadPointer(table + 24 + 8, 8);
  EXPECT_EQ(machine.call(reInstallPpi, {foundation.peiServices(), 0}), status::unsupported);
  ASSERT_EQ(platform.violations().size(), 1u);
  EXPECT_NE(platform.violations()[0].find("ReInstallPpi"), std::string::npos);
}

TEST(PageAllocator, HandsOutTopDownBelowTheLimitAndReusesFreedPages) {
  // The region ends at 0x7E100000, so four 4 KiB pages from the top start at 0x7E0FC000.
  sim::PageAllocator pages("nvs", 0x7E00'0000, 0x10'0000);
  const auto a = pages.allocate(4, 0xFFFF'FFFF, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 0x7E0F'C000u);
  // The limit is the last byte an allocation may occupy: two pages ending exactly at 0x7E0FBFFF
  // fit.
  const auto b = pages.allocate(2, 0x7E0F'BFFF, 10);
  EXPECT_EQ(*b, 0x7E0F'A000u);
  const auto low = pages.allocate(1, 0x7E00'0FFF, 10);
  EXPECT_EQ(*low, 0x7E00'0000u);
  EXPECT_FALSE(pages.allocate(1, 0x7E00'0FFF, 10)) << "nothing left below that limit";
  EXPECT_FALSE(pages.free(*a, 3)) << "a free must name a whole allocation";
  EXPECT_TRUE(pages.free(*a, 4));
  EXPECT_EQ(*pages.allocate(4, 0xFFFF'FFFF, 10), *a);
  // 0x100 pages is the whole region, of which seven are still held.
  EXPECT_FALSE(pages.allocate(0x100, 0xFFFF'FFFF, 10)) << "more than is free";
}

} // namespace
