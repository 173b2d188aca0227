// Randomised boots: a fixed budget of seeds in CI, any range or one seed by hand.
//
//   random_boot_tests                       seeds 1 to 30
//   random_boot_tests --seed 1234           that seed alone (the replay of a failure)
//   random_boot_tests --seed 1 --count 5000 a long run
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/module_files.h"
#include "random_boot.h"
#include "sim/scenario/platform_services.h"
#include "support/violations.h"
#include "tools/progress.h"

namespace {

std::uint64_t gFirstSeed = 1;
std::uint64_t gCount = 30;
std::string gProgram = "random_boot_tests";

TEST(RandomBoots, EveryResultMatchesTheReferenceModel) {
  testing_support::ExpectViolations violationsAreTheSubject;
  const auto files = testing_support::moduleFiles();
  unsigned failed = 0;
  tools::Progress progress("random boots", gCount);
  for (std::uint64_t seed = gFirstSeed; seed < gFirstSeed + gCount; ++seed) {
    progress.update(seed - gFirstSeed);
    const auto scenario = reliability::generate(seed);
    const auto failures = reliability::runAndCheck(scenario, files);
    if (failures.empty())
      continue;
    progress.clear();
    std::string text;
    for (const auto& f : failures)
      text += "\n  - " + f;
    ADD_FAILURE() << scenario.describe() << text << "\nreplay: " << gProgram << " --seed " << seed;
    if (++failed == 5)
      break; // the first few say enough
  }
}

// The same seed gives the same boot: a printed seed is a faithful replay.
TEST(RandomBoots, ASeedAlwaysGivesTheSameScenario) {
  EXPECT_EQ(reliability::generate(gFirstSeed).describe(),
            reliability::generate(gFirstSeed).describe());
  EXPECT_NE(reliability::generate(gFirstSeed).describe(),
            reliability::generate(gFirstSeed + 1).describe());
}

// Every service that a real core can fail is drawn, so a failure the platform learns to give is
// tried by the random boots too.
TEST(RandomBoots, DrawTheFailuresOfEveryServiceThatCanFail) {
  const auto drawn = reliability::faultableServices();
  for (const auto& service : sim::platformServices())
    if (service.served && !service.failures.empty())
      EXPECT_NE(std::find(drawn.begin(), drawn.end(), service.name), drawn.end())
          << service.name << " can fail, but no random boot makes it";
  for (const auto& name : drawn)
    EXPECT_FALSE(sim::serviceFailures(name).empty()) << name << " cannot fail on a valid call";
}

} // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gProgram = argv[0];
  bool count = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      gFirstSeed = std::strtoull(argv[i + 1], nullptr, 0);
      if (!count)
        gCount = 1;
    } else if (std::strcmp(argv[i], "--count") == 0) {
      gCount = std::strtoull(argv[i + 1], nullptr, 0);
      count = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seed N] [--count M] [gtest flags]\n", argv[0]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--seed N] [--count M] [gtest flags]\n", argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
