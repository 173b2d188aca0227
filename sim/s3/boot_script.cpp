#include "sim/s3/boot_script.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/bytes/little_endian.h"

namespace sim {

namespace script {

Bytes frame(std::uint16_t opcode, std::span<const std::uint8_t> fields) {
  if (fields.size() > 0xFF - kFrameLength)
    throw std::length_error(
        fmt::format("a boot-script entry of {} bytes does not fit its length byte",
                    kFrameLength + fields.size()));
  Bytes entry(kFrameLength);
  le::write<std::uint16_t>(entry, kOpcodeAt, opcode);
  le::write<std::uint8_t>(entry, kLengthAt,
                          static_cast<std::uint8_t>(kFrameLength + fields.size()));
  entry.insert(entry.end(), fields.begin(), fields.end());
  return entry;
}

Bytes memWrite(std::uint64_t address, std::uint32_t value) {
  Bytes entry = frame(kMemWriteOpcode, Bytes(kMemWriteLength - kFrameLength));
  le::write<std::uint32_t>(entry, kWidthAt, kWidthUint32);
  le::write<std::uint32_t>(entry, kCountAt, 1);
  le::write<std::uint64_t>(entry, kAddressAt, address);
  le::write<std::uint32_t>(entry, kDataAt, value);
  return entry;
}

Bytes terminator() {
  return frame(kTerminatorOpcode, {});
}

Bytes header(std::uint32_t totalLength, std::uint8_t reserved) {
  Bytes bytes(kHeaderLength, reserved);
  writeHeader(bytes, totalLength);
  return bytes;
}

Bytes table(std::span<const Bytes> entries) {
  Bytes bytes = header(0);
  for (const auto& entry : entries)
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  const auto used = static_cast<std::uint32_t>(bytes.size());
  bytes.resize(closedLength(used));
  close(bytes, used);
  return bytes;
}

Bytes table(std::initializer_list<Bytes> entries) {
  return table(std::span(entries.begin(), entries.size()));
}

void writeHeader(std::span<std::uint8_t> table, std::uint32_t totalLength) {
  le::write<std::uint16_t>(table, kOpcodeAt, kHeaderOpcode);
  le::write<std::uint8_t>(table, kLengthAt, kHeaderLength);
  setTotalLength(table, totalLength);
}

void close(std::span<std::uint8_t> table, std::uint32_t used) {
  const Bytes end = terminator();
  std::copy(end.begin(), end.end(), table.begin() + used);
  setTotalLength(table, closedLength(used));
}

void setTotalLength(std::span<std::uint8_t> table, std::uint32_t totalLength) {
  le::write<std::uint32_t>(table, kTotalLengthAt, totalLength);
}

std::uint32_t totalLength(std::span<const std::uint8_t> table) {
  return le::read<std::uint32_t>(table, kTotalLengthAt);
}

bool terminatorAt(std::span<const std::uint8_t> table, std::uint64_t offset) {
  const Bytes end = terminator();
  return offset <= table.size() && table.size() - offset >= end.size() &&
         std::equal(end.begin(), end.end(), table.begin() + static_cast<std::ptrdiff_t>(offset));
}

} // namespace script

namespace {
// "FF 00 03"
std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (auto b : bytes)
    text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
  return text;
}
} // namespace

const char* opcodeName(std::uint16_t opcode) {
  // The opcodes of the PI S3 boot script, in their numeric order.
  static constexpr const char* kPiOpcodes[] = {
      "IO_WRITE",          "IO_READ_WRITE",          "MEM_WRITE",       "MEM_READ_WRITE",
      "PCI_CONFIG_WRITE",  "PCI_CONFIG_READ_WRITE",  "SMBUS_EXECUTE",   "STALL",
      "DISPATCH",          "DISPATCH_2",             "INFORMATION",     "PCI_CONFIG2_WRITE",
      "PCI_CONFIG2_READ_WRITE", "IO_POLL",           "MEM_POLL",        "PCI_CONFIG_POLL",
      "PCI_CONFIG2_POLL"};
  // The array index is the opcode itself, so its order must not change. Its 17 names cover 0x00 to
  // 0x10; the header and terminator codes lie far above and need the switch.
  if (opcode < std::size(kPiOpcodes))
    return kPiOpcodes[opcode];
  switch (opcode) {
  case script::kHeaderOpcode:
    return "TABLE_HEADER";
  case script::kTerminatorOpcode:
    return "TERMINATE";
  default:
    return nullptr;
  }
}

bool fieldsDecoded(const ScriptEntry& entry) {
  switch (entry.opcode) {
  case script::kHeaderOpcode:
    return entry.offset == 0 && entry.length == script::kHeaderLength;
  case script::kMemWriteOpcode:
    return !entry.fields.empty() || (entry.length == script::kMemWriteLength &&
                                     entry.width == script::kWidthUint32 && entry.count == 1);
  case script::kTerminatorOpcode:
    return entry.length == script::kTerminatorLength;
  default:
    return !entry.fields.empty();
  }
}

// Code 2 gives 1 << 2 = 4 bytes. Codes from 4 up give 0, which callers must expect.
unsigned widthBytes(std::uint32_t widthCode) { return widthCode < 4 ? 1u << widthCode : 0; }

namespace {

// The fields of each PI opcode in their order, one letter a field:
//   W width code (UINT32; sets the element size)   C count (UINT32)      S PCI segment (UINT16)
//   P I/O port (UINT64)     A address (UINT64)     D data: count elements (one without C)
//   M data mask: one element                       L delay (UINT64)      T loop times (UINT64)
//   U duration in microseconds (UINT64)            E entry point (UINT64) X context (UINT64)
//   B SMBus device address (UINT64)  O operation (UINT32)  N length (UINT32)  R N bytes
constexpr const char* kPiLayouts[] = {
    "WCPD",   // IO_WRITE
    "WPDM",   // IO_READ_WRITE
    "WCAD",   // MEM_WRITE
    "WADM",   // MEM_READ_WRITE
    "WCAD",   // PCI_CONFIG_WRITE
    "WADM",   // PCI_CONFIG_READ_WRITE
    "BONR",   // SMBUS_EXECUTE
    "U",      // STALL
    "E",      // DISPATCH
    "EX",     // DISPATCH_2
    "NR",     // INFORMATION
    "WSCAD",  // PCI_CONFIG2_WRITE
    "WSADM",  // PCI_CONFIG2_READ_WRITE
    "WPDML",  // IO_POLL
    "WADMLT", // MEM_POLL
    "WADML",  // PCI_CONFIG_POLL
    "WSADML", // PCI_CONFIG2_POLL
};

} // namespace

std::optional<std::vector<ScriptField>> piFields(std::span<const std::uint8_t> entry) {
  if (entry.size() < script::kFrameLength)
    return std::nullopt;
  const unsigned opcode = le::read<std::uint16_t>(entry, script::kOpcodeAt);
  if (opcode >= std::size(kPiLayouts) || entry[script::kLengthAt] != entry.size())
    return std::nullopt;
  std::vector<ScriptField> fields;
  std::size_t at = script::kFrameLength;
  unsigned element = 0;      // bytes of one data element, from the width code
  std::uint64_t count = 1;   // data elements, or bytes of an R field
  // One field of `bytes` bytes a value, `n` values; false when the entry does not hold them.
  auto take = [&](const char* name, unsigned bytes, std::uint64_t n, unsigned digits,
                  std::string unit = {}) {
    if (bytes == 0 || n > entry.size() || n * bytes > entry.size() - at)
      return false;
    ScriptField field{name, {}, digits, std::move(unit)};
    for (std::uint64_t i = 0; i < n; ++i, at += bytes)
      field.values.push_back(le::readField(entry, at, bytes));
    fields.push_back(std::move(field));
    return true;
  };
  for (const char* f = kPiLayouts[opcode]; *f; ++f) {
    bool ok = false;
    switch (*f) {
    case 'W': {
      if (entry.size() - at < 4)
        return std::nullopt;
      const auto code = le::read<std::uint32_t>(entry, at);
      if (code >= 12)
        return std::nullopt; // no width the format defines
      element = 1u << (code % 4);
      at += 4;
      fields.push_back({code < 4 ? "width" : code < 8 ? "FIFO width" : "fill width", {element}, 0, "bytes"});
      ok = true;
      break;
    }
    case 'C':
    case 'N':
      ok = take(*f == 'C' ? "count" : "length", 4, 1, 0);
      if (ok)
        count = fields.back().values.front();
      break;
    case 'S': ok = take("segment", 2, 1, 4); break;
    case 'P': ok = take("port", 8, 1, 4); break;
    case 'A': ok = take("address", 8, 1, 8); break;
    case 'D': ok = take("data", element, count, 2 * element); break;
    case 'M': ok = take("mask", element, 1, 2 * element); break;
    case 'L': ok = take("delay", 8, 1, 0); break;
    case 'T': ok = take("loop times", 8, 1, 0); break;
    case 'U': ok = take("duration", 8, 1, 0, "us"); break;
    case 'E': ok = take("entry point", 8, 1, 8); break;
    case 'X': ok = take("context", 8, 1, 8); break;
    case 'B': ok = take("SMBus address", 8, 1, 8); break;
    case 'O': ok = take("operation", 4, 1, 0); break;
    case 'R': ok = take("bytes", 1, count, 2); break;
    default: break;
    }
    if (!ok)
      return std::nullopt;
  }
  if (at != entry.size())
    return std::nullopt; // bytes its fields do not take: not this layout
  return fields;
}

std::string describe(const ScriptEntry& entry) {
  const char* name = opcodeName(entry.opcode);
  const std::string head = fmt::format("0x{:04X}  {} (0x{:04X}), length {}", entry.offset,
                                       name ? name : "unknown", entry.opcode, entry.length);
  if (!fieldsDecoded(entry))
    return head + ": fields not decoded";
  if (!entry.fields.empty()) {
    std::string text = head + ":";
    for (const auto& field : entry.fields) {
      text += (&field == &entry.fields.front() ? " " : ", ") + field.name;
      for (std::uint64_t value : field.values)
        text += field.digits ? fmt::format(" 0x{:0{}X}", value, field.digits) : fmt::format(" {}", value);
      if (field.values.empty())
        text += " none";
      if (!field.unit.empty())
        text += " " + field.unit;
    }
    return text;
  }
  switch (entry.opcode) {
  case script::kHeaderOpcode:
    return fmt::format("{}: total length {}", head, entry.value);
  case script::kMemWriteOpcode:
    return fmt::format("{}: width {} bytes, address 0x{:08X}, count {}, value 0x{:0{}X}", head,
                       widthBytes(entry.width), entry.address, entry.count, entry.value,
                       2 * std::max(widthBytes(entry.width), 1u));
  default:
    return head;
  }
}

std::optional<ScriptEntry> entryAt(std::span<const std::uint8_t> table, std::uint64_t offset) {
  using namespace script;
  if (offset > table.size() || table.size() - offset < kFrameLength)
    return std::nullopt;
  ScriptEntry entry{offset, le::read<std::uint16_t>(table, offset + kOpcodeAt),
                    le::read<std::uint8_t>(table, offset + kLengthAt)};
  if (entry.opcode == kHeaderOpcode) {
    if (table.size() - offset < kHeaderLength)
      return std::nullopt;
    entry.value = le::read<std::uint32_t>(table, offset + kTotalLengthAt);
  } else if (entry.opcode == kMemWriteOpcode && entry.length == kMemWriteLength) {
    if (table.size() - offset < kMemWriteLength)
      return std::nullopt;
    entry.width = le::read<std::uint32_t>(table, offset + kWidthAt);
    entry.count = le::read<std::uint32_t>(table, offset + kCountAt);
    entry.address = le::read<std::uint64_t>(table, offset + kAddressAt);
    entry.value = le::read<std::uint32_t>(table, offset + kDataAt);
    // Another width or count than the recorder's: the bytes say what the layout makes of them.
    if (entry.width != script::kWidthUint32 || entry.count != 1)
      if (auto fields = piFields(table.subspan(offset, entry.length)))
        entry.fields = std::move(*fields);
  } else if (entry.opcode != script::kTerminatorOpcode && entry.length <= table.size() - offset) {
    if (auto fields = piFields(table.subspan(offset, entry.length)))
      entry.fields = std::move(*fields);
  }
  return entry;
}

namespace {
// decodeBootScript's walk; `kList`: the entries are listed as they are checked (else only the
// verdict is kept).
template <bool kList>
ScriptListing decode(std::span<const std::uint8_t> table, bool trustedPrefix, bool forListing) {
  using namespace script;
  ScriptListing listing;
  auto fail = [&](std::uint64_t offset, std::string what) {
    listing.error = fmt::format("boot script offset {}: {}", offset, what);
    return listing;
  };
  if (table.size() < kHeaderLength)
    return fail(
        0, fmt::format("{} bytes cannot hold the {}-byte header", table.size(), kHeaderLength));
  const auto headerOpcode = le::read<std::uint16_t>(table, kOpcodeAt);
  const auto headerLength = le::read<std::uint8_t>(table, kLengthAt);
  const auto total = totalLength(table);
  if (headerOpcode != kHeaderOpcode)
    return fail(
        0, fmt::format("header opcode 0x{:04X}, expected 0x{:04X}", headerOpcode, kHeaderOpcode));
  if (headerLength != kHeaderLength)
    return fail(0, fmt::format("header length {}, expected {}", headerLength, kHeaderLength));
  if (total < kHeaderLength + kTerminatorLength)
    return fail(kTotalLengthAt,
                fmt::format("total length {} leaves no room for the terminator", total));
  if (total > table.size() && !trustedPrefix)
    return fail(
        kTotalLengthAt,
        fmt::format("total length {} reaches past the {} bytes of the table", total, table.size()));
  listing.total = total;
  if constexpr (kList)
    listing.entries.push_back({0, headerOpcode, headerLength, 0, 0, 0, total});
  // Whether the entry at `offset` of `length` bytes reaches past the trusted bytes.
  auto beyond = [&](std::uint64_t offset, std::uint64_t length) {
    if (offset + length <= table.size())
      return false;
    listing.beyond = offset;
    listing.beyondWhy = fmt::format("the header's total length {} reaches past the {} bytes of the "
                                    "lock box copy, and those bytes lie in memory the OS can write",
                                    total, table.size());
    return true;
  };

  for (std::uint64_t offset = kHeaderLength; offset < total;) {
    // The total length is checked first: a frame past it is a fault of the table, whether or not
    // its bytes lie in the trusted part.
    if (offset + kFrameLength > total)
      return fail(offset, fmt::format("entry frame reaches past the total length {}", total));
    if (beyond(offset, kFrameLength))
      return listing;
    ScriptEntry entry{offset, le::read<std::uint16_t>(table, offset + kOpcodeAt),
                      le::read<std::uint8_t>(table, offset + kLengthAt)};
    if (entry.length < kFrameLength)
      return fail(offset, fmt::format("entry length {} is shorter than its frame", entry.length));
    if (offset + entry.length > total) {
      if (!trustedPrefix)
        return fail(offset, fmt::format("entry of length {} reaches past the total length {}",
                                        entry.length, total));
      listing.beyond = offset;
      listing.beyondWhy = fmt::format("the entry at {} of length {} reaches past the header's total "
                                      "length {}, and its bytes past the copy lie in memory the OS "
                                      "can write",
                                      offset, entry.length, total);
      return listing;
    }
    if (beyond(offset, entry.length))
      return listing;
    switch (entry.opcode) {
    case kTerminatorOpcode:
      if (entry.length != kTerminatorLength)
        return fail(offset, fmt::format("terminator length {}, expected {}", entry.length,
                                        kTerminatorLength));
      if (offset + kTerminatorLength != total) {
        if (!trustedPrefix)
          return fail(offset,
                      fmt::format("terminator before the end of the table (total length {})", total));
        listing.beyond = offset + kTerminatorLength;
        listing.beyondWhy = fmt::format("the terminator at {} ends the script before the header's "
                                        "total length {}",
                                        offset, total);
      }
      if constexpr (kList)
        listing.entries.push_back(entry);
      return listing;
    case kMemWriteOpcode: {
      const bool exact = entry.length == kMemWriteLength;
      if (!exact && !forListing)
        return fail(offset, fmt::format("memory-write length {}, expected {}", entry.length,
                                        kMemWriteLength));
      if constexpr (kList) {
        entry = *entryAt(table, offset); // another length: its fields where they fit it
      } else { // exact: the two fields checked below, read as entryAt reads them
        entry.width = le::read<std::uint32_t>(table, offset + kWidthAt);
        entry.count = le::read<std::uint32_t>(table, offset + kCountAt);
      }
      if (!exact)
        break;
      if (forListing)
        break;
      if (entry.width != kWidthUint32)
        return fail(offset, fmt::format("memory-write width {} is not the 32-bit width {}",
                                        entry.width, kWidthUint32));
      if (entry.count != 1)
        return fail(offset, fmt::format("memory-write count {}, expected 1", entry.count));
      break;
    }
    default:
      if (!forListing)
        return fail(offset, fmt::format("unknown opcode 0x{:04X}", entry.opcode));
      if (auto fields = entryAt(table, offset)) // its fields where the opcode's layout fits its length
        entry = *fields;
      break;
    }
    const std::uint64_t next = offset + entry.length;
    if constexpr (kList)
      listing.entries.push_back(std::move(entry));
    offset = next;
  }
  return fail(total - kTerminatorLength,
              "the table does not end with the terminator " + hexBytes(terminator()));
}
} // namespace

ScriptListing decodeBootScript(std::span<const std::uint8_t> table, bool trustedPrefix,
                               bool forListing) {
  return decode<true>(table, trustedPrefix, forListing);
}

std::string bootScriptFraming(std::span<const std::uint8_t> table) {
  return decode<false>(table, false, false).error;
}

} // namespace sim
