/*
 * Hands out addresses from a fixed region in two ways. The page allocator keeps its live blocks in
 * a map ordered by address and searches the gaps between them from the top down; freeing a block
 * just removes it from the map. The pool allocator only moves a pointer upwards. Both append to a
 * history that freeing does not shorten.
 */
#include "sim/platform/allocator.h"

#include "sim/board/memory_map.h"

namespace sim {

PageAllocator::PageAllocator(std::string name, std::uint64_t base, std::uint64_t size)
    : name_(std::move(name)), base_(base), size_(size) {}

std::optional<std::uint64_t> PageAllocator::allocate(std::uint64_t pages, std::uint64_t maxAddress,
                                                     int memoryType) {
  // Bounding pages by the region's size first also keeps the multiplication below from
  // overflowing.
  if (pages == 0 || pages > size_ / map::kPage)
    return std::nullopt;
  const std::uint64_t bytes = pages * map::kPage;
  std::uint64_t limit = base_ + size_; // candidate end, exclusive
  // A maxAddress of ~0 means no limit, since adding 1 would wrap to 0. Other limits round down to
  // a page: with 4 KiB pages, 0x8FFF gives 0x9000 but 0x8800 gives 0x8000.
  if (maxAddress + 1 < limit && maxAddress != ~0ull)
    limit = (maxAddress + 1) & ~(map::kPage - 1);
  // Walk the allocations from the top, trying the gap above each.
  std::uint64_t end = limit;
  // The loop runs once more than there are blocks; the last turn tries the gap between base_ and
  // the lowest block.
  for (auto it = blocks_.rbegin();; ++it) {
    std::uint64_t gapStart = base_;
    if (it != blocks_.rend())
      gapStart = it->first + it->second.pages * map::kPage;
    if (gapStart < end && end - gapStart >= bytes) {
      const std::uint64_t address = end - bytes;
      blocks_[address] = {pages, memoryType};
      history_.emplace_back(address, bytes);
      return address;
    }
    if (it == blocks_.rend())
      return std::nullopt;
    // A block above the limit must not raise the end again, hence the minimum.
    end = std::min(end, it->first);
  }
}

bool PageAllocator::free(std::uint64_t address, std::uint64_t pages) {
  auto it = blocks_.find(address);
  if (it == blocks_.end() || it->second.pages != pages)
    return false;
  blocks_.erase(it);
  return true;
}

bool PageAllocator::allocated(std::uint64_t address, std::uint64_t size, int* type) const {
  // Only the last block that starts at or below the address can hold it. Neighbouring blocks are
  // not joined, so a range across two of them is not allocated.
  auto it = blocks_.upper_bound(address);
  if (it == blocks_.begin())
    return false;
  --it;
  const bool inside = address + size <= it->first + it->second.pages * map::kPage;
  if (inside && type)
    *type = it->second.type;
  return inside;
}

std::optional<std::uint64_t> PoolAllocator::allocate(std::uint64_t size) {
  // A request for 13 bytes advances next_ by 16, while the history keeps 13. The blocks are 8-byte
  // aligned only if the base is.
  const std::uint64_t rounded = (size + 7) & ~7ull;
  if (size == 0 || rounded > base_ + size_ - next_)
    return std::nullopt;
  const std::uint64_t address = next_;
  next_ += rounded;
  history_.emplace_back(address, size);
  return address;
}

} // namespace sim
