// `boardsim report --html FILE`: one page that shows, for each image, what each function and
// constant costs in flash as a bar chart, whether the test suites ran it, and the image's
// coverage totals (from the lcov traces that tools/coverage-report.sh writes).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/machine/runner.h"

namespace boardsim {

// Where the lcov traces are looked for when no folder is given: the coverage folder of the build
// that holds `images`, then the one that the coverage command (`cmake --build --preset dev
// --target coverage`) writes, since only the dev build has that command.
std::vector<std::filesystem::path> defaultCoverageFolders(const std::filesystem::path& images);

// Each image's trace is <image stem>.info in the first of `coverage` that has one; without one
// the page says where it looked. Returns what was not found, in one sentence (empty: all found).
std::string writeHtmlReport(const std::filesystem::path& out, const sim::ModuleFiles& files,
                            const std::vector<std::filesystem::path>& coverage);

} // namespace boardsim
