// Watches the boot-script table as module code writes it, and logs each entry the recorder
// writes (and the terminator each close writes) as an event of the access log, where it happened
// among the calls. The records behind PCD tokens 55 and 56 say where the table lies and how much
// of it is in use; every module that carries the recorder shares that one table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class Machine;
class Pcd;

class ScriptWatch {
public:
  ScriptWatch(Machine& machine, const Pcd& pcd) : machine_(machine), pcd_(pcd) {}
  // Logs what the recorder wrote since the last look, as done by `instance`.
  void look(const std::string& instance);

private:
  void lookAt(std::uint64_t record, const std::string& instance);

  Machine& machine_;
  const Pcd& pcd_;
  struct Progress {
    std::uint64_t scanned = 0; // the record's table offsets below this have been looked at
    std::uint32_t used = 0;    // its UsedLength at the last look
  };
  std::map<std::uint64_t, Progress> records_;                  // by the record's address
  std::map<std::uint64_t, std::vector<std::uint8_t>> logged_;  // table offset -> entry bytes
  std::uint64_t terminatorAt_ = ~0ull; // where the last terminator logged lies
};

} // namespace sim
