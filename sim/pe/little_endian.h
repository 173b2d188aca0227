// Little-endian fields in byte buffers: the one helper for every binary format here (PE/COFF,
// TE, FFS, firmware volumes, LZMA headers, lock box messages in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::le {

using Bytes = std::vector<std::uint8_t>;

// Byte by byte, so neither host endianness nor alignment matters. Callers bounds-check first.
template <typename T> T read(std::span<const std::uint8_t> b, std::size_t off) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(static_cast<T>(b[off + i]) << (8 * i));
  return v;
}

template <typename T> void write(std::span<std::uint8_t> b, std::size_t off, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

} // namespace sim::le
