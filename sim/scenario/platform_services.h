// Every member of every service table that the platform hands the modules: what a board file's
// faults may name, and what `boardsim faults` lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct PlatformService {
  std::string table; // "Boot Services", "PCD_PROTOCOL", ...
  std::string name;
  bool served = false;       // the model serves it; a call to any other member is a violation
  bool returnsStatus = false; // its result is an EFI_STATUS, which a fault can stand in for
  std::vector<std::uint64_t> failures; // what a real core returns when it fails a valid call
};

// In table order, table by table (built once, on machines of its own).
const std::vector<PlatformService>& platformServices();

// A table as the model lays it out: every member in table order, the data members too (a reserved
// slot, a PPI pointer, a count), so that a member's index is its slot. The model keeps these lists
// apart from the modules' declarations of the same tables on purpose; a test holds the two alike.
struct PlatformTable {
  std::string name; // as PlatformService::table names it
  std::vector<std::string> members;
};
const std::vector<PlatformTable>& platformTables();

// The statuses a real core fails a valid call of the service `name` with; empty for a service
// that cannot fail, or that the platform does not serve.
const std::vector<std::uint64_t>& serviceFailures(const std::string& name);

} // namespace sim
