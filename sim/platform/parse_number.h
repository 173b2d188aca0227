// Numbers as people write them in board files, fault lists and command lines: decimal, or hex
// with a 0x prefix; nothing else (no sign, no octal, no trailing text, nothing past 2^64 - 1).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

inline std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace sim
