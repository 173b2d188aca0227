/*
 * Turns log entries into one-line text and keeps the log itself, in the order things happened. A
 * plain entry is appended at the current depth and goes to the listener at once. A call is
 * appended by beginCall, which deepens what follows, and completed in place by finishCall through
 * the index it was given. The listener therefore hears of a call after the entries nested in it,
 * although the log holds the call first.
 */
#include "sim/platform/access_log.h"

#include <fmt/format.h>

namespace sim {

std::string describe(const Access& access) {
  const unsigned bits = access.width * 8;
  // A device access: what and where, the direction of the data, the value at its width.
  const auto device = [&](const std::string& what, const char* arrow) {
    // Two hex digits for each byte of width: the value 5 prints as 0x05 for a 1-byte access and as
    // 0x00000005 for a 4-byte one.
    return fmt::format("{} {} 0x{:0{}X}", what, arrow, access.value, access.width * 2);
  };
  switch (access.kind) {
  case Access::Kind::portRead:
    return device(fmt::format("IN{}  port 0x{:04X}", bits, access.address), "->");
  case Access::Kind::portWrite:
    return device(fmt::format("OUT{} port 0x{:04X}", bits, access.address), "<-");
  case Access::Kind::mmioRead:
    return device(fmt::format("MMIO read{}  0x{:08X}", bits, access.address), "->");
  case Access::Kind::mmioWrite:
    return device(fmt::format("MMIO write{} 0x{:08X}", bits, access.address), "<-");
  case Access::Kind::frame:
  case Access::Kind::call: {
    std::string args;
    for (auto arg : access.args)
      args += fmt::format("{}0x{:X}", args.empty() ? "" : ", ", arg);
    return fmt::format("{}({}) -> 0x{:X}", access.name, args, access.value);
  }
  case Access::Kind::smmCallOut:
    if (access.address == 0) // a service: its name says where
      return fmt::format("SMM call-out to {}, from 0x{:X}", access.name, access.returnAddress);
    return fmt::format("SMM call-out to {} at 0x{:X}, from 0x{:X}", access.name, access.address,
                       access.returnAddress);
  case Access::Kind::scriptEntry:
    return fmt::format("boot script: entry at {}, {}", access.args.at(0), access.name);
  case Access::Kind::attack:
    // Both argNames must be filled in, the trigger first; at() throws std::out_of_range otherwise.
    return fmt::format("attack \"{}\" ({}): {}", access.name, access.argNames.at(0), access.argNames.at(1));
  case Access::Kind::resumeStep:
    return "resume: " + access.name + (access.address ? fmt::format(" at 0x{:X}", access.address) : "");
  }
  return {};
}

void AccessLog::add(Access access) {
  access.depth = depth_;
  entries_.push_back(std::move(access));
  if (listener_)
    listener_(entries_.back());
}

std::size_t AccessLog::beginCall(Access access) {
  // The call itself takes the outer depth and only what follows is one deeper: a call begun at
  // depth 0 is logged with 0, its nested entries with 1.
  access.depth = depth_++;
  entries_.push_back(std::move(access));
  open_.push_back(entries_.size() - 1);
  return entries_.size() - 1;
}

// Calls must finish innermost first, each with the index beginCall returned, so that currentCall
// and the depth stay in step.
void AccessLog::finishCall(std::size_t index, std::uint64_t result) {
  entries_.at(index).value = result;
  --depth_;
  if (!open_.empty() && open_.back() == index)
    open_.pop_back();
  if (listener_)
    listener_(entries_[index]);
}

std::vector<Access> AccessLog::hardware() const {
  std::vector<Access> out;
  for (const auto& entry : entries_)
    if (entry.isHardware())
      out.push_back(entry);
  return out;
}

std::vector<Access> AccessLog::calls() const {
  std::vector<Access> out;
  for (const auto& entry : entries_)
    if (entry.kind == Access::Kind::call)
      out.push_back(entry);
  return out;
}

std::vector<std::string> AccessLog::callNames() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_)
    if (entry.kind == Access::Kind::call)
      out.push_back(entry.name);
  return out;
}

} // namespace sim
