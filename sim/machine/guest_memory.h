// Guest physical memory as the platform model sees it, whichever runner backs it.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "sim/platform/guid.h"

namespace sim {

class GuestMemory {
public:
  virtual ~GuestMemory() = default;
  virtual void read(std::uint64_t address, void* out, std::size_t size) const = 0;
  virtual void write(std::uint64_t address, const void* data, std::size_t size) = 0;
  // Whether the bytes at `address` are `expected`, as read() would give them. A runner whose
  // memory lies in the host compares them in place.
  virtual bool holds(std::uint64_t address, std::span<const std::uint8_t> expected) const {
    std::vector<std::uint8_t> here(expected.size());
    read(address, here.data(), here.size());
    return std::equal(here.begin(), here.end(), expected.begin());
  }
  // `size` bytes from `address`, `pattern` repeated from its first byte on. A runner whose memory
  // lies in the host's writes it in place; this writes it piece by piece.
  virtual void fill(std::uint64_t address, std::span<const std::uint8_t> pattern, std::size_t size) {
    std::vector<std::uint8_t> piece(std::min<std::size_t>(size, 0x1'0000));
    for (std::size_t i = 0; i < piece.size(); ++i)
      piece[i] = pattern[i % pattern.size()];
    // Whole patterns per piece, so that each piece starts the pattern afresh.
    const std::size_t step = piece.size() - piece.size() % pattern.size();
    for (std::size_t done = 0; done < size; done += step)
      write(address + done, piece.data(), std::min(step, size - done));
  }
  // The same bytes as fill() from any reader's view; a runner may lay the ones nothing has
  // reached yet only when something first does (megabytes that a boot fills but rarely uses).
  virtual void fillLazily(std::uint64_t address, std::span<const std::uint8_t> pattern,
                          std::size_t size) {
    fill(address, pattern, size);
  }

  template <class T> T load(std::uint64_t address) const {
    T value{};
    read(address, &value, sizeof value);
    return value;
  }
  template <class T> void store(std::uint64_t address, const T& value) {
    write(address, &value, sizeof value);
  }
  std::vector<std::uint8_t> bytes(std::uint64_t address, std::size_t size) const {
    std::vector<std::uint8_t> out(size);
    read(address, out.data(), size);
    return out;
  }
  // A pointer-sized value: 4 bytes for an IA-32 module, 8 for x64 and host modules.
  std::uint64_t loadPointer(std::uint64_t address, unsigned pointerSize) const {
    return pointerSize == 4 ? load<std::uint32_t>(address) : load<std::uint64_t>(address);
  }
  void storePointer(std::uint64_t address, std::uint64_t value, unsigned pointerSize) {
    if (pointerSize == 4)
      store<std::uint32_t>(address, static_cast<std::uint32_t>(value));
    else
      store<std::uint64_t>(address, value);
  }
};

// A GUID as it lies in memory (a service's GUID argument, say).
inline Guid readGuid(const GuestMemory& memory, std::uint64_t address) {
  Guid guid;
  memory.read(address, guid.bytes.data(), guid.bytes.size());
  return guid;
}

} // namespace sim
