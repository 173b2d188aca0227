// Little-endian field access and whole-file I/O shared by the fwpack formats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace fwpack {

using Bytes = std::vector<std::uint8_t>;

// Byte by byte, so neither host endianness nor alignment matters. Callers bounds-check first.
template <typename T> T readLe(std::span<const std::uint8_t> b, std::size_t off) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(static_cast<T>(b[off + i]) << (8 * i));
  return v;
}

template <typename T> void writeLe(std::span<std::uint8_t> b, std::size_t off, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Both throw FwpackError naming the path.
Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

} // namespace fwpack
