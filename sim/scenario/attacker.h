// The attacker of a boot: carries out the attacks of the plan when their triggers come, with the
// rights the platform gives the OS and its devices, and shows each action in the log (applied, or
// blocked and why).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/platform.h"
#include "sim/scenario/attack.h"

namespace sim {

class Boot;
class Machine;

class Attacker {
public:
  Attacker(Boot& boot, std::vector<Attack> attacks);

  // A platform service call or a module frame begins or ends.
  void atCallPoint(const Platform::CallPoint& point);
  // A boundary between phases: a name of kAttackTriggers without a service; `count` the k-th
  // time it comes (SMIs are counted).
  void atBoundary(const std::string& when, unsigned count = 1);

  struct Record {
    std::string attack;
    bool applied = false;
    std::string detail; // what it did, or why it was blocked
  };
  const std::vector<Record>& records() const { return records_; }
  const std::vector<Attack>& attacks() const { return attacks_; }
  // The buffers the attacks handed out (where SMRAM bytes that SMM code leaked would land).
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& buffers() const { return buffers_; }

private:
  void act(const Attack& attack);
  // The address of a place now; empty with the reason when it names nothing yet.
  std::optional<std::uint64_t> resolve(const AttackPlace& place, std::string& why,
                                       std::uint64_t defaultSize = 64);
  std::optional<std::uint64_t> value(const AttackValue& value, std::string& why, std::uint64_t defaultSize = 64);
  std::string write(const Attack& attack, bool& applied);
  std::string setPcd(const Attack& attack, bool& applied);
  std::string writePci(const Attack& attack, bool& applied);
  std::string callSlot(const Attack& attack, bool& applied);
  std::string placeText(const AttackPlace& place) const;
  Machine& machine();

  Boot& boot_;
  std::vector<Attack> attacks_;
  std::vector<Record> records_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buffers_;
  bool running(const Attack& attack) const;
  bool acting_ = false; // an action's own accesses trigger nothing (a slot call's do)
  std::vector<const Attack*> running_;
};

} // namespace sim
