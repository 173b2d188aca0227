// The SMM System Table serves code that runs in SMM, and nothing else, on both runners. Faulty
// code outside SMM (the fixture UsesTheSmstOutsideSmm, an ordinary DXE image) asks where the
// table is, or calls a service of a table it kept from an earlier run in SMM.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/machine/emu/x86_emulator.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/services/smm.h"
#include "support/module_files.h"
#include "support/violations.h"

namespace {

namespace status = sim::status;

class SmmSystemTable : public ::testing::TestWithParam<sim::Runner> {};

TEST_P(SmmSystemTable, ServesNoCodeOutsideSmm) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const struct {
    const char* name;
    bool keptTable;   // the fixture is handed the table, as if it had kept it
    std::string what; // what the violation names, on both runners
  } cases[] = {
      {"GetSmstLocation outside SMM", false, "GetSmstLocation called by 'dxe', which does not run in SMM"},
      // The emulator's sentinel stops the read of the table in SMRAM; the host reaches the service.
      {"a kept table's SmmAllocatePool outside SMM", true, "does not run in SMM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Platform platform;
    sim::DxePhase dxe(platform, GetParam(), testing_support::fixtureFiles("UsesTheSmstOutsideSmm"));
    sim::Smm smm(dxe.bootServices());
    auto& code = dxe.load();
    const std::uint64_t poolBefore = smm.pool().used();
    const std::uint64_t args[] = {c.keptTable ? smm.smst() : 0, dxe.bootServices().systemTable()};
    const sim::ArgKind kinds[] = {sim::ArgKind::uintn, sim::ArgKind::uintn};
    auto call = [&] { return dxe.call(code, code.module.entry, args, kinds, sim::ArgKind::uintn); };
    if (GetParam() == sim::Runner::emulator)
      EXPECT_THROW(call(), sim::emu::EmuError);
    else
      EXPECT_EQ(status::fromMachine(call(), 8), status::unsupported);
    ASSERT_EQ(platform.violations().size(), 1u);
    EXPECT_NE(platform.violations()[0].find(c.what), std::string::npos) << platform.violations()[0];
    EXPECT_EQ(smm.pool().used(), poolBefore) << "no SMRAM pool was handed out";
  }
}

INSTANTIATE_ON_BOTH_RUNNERS(SmmSystemTable);

} // namespace
