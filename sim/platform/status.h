// EFI_STATUS values as the model handles them: 64-bit, top bit for errors. A 32-bit machine sees
// the same code with bit 31 as the error bit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::status {

inline constexpr std::uint64_t kErrorBit = 1ull << 63;
constexpr std::uint64_t error(std::uint64_t code) { return kErrorBit | code; }

inline constexpr std::uint64_t success = 0;
inline constexpr std::uint64_t invalidParameter = error(2);
inline constexpr std::uint64_t unsupported = error(3);
inline constexpr std::uint64_t badBufferSize = error(4);
inline constexpr std::uint64_t bufferTooSmall = error(5);
inline constexpr std::uint64_t deviceError = error(7);
inline constexpr std::uint64_t outOfResources = error(9);
inline constexpr std::uint64_t notFound = error(14);
inline constexpr std::uint64_t accessDenied = error(15);
inline constexpr std::uint64_t notStarted = error(19);
inline constexpr std::uint64_t alreadyStarted = error(20);

constexpr bool isError(std::uint64_t status) { return (status & kErrorBit) != 0; }

// The status as a module of the given pointer size returns or receives it.
constexpr std::uint64_t toMachine(std::uint64_t status, unsigned pointerSize) {
  if (pointerSize == 8)
    return status;
  return isError(status) ? (0x8000'0000u | (status & 0x7FFF'FFFFu)) : (status & 0xFFFF'FFFFu);
}
// The status a module of the given pointer size returned, in the model's 64-bit form.
constexpr std::uint64_t fromMachine(std::uint64_t status, unsigned pointerSize) {
  if (pointerSize == 8)
    return status;
  return (status & 0x8000'0000u) ? (kErrorBit | (status & 0x7FFF'FFFFu)) : (status & 0xFFFF'FFFFu);
}

// "EFI_OUT_OF_RESOURCES", or the number for a status without a name.
std::string name(std::uint64_t status);
// Parses a name as name() gives it, or a number; throws std::invalid_argument.
std::uint64_t parse(const std::string& text);
// The statuses that have a name, in the order of their codes.
std::vector<std::pair<std::uint64_t, std::string>> named();

} // namespace sim::status
