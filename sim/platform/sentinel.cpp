#include "sim/platform/sentinel.h"

#include <stdexcept>

#include <fmt/format.h>

namespace sim {

namespace {
const char* kindName(Sentinel::Access kind) {
  switch (kind) {
  case Sentinel::write:
    return "write";
  case Sentinel::execute:
    return "fetch";
  default:
    return "read";
  }
}
} // namespace

// Live grants never overlap, so comparing with the nearest neighbour on each side is enough.
// Ranges are half-open: [0x1000, 0x2000) and [0x2000, 0x3000) may both exist.
void Sentinel::grant(std::uint64_t base, std::uint64_t size, std::uint8_t access, std::string by,
                     bool smramOnly) {
  if (size == 0)
    return;
  // A double grant means two models believe they own the same bytes: a model bug, not a
  // module's, so it is thrown rather than reported as the image's fault.
  auto next = grants_.lower_bound(base);
  if (next != grants_.end() && next->second.base < base + size)
    throw std::logic_error(
        fmt::format("sentinel: {} at 0x{:X} overlaps {}", by, base, describe(next->second)));
  if (next != grants_.begin() && std::prev(next)->second.end() > base)
    throw std::logic_error(fmt::format("sentinel: {} at 0x{:X} overlaps {}", by, base,
                                       describe(std::prev(next)->second)));
  grants_.emplace(base, Grant{base, size, access, std::move(by), smramOnly});
}

bool Sentinel::revoke(std::uint64_t base, std::string by) {
  auto it = grants_.find(base);
  if (it == grants_.end())
    return false;
  Grant gone = std::move(it->second);
  gone.by = fmt::format("{}, taken back by {}", gone.by, by);
  revoked_.push_back(std::move(gone));
  grants_.erase(it);
  lastFetch_ = lastData_ = nullptr;
  return true;
}

// A grant that overlaps only partly is still taken back whole. Bases are collected first because
// revoke() erases from the map this loop walks.
void Sentinel::revokeRange(std::uint64_t base, std::uint64_t size, const std::string& by) {
  std::vector<std::uint64_t> bases;
  for (const auto& [at, grant] : grants_)
    if (at < base + size && grant.end() > base)
      bases.push_back(at);
  for (std::uint64_t at : bases)
    revoke(at, by);
}

bool Sentinel::restrict(std::uint64_t base, std::uint8_t access, std::string why) {
  auto it = grants_.find(base);
  if (it == grants_.end())
    return false;
  // Masking can only remove rights: read and write (3) masked with read and execute (5) leaves
  // read (1).
  it->second.access &= access;
  it->second.by += ", " + why;
  return true;
}

const Sentinel::Grant* Sentinel::find(std::uint64_t address) const {
  auto it = grants_.upper_bound(address);
  if (it == grants_.begin())
    return nullptr;
  // upper_bound gave the first grant starting above the address, so the one before it is the only
  // candidate.
  --it;
  return address < it->second.end() ? &it->second : nullptr;
}

std::string Sentinel::describe(const Grant& grant) const {
  std::string access;
  if (grant.access & read)
    access += 'r';
  if (grant.access & write)
    access += 'w';
  if (grant.access & execute)
    access += 'x';
  return fmt::format("{} [0x{:X}, 0x{:X}) {}{}", grant.by, grant.base, grant.end(),
                     access.empty() ? "-" : access, grant.smramOnly ? " SMRAM" : "");
}

std::string Sentinel::refuse(std::string message) {
  findings_.push_back(message);
  return message;
}

const Sentinel::Grant* Sentinel::holder(std::uint64_t address, unsigned size, const Grant*& last) {
  const std::uint64_t end = address + size;
  if (last != nullptr && address >= last->base && end <= last->end())
    return last;
  const Grant* grant = find(address);
  if (grant == nullptr || end > grant->end())
    return nullptr;
  return last = grant;
}

std::string Sentinel::check(std::uint64_t address, unsigned size, Access kind, bool inSmram) {
  const std::uint64_t end = address + size;
  const Grant* grant = find(address);
  if (grant != nullptr && end <= grant->end() && (grant->access & kind) != 0 &&
      (inSmram || !grant->smramOnly))
    return {};

  const std::string access = fmt::format("{} of {} bytes at 0x{:X}", kindName(kind), size, address);
  if (grant == nullptr) {
    // Name what the address once was, or the grant just below it: that is usually the record
    // the code ran past the end of.
    for (auto it = revoked_.rbegin(); it != revoked_.rend(); ++it)
      if (address >= it->base && address < it->end())
        return refuse(fmt::format("sentinel: {} into freed memory: {}", access, describe(*it)));
    auto below = grants_.upper_bound(address);
    if (below == grants_.begin())
      return refuse(fmt::format("sentinel: {} outside anything handed out", access));
    return refuse(fmt::format("sentinel: {} outside anything handed out (the nearest below is {})",
                              access, describe(std::prev(below)->second)));
  }
  if (end > grant->end())
    return refuse(fmt::format("sentinel: {} runs past the end of {}", access, describe(*grant)));
  if ((grant->access & kind) == 0)
    return refuse(fmt::format("sentinel: {} not allowed in {}", access, describe(*grant)));
  // Range and permission have passed by now, so the SMRAM limit is the only cause left.
  return refuse(fmt::format("sentinel: {} into {} by code that does not run in SMM", access,
                            describe(*grant)));
}

} // namespace sim
