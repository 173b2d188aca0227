// Where the tests find the module builds, and the runner parameter that scenarios take.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sim/machine/runner.h"

namespace testing_support {

inline sim::ModuleFiles moduleFiles() {
  sim::ModuleFiles files;
  files.peiImage = BOARDHOOK_PEI_IMAGE;
  files.peiHostLibrary = BOARDHOOK_PEI_HOST_LIBRARY;
#ifdef BOARDHOOK_DXE_IMAGE
  files.dxeImage = BOARDHOOK_DXE_IMAGE;
  files.dxeHostLibrary = BOARDHOOK_DXE_HOST_LIBRARY;
#endif
  return files;
}

// A fixture module of support/fixtures (a small, deliberately faulty module) in place of the
// board's modules: its x64 image as the DXE driver, its IA-32 image as the PEI module, its host
// build as either.
inline sim::ModuleFiles fixtureFiles(const std::string& name) {
  const std::filesystem::path images = BOARDHOOK_FIXTURE_IMAGES;
  const std::filesystem::path library = std::filesystem::path(BOARDHOOK_FIXTURE_LIBRARIES) / ("lib" + name + ".so");
  sim::ModuleFiles files;
  files.peiImage = images / "ia32" / (name + ".efi");
  files.dxeImage = images / "x64" / (name + ".efi");
  files.peiHostLibrary = files.dxeHostLibrary = library;
  files.peiHostEntry = files.dxeHostEntry = "FixtureEntryPoint";
  return files;
}

// The firmware file names (FFS GUIDs) the build gives the two modules.
inline constexpr const char* kPeiFileGuid = BOARDHOOK_PEI_FILE_GUID;
inline constexpr const char* kDxeFileGuid = BOARDHOOK_DXE_FILE_GUID;

inline std::string runnerName(const ::testing::TestParamInfo<sim::Runner>& info) {
  return sim::toString(info.param);
}

} // namespace testing_support

#define INSTANTIATE_ON_BOTH_RUNNERS(Suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(Runners, Suite,                                                         \
                           ::testing::Values(sim::Runner::host, sim::Runner::emulator),            \
                           testing_support::runnerName)

// Module internals (functions and globals by name) are reachable on the host runner only.
#define INSTANTIATE_ON_HOST_RUNNER(Suite)                                                          \
  INSTANTIATE_TEST_SUITE_P(Runners, Suite, ::testing::Values(sim::Runner::host),                   \
                           testing_support::runnerName)
