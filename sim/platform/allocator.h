// Page and pool allocation over one region of the simulated physical address space.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class PageAllocator {
public:
  PageAllocator(std::string name, std::uint64_t base, std::uint64_t size);

  // The highest free run of `pages` pages that ends at or below `maxAddress` + 1 (top-down, as
  // firmware allocators hand out AllocateMaxAddress requests), or nothing.
  std::optional<std::uint64_t> allocate(std::uint64_t pages, std::uint64_t maxAddress, int memoryType);
  // Frees an earlier allocation; false when [address, pages) is not exactly one allocation.
  bool free(std::uint64_t address, std::uint64_t pages);

  bool contains(std::uint64_t address) const { return address >= base_ && address < base_ + size_; }
  // The allocation that holds [address, address + size), if any; its memory type in `type`.
  bool allocated(std::uint64_t address, std::uint64_t size, int* type = nullptr) const;
  const std::string& name() const { return name_; }
  std::uint64_t base() const { return base_; }
  std::uint64_t size() const { return size_; }
  struct Block {
    std::uint64_t pages;
    int type;
  };
  const std::map<std::uint64_t, Block>& blocks() const { return blocks_; }
  // Every allocation ever made, freed ones included, in the order made: base and bytes.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& history() const { return history_; }

private:
  std::string name_;
  std::uint64_t base_, size_;
  std::map<std::uint64_t, Block> blocks_; // address -> allocation
  std::vector<std::pair<std::uint64_t, std::uint64_t>> history_;
};

// A bump allocator for pool memory: 8-byte aligned blocks that are never given back.
class PoolAllocator {
public:
  PoolAllocator(std::string name, std::uint64_t base, std::uint64_t size)
      : name_(std::move(name)), base_(base), size_(size), next_(base) {}
  std::optional<std::uint64_t> allocate(std::uint64_t size);
  bool contains(std::uint64_t address) const { return address >= base_ && address < base_ + size_; }
  std::uint64_t used() const { return next_ - base_; }
  // Every block handed out, in order: base and bytes.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& history() const { return history_; }

private:
  std::string name_;
  std::uint64_t base_, size_, next_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> history_;
};

} // namespace sim
