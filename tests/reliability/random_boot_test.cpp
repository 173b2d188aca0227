// Randomised boots: a fixed budget of seeds in CI, any range or one seed by hand.
//
//   random_boot_tests                       seeds 1 to 30
//   random_boot_tests --seed 1234           that seed alone (the replay of a failure)
//   random_boot_tests --seed 1 --count 5000 a long run
//   random_boot_tests --seed 1 --count 10000 --jobs 2
//                                           the range cut in two shards, one process each
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/module_files.h"
#include "random_boot.h"
#include "sim/scenario/platform_services.h"
#include "support/violations.h"
#include "tools/progress.h"

namespace {

std::uint64_t gFirstSeed = 1;
std::uint64_t gCount = 30;
std::string gProgram = "random_boot_tests";
bool gCampaignRan = false;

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
  gCampaignRan = true;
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

// Runs the range in `jobs` processes, each a consecutive shard of seeds, and prints what each
// said, shard by shard; the exit status fails when any shard failed.
int runSharded(unsigned jobs) {
  struct Shard {
    std::uint64_t first, count;
    pid_t pid;
    std::string log;
  };
  std::vector<Shard> shards;
  const std::uint64_t first = gFirstSeed, count = gCount;
  for (unsigned job = 0; job < jobs; ++job) {
    const std::uint64_t begin = first + count * job / jobs, end = first + count * (job + 1) / jobs;
    if (begin == end)
      continue;
    char log[] = "/tmp/random-boots-XXXXXX";
    const int fd = ::mkstemp(log);
    if (fd < 0)
      return 2;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
      return 2;
    if (pid == 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      gFirstSeed = begin;
      gCount = end - begin;
      ::testing::GTEST_FLAG(filter) = "RandomBoots.EveryResultMatchesTheReferenceModel";
      std::_Exit(RUN_ALL_TESTS());
    }
    ::close(fd);
    shards.push_back({begin, end - begin, pid, log});
  }
  int status = 0;
  for (auto& shard : shards) {
    int childStatus = 0;
    ::waitpid(shard.pid, &childStatus, 0);
    const bool passed = WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0;
    std::ifstream in(shard.log);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::remove(shard.log.c_str());
    std::printf("shard: seeds %llu to %llu %s\n", static_cast<unsigned long long>(shard.first),
                static_cast<unsigned long long>(shard.first + shard.count - 1), passed ? "passed" : "FAILED");
    if (!passed)
      std::fputs(text.c_str(), stdout);
    status = passed ? status : 1;
  }
  return status;
}

} // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gProgram = argv[0];
  bool count = false;
  unsigned jobs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      gFirstSeed = std::strtoull(argv[i + 1], nullptr, 0);
      if (!count)
        gCount = 1;
    } else if (std::strcmp(argv[i], "--count") == 0) {
      gCount = std::strtoull(argv[i + 1], nullptr, 0);
      count = true;
    } else if (std::strcmp(argv[i], "--jobs") == 0) {
      jobs = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
      if (jobs == 0)
        jobs = 1;
    } else {
      std::fprintf(stderr, "usage: %s [--seed N] [--count M] [--jobs J] [gtest flags]\n", argv[0]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--seed N] [--count M] [--jobs J] [gtest flags]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const int status = jobs > 1 ? runSharded(jobs) : RUN_ALL_TESTS();
  // What the campaign cost, for a benchmark: wall time, and CPU time a seed over every process
  // (what one dedicated core would take a seed).
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime})
      cpu += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  }
  if ((jobs > 1 || gCampaignRan) && gCount != 0)
    std::printf("campaign: %llu seeds in %.1f s, %.1f ms of CPU a seed\n",
                static_cast<unsigned long long>(gCount), wall,
                1000 * cpu / static_cast<double>(gCount));
  return status;
}
