// Where an instance of the driver runs, learnt by its entry before it registers anything: SMM
// Base2 (InSmm, then the SMM System Table) and, inside SMRAM, the SMRAM map from SMM Access2. An
// instance that cannot tell where it runs takes no part in the boot. On both runners; where a
// pointer must lie in SMRAM, on the emulator (the host build keeps its globals in host memory).
#include <algorithm>

#include "support/smram_driver.h"

namespace {

namespace status = sim::status;
using dxe_testing::kSmramBase;
using dxe_testing::kSmramEnd;

class DriverContext : public dxe_testing::SmramDriver {
protected:
  // The calls an instance made, by name, in order.
  std::vector<std::string> callsOf(const sim::DxePhase::Instance& instance) {
    std::vector<std::string> names;
    for (const auto& call : p().platform.log().calls())
      if (call.machine == instance.name)
        names.push_back(call.name);
    return names;
  }
  sim::Access firstCall(const sim::DxePhase::Instance& instance, const std::string& name) {
    for (const auto& call : p().platform.log().calls())
      if (call.machine == instance.name && call.name == name)
        return call;
    ADD_FAILURE() << instance.name << " never called " << name;
    return {};
  }
  sim::Guid guidAt(std::uint64_t address) { return sim::readGuid(memory(), address); }
};

// The instance in SMRAM asks SMM Base2 where it runs, takes the SMM System Table and the SMRAM
// map, and only then looks for anything else. The map goes into its own data, room for four
// regions, which lies in SMRAM where the OS cannot rewrite it.
TEST_P(DriverContext, SmramInstanceLearnsWhereItRunsAndTheSmramMapFirst) {
  startBoth();
  const auto calls = callsOf(*smram);
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"LocateProtocol", "InSmm", "GetSmstLocation",
                                      "LocateProtocol", "GetCapabilities", "LocateProtocol"}));
  std::vector<sim::Guid> located;
  for (const auto& call : p().platform.log().calls())
    if (call.machine == smram->name && call.name == "LocateProtocol" && located.size() < 3)
      located.push_back(guidAt(call.args[0]));
  EXPECT_EQ(located, (std::vector<sim::Guid>{sim::Guid::parse(sim::kSmmBase2ProtocolGuid),
                                             sim::Guid::parse(sim::kSmmAccess2ProtocolGuid),
                                             sim::Guid::parse(sim::kPcdProtocolGuid)}));
  const auto capabilities = firstCall(*smram, "GetCapabilities");
  EXPECT_EQ(capabilities.args[0], p().smm.access2()) << "This";
  if (p().runner() == sim::Runner::emulator) {
    const std::uint64_t map = capabilities.args[2];
    EXPECT_TRUE(map >= smram->module.base &&
                map + 4 * 32 <= smram->module.base + smram->module.size)
        << "the map lies in the instance's own data, in SMRAM: 0x" << std::hex << map;
  }
}

// The ordinary instance learns from InSmm that it runs outside SMRAM: it never asks for the SMM
// System Table or the SMRAM map.
TEST_P(DriverContext, OrdinaryInstanceAsksNoMoreThanInSmm) {
  startBoth();
  const auto calls = callsOf(*ordinary);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"LocateProtocol", "InSmm", "LocateProtocol"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetSmstLocation"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetCapabilities"), 0);
}

// No conforming SMM core fails InSmm or GetSmstLocation on a valid call; an instance that gets no
// answer all the same may lie in SMRAM, where DXE code must never call it, and has no SMM System
// Table to serve SMM callers with. An instance in SMRAM on a platform without SMM Access2 cannot
// tell SMRAM from the rest, so it could take neither a record nor a caller's buffer as lying on
// the right side. Each looks for the PCD protocol and then registers nothing: no record, no
// protocol, no notification, and its ready-to-boot event is closed at once.
TEST_P(DriverContext, InstanceThatCannotTellWhereItRunsStaysInert) {
  struct InertCase {
    const char* name;
    bool inSmram;
    const char* failing; // nullptr: the platform has no SMM Access2
    std::vector<std::string> calls;
  };
  const InertCase cases[] = {
      {"InSmm fails the instance in SMRAM",
       true,
       "InSmm",
       {"LocateProtocol", "InSmm", "LocateProtocol", "CreateEventEx", "CloseEvent"}},
      {"GetSmstLocation fails the instance in SMRAM",
       true,
       "GetSmstLocation",
       {"LocateProtocol", "InSmm", "GetSmstLocation", "LocateProtocol", "CreateEventEx",
        "CloseEvent"}},
      {"InSmm fails the ordinary instance",
       false,
       "InSmm",
       {"LocateProtocol", "InSmm", "LocateProtocol", "CreateEventEx", "CloseEvent"}},
      {"no SMRAM map for the instance in SMRAM",
       true,
       nullptr,
       {"LocateProtocol", "InSmm", "GetSmstLocation", "LocateProtocol", "LocateProtocol",
        "CreateEventEx", "CloseEvent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = platform({.smmAccess2 = c.failing != nullptr});
    if (c.inSmram)
      p.start();
    // InvalidParameter is the one error these services define (for an argument the driver
    // never passes).
    if (c.failing)
      p.platform.inject({c.failing, status::invalidParameter, p.platform.callCount(c.failing) + 1});
    const std::uint64_t token55 = p.pcd.get(55), token56 = p.pcd.get(56);
    auto& inert = p.start(c.inSmram);

    EXPECT_EQ(callsOf(inert), c.calls);
    EXPECT_EQ(p.pcd.get(55), token55);
    EXPECT_EQ(p.pcd.get(56), token56);
    EXPECT_TRUE(p.smm.notifications().empty());
    EXPECT_FALSE(p.smm.locate(sim::Guid::parse(sim::kBoardHookProtocolGuid)).has_value());
    EXPECT_EQ(p.bs().installed(sim::Guid::parse(sim::kBoardHookProtocolGuid)).size(),
              c.inSmram ? 1u : 0u)
        << "only the ordinary instance's protocol, if it started";
    for (const auto& event : p.bs().events())
      EXPECT_NE(event.instance, inert.name) << "no DXE event of the inert instance stays open";
    EXPECT_FALSE(inert.unloaded) << "its entry succeeds";
  }
}

INSTANTIATE_ON_BOTH_RUNNERS(DriverContext);

} // namespace
