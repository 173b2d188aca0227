// Every test executable records which instructions of the real images it ran when
// BOARDSIM_COVERAGE names a folder (tools/coverage runs the suites so); otherwise nothing.
#include <cerrno>

#include "sim/debug/coverage.h"

namespace {
const bool kInstalled = [] {
  sim::debug::recordCoverageFromEnvironment(program_invocation_short_name);
  return true;
}();
} // namespace
