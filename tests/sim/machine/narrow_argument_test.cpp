// An argument narrower than its register or stack slot (UINT8, BOOLEAN, UINT16; UINT32 on x64)
// comes with junk above it, as both conventions allow: code that relies on the caller having
// zero-extended it shows. The fixture ReadsNarrowArgumentsWide reads its argument as a UINTN;
// it runs as a PEI module (IA-32 on the emulator) and as a DXE driver, on both runners.
#include <gtest/gtest.h>

#include <memory>

#include "sim/machine/abi.h"
#include "sim/platform/platform.h"
#include "sim/scenario/dxe_phase.h"
#include "sim/scenario/pei_phase.h"
#include "support/module_files.h"

namespace {

using sim::ArgKind;

class NarrowArguments : public ::testing::TestWithParam<sim::Runner> {};

TEST_P(NarrowArguments, CodeThatReadsThemWideSeesJunkAboveThem) {
  constexpr std::uint64_t kValue = 0x8182'8384'8586'8788;
  const auto files = testing_support::fixtureFiles("ReadsNarrowArgumentsWide");
  sim::Platform platform;
  sim::PeiPhase pei(platform, GetParam(), files);
  sim::DxePhase dxe(platform, GetParam(), files);
  auto& driver = dxe.load();
  const struct {
    const char* name;
    sim::Machine& machine;
    std::uint64_t entry;
  } phases[] = {{"PEI module", pei.machine(), pei.module().entry},
                {"DXE driver", dxe.machine(), driver.module.entry}};
  for (const auto& phase : phases) {
    const auto arch = phase.machine.pointerSize() == 8 ? sim::abi::Arch::x64 : sim::abi::Arch::ia32;
    const std::uint64_t slot = sim::abi::mask(arch, ArgKind::uintn);
    for (ArgKind kind : {ArgKind::u8, ArgKind::u16, ArgKind::u32, ArgKind::uintn}) {
      SCOPED_TRACE(::testing::Message() << phase.name << ", argument kind " << static_cast<int>(kind));
      const std::uint64_t args[] = {kValue};
      const ArgKind kinds[] = {kind};
      const std::uint64_t seen = phase.machine.call(phase.entry, args, kinds, ArgKind::uintn);
      const std::uint64_t defined = sim::abi::mask(arch, kind);
      EXPECT_EQ(seen & defined, kValue & defined) << "the argument itself arrives";
      if (defined == slot)
        EXPECT_EQ(seen, kValue & slot) << "an argument that fills its slot has nothing above it";
      else
        EXPECT_NE(seen & ~defined, 0u) << std::hex << seen << ": the bits above it are junk, not zero";
    }
  }
}

INSTANTIATE_ON_BOTH_RUNNERS(NarrowArguments);

} // namespace
