// GUIDs on the model's side: parsed from the registry form, compared, printed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

struct Guid {
  std::array<std::uint8_t, 16> bytes{}; // as stored in memory

  static Guid parse(std::string_view registryForm); // throws std::invalid_argument
  std::string str() const;                          // registry form, upper case
  bool operator==(const Guid&) const = default;
  auto operator<=>(const Guid&) const = default;
};


} // namespace sim
