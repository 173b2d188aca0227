// The PCD protocol: dynamic configuration values by token number. One instance per simulated
// boot holds the tokens, so every instance of every module reads what any other wrote. Only the
// 64-bit read and write are served; the other members trap as unexpected calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/guids.h"
#include "sim/services/boot_services.h"

namespace sim {

// The tokens through which every module that carries the boot-script recorder finds its state
// records: the boot-time record and the SMRAM record.
inline constexpr std::uint64_t kDxeRecorderStateToken = 55;
inline constexpr std::uint64_t kSmmRecorderStateToken = 56;
// "DxeRecorderStateToken", or nothing for a token the board does not name.
std::optional<std::string> pcdTokenName(std::uint64_t token);

class Pcd {
public:
  // With `installed` false the protocol is absent: the model exists, nobody can find it.
  explicit Pcd(BootServices& bootServices, bool installed = true);

  std::uint64_t interface() const { return interface_; }
  bool installed() const { return installed_; }
  const std::vector<Service>& services() const { return members_; }

  // 0 for a token that no one wrote, as the protocol answers.
  std::uint64_t get(std::uint64_t token) const;
  void set(std::uint64_t token, std::uint64_t value) { tokens_[token] = value; }
  // Set by code that does not run in SMM (an attack, say): SMM code that reads it back gets a
  // pointer from outside SMM. `who` names the setter in the platform's reports.
  void setFromOutsideSmm(std::uint64_t token, std::uint64_t value, std::string who) {
    tokens_[token] = value;
    setOutside_[token] = std::move(who);
  }
  const std::map<std::uint64_t, std::uint64_t>& tokens() const { return tokens_; }

private:
  std::uint64_t get64(Machine&, PcdToken token);
  Status set64(Machine&, PcdToken token, std::uint64_t value);

  std::vector<Service> members_;
  std::map<std::uint64_t, std::uint64_t> tokens_;
  std::map<std::uint64_t, std::string> setOutside_; // tokens last set outside SMM, and by whom
  std::uint64_t interface_ = 0;
  bool installed_ = false;
};

} // namespace sim
