// The footprint report: what each image costs in flash and in executed instructions, beside
// the lower bound where one can be stated.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine/runner.h"

namespace boardsim {

struct Figure {
  std::string name;
  double value = 0;
  std::optional<double> bound; // the least it could be, where that can be stated
  std::string unit;
};

struct Report {
  std::vector<std::pair<std::string, std::vector<Figure>>> groups; // "BoardHookPei.efi: bytes", ...
  nlohmann::json toJson() const;
  std::string toTable() const;
};

// The images' bytes and the instructions that the PEI and DXE code paths execute under the
// emulator; with `testSeconds`, the host test suite's wall time as well (measured by the caller,
// since the report itself never runs the tests).
Report footprintReport(const sim::ModuleFiles& files, std::optional<double> testSeconds = {});

} // namespace boardsim
