// Replaces the global operator new and delete (every form) with malloc and free behind a count of
// the bytes in use and of their high-water mark. Link it into one test executable of its own: it
// replaces the allocator of everything in that executable.
#include "support/allocation_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Every form of new ends in take and every form of delete in give, which keep one running count of
// heap bytes for all threads. take also raises the high-water mark, and an AllocationPeak reports
// how far that mark has risen above the count at its construction.
std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> highWater{0};

void* take(std::size_t size, std::size_t alignment, bool nothrow) {
  // operator new must return a non-null pointer even for 0 bytes, while malloc(0) may return null,
  // which would look like failure below.
  if (size == 0)
    size = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (!p) {
    if (nothrow)
      return nullptr;
    throw std::bad_alloc();
  }
  // Counts the block's usable size, not the requested one, because give can ask for the same
  // number again from the pointer alone.
  const std::size_t now = inUse += malloc_usable_size(p);
  // A failed exchange reloads high, so the loop ends once this thread's value is stored or another
  // thread's mark is at least as high.
  for (std::size_t high = highWater; now > high && !highWater.compare_exchange_weak(high, now);) {
  }
  return p;
}

void give(void* p) noexcept {
  if (!p)
    return;
  // Must come before free, as the size can only be asked of a live block.
  inUse -= malloc_usable_size(p);
  std::free(p);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

} // namespace

namespace testing_support {

std::size_t bytesInUse() {
  return inUse;
}

// Restarts the shared mark, so measurements must not overlap: a later object resets the mark an
// earlier one reads.
AllocationPeak::AllocationPeak() : base_(inUse) {
  highWater = base_;
}

std::size_t AllocationPeak::bytes() const {
  return highWater - base_;
}

} // namespace testing_support

void* operator new(std::size_t n) { return take(n, kPlain, false); }
void* operator new[](std::size_t n) { return take(n, kPlain, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n, kPlain, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n, kPlain, true); }
void* operator new(std::size_t n, std::align_val_t a) { return take(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return take(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
