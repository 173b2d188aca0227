// The coverage recorder on whole boots of the real images: the executed bytes, and with hit
// counting how often each instruction ran.
#include <gtest/gtest.h>

#include "sim/debug/coverage.h"
#include "sim/scenario/boot.h"
#include "support/module_files.h"

namespace {

// A boot with `slot9Calls` consumer calls of slot 9, recorded with hit counts; the hits at the
// first instruction of slot 9's service, and the DXE image's record.
struct Recorded {
  unsigned serviceHits = 0;
  sim::debug::CoverageRecorder::Image dxe;
};

Recorded boot(unsigned slot9Calls) {
  sim::debug::CoverageRecorder recorder(/*countHits=*/true);
  sim::BootPlan plan;
  plan.slot9Calls = slot9Calls;
  const auto files = testing_support::moduleFiles();
  sim::Boot boot(plan, sim::Runner::emulator, files);
  sim::WholeBoot whole;
  boot.runWhole(whole);
  Recorded r;
  r.dxe = recorder.images().at(files.dxeImage.string());
  const std::uint64_t base = boot.dxe().instances().front()->module.base;
  for (std::uint64_t offset = 0; offset < r.dxe.size; ++offset)
    if (boot.functionAt(base + offset) == "HookProgramCpuRegister")
      r.serviceHits = r.dxe.hits.at(offset);
  return r;
}

// Slot 9 runs once a consumer call and once more at runtime, in the SMRAM instance: both
// instances of the image count into its one record.
TEST(CoverageRecorder, CountsHowOftenEachInstructionRan) {
  for (unsigned calls : {1u, 4u, 300u}) {
    const Recorded r = boot(calls);
    EXPECT_EQ(r.serviceHits, std::min(calls + 1, 255u)) << calls << " consumer calls";
    ASSERT_EQ(r.dxe.hits.size(), r.dxe.size);
    for (std::uint64_t offset = 0; offset < r.dxe.size; ++offset)
      ASSERT_EQ(r.dxe.executed(offset), r.dxe.hits[offset] != 0) << "offset " << offset;
  }
}

TEST(CoverageRecorder, CountsNoHitsUnlessAsked) {
  sim::debug::CoverageRecorder recorder;
  sim::Boot boot({}, sim::Runner::emulator, testing_support::moduleFiles());
  sim::WholeBoot whole;
  boot.runWhole(whole);
  for (const auto& [path, image] : recorder.images()) {
    EXPECT_TRUE(image.hits.empty()) << path;
    EXPECT_GT(std::count_if(image.bits.begin(), image.bits.end(), [](auto b) { return b != 0; }), 0)
        << path;
  }
}

} // namespace
