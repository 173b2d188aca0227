/*
 * Decides which addresses count as SMRAM, which recorded outside pointers reach into it, and where
 * the fill pattern shows up in a buffer. Extra ranges must be added before the outside pointers
 * that name them, because addOutside drops whatever isSmram rejects at that moment. secretRuns
 * uses no object state, and newLeak filters out addresses already reported.
 */
#include "sim/platform/smram_guard.h"

#include <algorithm>

#include "sim/board/memory_map.h"

namespace sim {

void SmramGuard::addSmram(std::uint64_t base, std::uint64_t size, std::string what) {
  extra_.push_back({base, size, std::move(what)});
}

bool SmramGuard::isSmram(std::uint64_t address, std::uint64_t size) const {
  if (map::inSmram(address, size))
    return true;
  // Half-open ranges overlap when each starts before the other ends: 2 bytes at 0xFFF touch a
  // range based at 0x1000, 1 byte there does not.
  for (const auto& e : extra_)
    if (address < e.base + e.size && e.base < address + size)
      return true;
  return false;
}

std::string SmramGuard::smramName(std::uint64_t address) const {
  // An address below the base wraps to a huge difference, so one comparison tests both ends.
  for (const auto& e : extra_)
    if (address - e.base < e.size)
      return e.what;
  return "SMRAM";
}

void SmramGuard::addOutside(Outside range) {
  if (range.size != 0 && isSmram(range.base, range.size))
    outside_.push_back(std::move(range));
}

const SmramGuard::Outside* SmramGuard::outsideAt(std::uint64_t address, std::uint64_t size) const {
  // Searches newest first, so the latest of several overlapping pointers is the one named. The
  // result points into outside_ and must not be kept across a change to it.
  for (auto it = outside_.rbegin(); it != outside_.rend(); ++it)
    if (address < it->base + it->size && it->base < address + size)
      return &*it;
  return nullptr;
}

std::vector<std::pair<std::uint64_t, std::size_t>>
SmramGuard::secretRuns(std::span<const std::uint8_t> bytes, std::uint64_t base) {
  std::vector<std::pair<std::uint64_t, std::size_t>> runs;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto phase = std::find(kSecret.begin(), kSecret.end(), bytes[i]);
    if (phase == kSecret.end()) {
      ++i;
      continue;
    }
    std::size_t at = static_cast<std::size_t>(phase - kSecret.begin()), length = 0;
    // The pattern wraps: bytes matching kSecret[6], [7], [0] and [1] form one run of length 4 that
    // starts at phase 6.
    while (i + length < bytes.size() && bytes[i + length] == kSecret[(at + length) % kSecret.size()])
      ++length;
    if (length >= kLeakRun)
      runs.push_back({base + i, length});
    i += std::max<std::size_t>(length, 1);
  }
  return runs;
}

bool SmramGuard::newLeak(std::uint64_t address) {
  if (std::find(leaks_.begin(), leaks_.end(), address) != leaks_.end())
    return false;
  leaks_.push_back(address);
  return true;
}

} // namespace sim
