// Little-endian fields in byte buffers, for tests that build or inspect binary records by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

template <typename T> void put(Bytes& b, std::size_t off, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b.at(off + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

template <typename T> T get(const Bytes& b, std::size_t off) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(static_cast<T>(b.at(off + i)) << (8 * i));
  return v;
}

} // namespace testing_support
