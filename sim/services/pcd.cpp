#include "sim/services/pcd.h"

#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

std::optional<std::string> pcdTokenName(std::uint64_t token) {
  switch (token) {
  case kDxeRecorderStateToken:
    return "DxeRecorderStateToken";
  case kSmmRecorderStateToken:
    return "SmmRecorderStateToken";
  default:
    return std::nullopt;
  }
}

Pcd::Pcd(BootServices& bootServices, bool installed) : installed_(installed) {
  // PCD_PROTOCOL in member order: the modules read and write 64-bit tokens, nothing else.
  members_ = serviceTable<Pcd>(*this, {
      "SetSku", "Get8", "Get16", "Get32", {"Get64", serve<&Pcd::get64>}, "GetPtr", "GetBool",
      "GetSize", "Get8Ex", "Get16Ex", "Get32Ex", "Get64Ex", "GetPtrEx", "GetBoolEx", "GetSizeEx",
      "Set8", "Set16", "Set32", {"Set64", serve<&Pcd::set64>}, "SetPtr", "SetBool", "Set8Ex", "Set16Ex",
      "Set32Ex", "Set64Ex", "SetPtrEx", "SetBoolEx", "CallbackOnSet", "CancelCallback",
      "GetNextToken", "GetNextTokenSpace",
  });
  interface_ = bootServices.buildInterface(members_);
  if (installed_)
    bootServices.install(Guid::parse(kPcdProtocolGuid), interface_);
}

std::uint64_t Pcd::get64(Machine& machine, PcdToken token) {
  const std::uint64_t value = get(token.value);
  Platform& platform = machine.platform();
  // The mark survives the read, so a second SMM read reports again; a read outside SMM reports
  // nothing.
  if (auto it = setOutside_.find(token.value); it != setOutside_.end() && platform.inSmm())
    platform.outsideTokenRead(token.value, value, it->second);
  return value;
}

Status Pcd::set64(Machine& machine, PcdToken token, std::uint64_t value) {
  Platform& platform = machine.platform();
  // The last writer decides: token 55 set by a DXE module is marked with that module's name, and a
  // later write from SMM clears the mark.
  if (platform.inSmm())
    setOutside_.erase(token.value);
  else
    setOutside_[token.value] = "'" + platform.running() + "', which does not run in SMM";
  set(token.value, value);
  return {status::success};
}

std::uint64_t Pcd::get(std::uint64_t token) const {
  auto it = tokens_.find(token);
  return it == tokens_.end() ? 0 : it->second;
}

} // namespace sim
