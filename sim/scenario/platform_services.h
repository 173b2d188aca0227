// Every member of every service table that the platform hands the modules: what a board file's
// faults may name, and what `boardsim faults` lists.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct PlatformService {
  std::string table; // "Boot Services", "PCD_PROTOCOL", ...
  std::string name;
  bool served = false;       // the model serves it; a call to any other member is a violation
  bool returnsStatus = false; // its result is an EFI_STATUS, which a fault can stand in for
};

// In table order, table by table (built once, on machines of its own).
const std::vector<PlatformService>& platformServices();

} // namespace sim
