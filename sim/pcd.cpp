/*
 * Models the PCD protocol as a table of services in which only Get64 and Set64 have handlers, both
 * working on one token map. The constructor builds the interface from that table and installs it
 * only when asked to.
 */
#include "sim/pcd.h"

#include <array>

#include "sim/status.h"

namespace sim {

namespace {
// PCD_PROTOCOL in member order.
constexpr std::array<const char*, 31> kMembers = {
    "SetSku",
    "Get8",
    "Get16",
    "Get32",
    "Get64",
    "GetPtr",
    "GetBool",
    "GetSize",
    "Get8Ex",
    "Get16Ex",
    "Get32Ex",
    "Get64Ex",
    "GetPtrEx",
    "GetBoolEx",
    "GetSizeEx",
    "Set8",
    "Set16",
    "Set32",
    "Set64",
    "SetPtr",
    "SetBool",
    "Set8Ex",
    "Set16Ex",
    "Set32Ex",
    "Set64Ex",
    "SetPtrEx",
    "SetBoolEx",
    "CallbackOnSet",
    "CancelCallback",
    "GetNextToken",
    "GetNextTokenSpace",
};
} // namespace

Pcd::Pcd(BootServices& bootServices, bool installed) : installed_(installed) {
  using K = ArgKind;
  members_.reserve(kMembers.size());
  // The services must follow the order of kMembers, because callers reach a member by its slot:
  // Get64 is the fifth entry and Set64 the nineteenth. The two handlers capture this, so the
  // object has to stay at its address while they can be called.
  for (const char* name : kMembers) {
    const std::string member = name;
    if (member == "Get64")
      members_.push_back({name, {K::uintn}, K::u64, false, [this](Machine&, const auto& args) {
                            return get(args[0]);
                          }});
    else if (member == "Set64")
      members_.push_back(
          {name, {K::uintn, K::u64}, K::uintn, true, [this](Machine&, const auto& args) {
             set(args[0], args[1]);
             return status::success;
           }});
    else
      members_.push_back({name, {K::uintn, K::uintn, K::uintn, K::uintn}, K::uintn, true, {}});
  }
  interface_ = bootServices.buildInterface(members_);
  if (installed_)
    bootServices.install(Guid::parse(kPcdProtocolGuid), interface_);
}

std::uint64_t Pcd::get(std::uint64_t token) const {
  // A token that was not set reads as 0, and looking it up adds no entry.
  auto it = tokens_.find(token);
  return it == tokens_.end() ? 0 : it->second;
}

} // namespace sim
