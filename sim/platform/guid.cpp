#include "sim/platform/guid.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/bytes/little_endian.h"
#include "sim/platform/guids.h"

namespace sim {

Guid Guid::parse(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw std::invalid_argument("not a GUID: " + std::string(text));
  auto hex = [&](std::size_t pos, int digits) {
    std::uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0)
        throw std::invalid_argument("not a GUID: " + std::string(text));
      value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
  };
  // The first three groups are stored little-endian, the last two byte by byte.
  Guid guid;
  le::write<std::uint32_t>(guid.bytes, 0, hex(0, 8));
  le::write<std::uint16_t>(guid.bytes, 4, static_cast<std::uint16_t>(hex(9, 4)));
  le::write<std::uint16_t>(guid.bytes, 6, static_cast<std::uint16_t>(hex(14, 4)));
  guid.bytes[8] = static_cast<std::uint8_t>(hex(19, 2));
  guid.bytes[9] = static_cast<std::uint8_t>(hex(21, 2));
  for (int i = 0; i < 6; ++i)
    guid.bytes[10 + i] = static_cast<std::uint8_t>(hex(24 + 2 * i, 2));
  return guid;
}

std::string Guid::str() const {
  const auto& b = bytes;
  // The indexes undo the byte order of parse, so its result prints as the same GUID in upper case.
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
                     "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

std::optional<std::string> guidName(const Guid& guid) {
  // The first match wins. A malformed entry in the list would make parse throw from here.
  for (const auto& known : kKnownGuids)
    if (Guid::parse(known.guid) == guid)
      return known.name;
  return std::nullopt;
}

std::string guidText(const Guid& guid) { return guidName(guid).value_or(guid.str()); }

} // namespace sim
