/*
 * Translates status values to names and back through one table, with plain numbers as the fallback
 * in both directions.
 */
#include "sim/platform/status.h"

#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "sim/platform/parse_number.h"

namespace sim::status {

namespace {
// Kept in ascending order of value, because named() returns the entries in table order. The
// parenthesised text of the last entry marks it as a description: name() and parse() use it,
// named() leaves it out.
constexpr std::array<std::pair<std::uint64_t, const char*>, 12> kNames{{
    {success, "EFI_SUCCESS"},
    {invalidParameter, "EFI_INVALID_PARAMETER"},
    {unsupported, "EFI_UNSUPPORTED"},
    {badBufferSize, "EFI_BAD_BUFFER_SIZE"},
    {bufferTooSmall, "EFI_BUFFER_TOO_SMALL"},
    {deviceError, "EFI_DEVICE_ERROR"},
    {outOfResources, "EFI_OUT_OF_RESOURCES"},
    {notFound, "EFI_NOT_FOUND"},
    {accessDenied, "EFI_ACCESS_DENIED"},
    {notStarted, "EFI_NOT_STARTED"},
    {alreadyStarted, "EFI_ALREADY_STARTED"},
    {~0ull, "(all bits set)"},
}};
} // namespace

std::string name(std::uint64_t status) {
  for (auto [value, text] : kNames)
    if (value == status)
      return text;
  return fmt::format("0x{:X}", status);
}

std::uint64_t parse(const std::string& text) {
  for (auto [value, name] : kNames)
    if (text == name)
      return value;
  // Tried only after the names. An empty result means the text is neither, and that ends in the
  // exception.
  if (const auto value = parseUnsigned(text))
    return *value;
  throw std::invalid_argument("unknown status \"" + text + "\"");
}

std::vector<std::pair<std::uint64_t, std::string>> named() {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (auto [value, text] : kNames)
    if (text[0] != '(')
      out.emplace_back(value, text);
  return out;
}

} // namespace sim::status
