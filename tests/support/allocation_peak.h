// How much heap a piece of code took at most: the test executable that links allocation_peak.cpp
// routes every operator new and delete through a counter of the bytes in use.
#pragma once

#include <cstddef>

namespace testing_support {

// Bytes allocated through operator new and not yet deleted.
std::size_t bytesInUse();

// The most bytes in use, beyond those in use when it was made, at any moment of its life.
class AllocationPeak {
public:
  AllocationPeak();
  std::size_t bytes() const;

private:
  std::size_t base_;
};

} // namespace testing_support
