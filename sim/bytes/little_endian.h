// Little-endian fields in byte buffers: the one helper for every binary format the host side
// reads or writes (PE/COFF, TE, FFS, firmware volumes, LZMA headers, the boot-script table, lock
// box messages, GUIDs), so that no format carries a reader of its own.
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

// A field of `width` bytes (1 to 8), for formats whose fields are not a C type wide: the 24-bit
// sizes of FFS files and sections, the data elements of a boot-script entry.
inline std::uint64_t readField(std::span<const std::uint8_t> b, std::size_t off,
                               std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= std::uint64_t{b[off + i]} << (8 * i);
  return v;
}

inline void writeField(std::span<std::uint8_t> b, std::size_t off, std::size_t width,
                       std::uint64_t v) {
  for (std::size_t i = 0; i < width; ++i)
    b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `v` appended to `bytes` as a field of its type's width.
template <typename T> void append(Bytes& bytes, T v) {
  bytes.resize(bytes.size() + sizeof(T));
  write<T>(bytes, bytes.size() - sizeof(T), v);
}

constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

} // namespace sim::le
