// `boardsim report --html FILE`: one page that shows, for each image, what each function and
// constant costs in flash as a bar chart, whether the test suites ran it, and the image's
// coverage totals (from the lcov traces that tools/coverage-report.sh writes).
#pragma once

#include <filesystem>

#include "sim/machine/runner.h"

namespace boardsim {

// `coverage` is the folder holding <image stem>.info; without them the page says so.
void writeHtmlReport(const std::filesystem::path& out, const sim::ModuleFiles& files,
                     const std::filesystem::path& coverage);

} // namespace boardsim
