// Whole boots of the real images under the emulator, one an input: the bytes decode into a board
// file's boot (boot_input.h), which runs and is checked as the randomised boots are. The images'
// own coverage guides the search: every byte of the images is an extra counter of libFuzzer,
// holding how often an instruction that starts there ran, so a boot that runs a new path through
// the shipped code, or a loop of it a new number of times, is kept.
//
//   boot_fuzzer [libFuzzer flags] CORPUS...
//   BOOT_FUZZER_COUNTERS=0 boot_fuzzer ...   the images' coverage off: only the harness guides
//   BOOT_FUZZER_BOARDS=1 boot_fuzzer FILE... writes FILE.json, the board file of each input
//                                            (`boardsim boot --board FILE.json` replays it),
//                                            then runs the inputs
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "boot_input.h"
#include "sim/debug/coverage.h"
#include "support/module_files.h"
#include "tools/boardsim/board_file.h"

namespace {

// Room for both images (the DXE image is 16 KiB in memory, the PEI image about 1 KiB), and no
// more: libFuzzer reads every counter after every run. A build whose images outgrow it stops at
// its first boot, never silently uncounted.
constexpr std::size_t kCounters = 32 * 1024;
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t gCounters[kCounters];

struct State {
  sim::ModuleFiles files = testing_support::moduleFiles();
  std::vector<sim::Attack> templates = fuzz::attackTemplates(ATTACK_LIBRARY);
  bool counters = true;
  struct Counted {
    std::size_t base, size;
  };
  std::map<std::string, Counted> images; // where each image's counters lie
  std::size_t used = 0;
};
State* gState = nullptr;

bool envIs(const char* name, const char* value) {
  const char* set = std::getenv(name);
  return set != nullptr && std::strcmp(set, value) == 0;
}

// The images' instructions of one boot as counters: one per byte of each image.
void count(const sim::debug::CoverageRecorder& recorder) {
  for (const auto& [path, image] : recorder.images()) {
    auto [counted, fresh] =
        gState->images.try_emplace(path, State::Counted{gState->used, image.size});
    if (fresh)
      gState->used += image.size;
    if (gState->used > kCounters || image.hits.size() > counted->second.size) {
      std::fprintf(stderr, "boot_fuzzer: %s (%llu bytes) does not fit the %zu counters\n",
                   path.c_str(), static_cast<unsigned long long>(image.size), kCounters);
      std::abort();
    }
    // How often each instruction ran: libFuzzer tells 1, 2, 3, 4-7, ... 128+ apart, so a boot
    // that runs a loop a new number of times counts too.
    std::copy(image.hits.begin(), image.hits.end(), gCounters + counted->second.base);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gState = new State;
  gState->counters = !envIs("BOOT_FUZZER_COUNTERS", "0");
  sim::debug::recordCoverageFromEnvironment("boot_fuzzer");
  if (envIs("BOOT_FUZZER_BOARDS", "1"))
    for (int i = 1; i < *argc; ++i)
      if ((*argv)[i][0] != '-' && std::filesystem::is_regular_file((*argv)[i]))
        std::fprintf(stderr, "boot_fuzzer: wrote %s\n",
                     fuzz::writeBoardFileOf((*argv)[i], gState->templates).c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const sim::BootPlan plan = fuzz::decodeBootInput({data, size}, gState->templates);
  std::vector<std::string> findings;
  if (gState->counters) {
    sim::debug::CoverageRecorder recorder(/*countHits=*/true);
    findings = fuzz::bootFindings(plan, gState->files);
    count(recorder);
  } else {
    findings = fuzz::bootFindings(plan, gState->files);
  }
  if (findings.empty())
    return 0;
  std::fprintf(stderr, "boot_fuzzer: the boot of this board file went wrong:\n%s\n",
               boardsim::boardDescription(plan).dump(2).c_str());
  for (const auto& finding : findings)
    std::fprintf(stderr, "  - %s\n", finding.c_str());
  std::fprintf(
      stderr,
      "boot_fuzzer: BOOT_FUZZER_BOARDS=1 with the input written below gives its board file\n");
  std::abort();
}
