/*
 * Turns the raw bytes of a boot-script table into ScriptEntry records and prints them as text.
 * decodeBootScript walks from the header, uses the length byte of an entry to reach the next one,
 * and takes memory-write fields from entryAt. A fault sets error, while running out of trusted
 * bytes sets beyond and leaves error empty; either way the entries gathered so far stay in the
 * listing. describe asks fieldsDecoded first, so an entry of unexpected length is printed without
 * field values.
 */
#include "sim/s3/boot_script.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace sim {

namespace {
// Copies instead of casting, because fields are packed and may be unaligned: the 64-bit address
// sits 11 bytes into its entry. There is no bounds check, so callers must first establish that
// offset plus the size of T fits. The value takes the host's byte order; on a little-endian host
// the bytes FF 00 read as 0x00FF.
template <class T> T read(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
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

bool fieldsDecoded(std::uint16_t opcode) {
  return opcode == script::kHeaderOpcode || opcode == script::kMemWriteOpcode ||
         opcode == script::kTerminatorOpcode;
}

bool fieldsDecoded(const ScriptEntry& entry) {
  switch (entry.opcode) {
  case script::kHeaderOpcode:
    // A header opcode anywhere but at the start of the table is not taken for a header.
    return entry.offset == 0 && entry.length == script::kHeaderLength;
  case script::kMemWriteOpcode:
    return entry.length == script::kMemWriteLength;
  case script::kTerminatorOpcode:
    return entry.length == script::kTerminatorLength;
  default:
    return false;
  }
}

// Code 2 gives 1 << 2 = 4 bytes. Codes from 4 up give 0, which callers must expect.
unsigned widthBytes(std::uint32_t widthCode) { return widthCode < 4 ? 1u << widthCode : 0; }

std::string describe(const ScriptEntry& entry) {
  const char* name = opcodeName(entry.opcode);
  const std::string head = fmt::format("0x{:04X}  {} (0x{:04X}), length {}", entry.offset,
                                       name ? name : "unknown", entry.opcode, entry.length);
  if (!fieldsDecoded(entry))
    return head + ": fields not decoded";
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
  // The first test keeps the subtraction from wrapping. The 3 bytes are the entry's frame: a
  // 2-byte opcode and a 1-byte length.
  if (offset > table.size() || table.size() - offset < 3)
    return std::nullopt;
  ScriptEntry entry{offset, read<std::uint16_t>(table, offset), read<std::uint8_t>(table, offset + 2)};
  // The fit is tested against the fixed size of the opcode's layout, not against the entry's own
  // length byte, which is returned unverified.
  if (entry.opcode == script::kHeaderOpcode) {
    if (table.size() - offset < script::kHeaderLength)
      return std::nullopt;
    entry.value = read<std::uint32_t>(table, offset + 5);
  } else if (entry.opcode == script::kMemWriteOpcode) {
    if (table.size() - offset < script::kMemWriteLength)
      return std::nullopt;
    entry.width = read<std::uint32_t>(table, offset + 3);
    entry.count = read<std::uint32_t>(table, offset + 7);
    entry.address = read<std::uint64_t>(table, offset + 11);
    entry.value = read<std::uint32_t>(table, offset + 19);
  }
  return entry;
}

ScriptListing decodeBootScript(std::span<const std::uint8_t> table, bool trustedPrefix, bool forListing) {
  using namespace script;
  ScriptListing listing;
  // Returns a copy of the listing with error set, so a caller can still show the entries before
  // the fault.
  auto fail = [&](std::uint64_t offset, std::string what) {
    listing.error = fmt::format("boot script offset {}: {}", offset, what);
    return listing;
  };
  if (table.size() < kHeaderLength)
    return fail(
        0, fmt::format("{} bytes cannot hold the {}-byte header", table.size(), kHeaderLength));
  const auto headerOpcode = read<std::uint16_t>(table, 0);
  const auto headerLength = read<std::uint8_t>(table, 2);
  const auto total = read<std::uint32_t>(table, 5);
  if (headerOpcode != kHeaderOpcode)
    return fail(
        0, fmt::format("header opcode 0x{:04X}, expected 0x{:04X}", headerOpcode, kHeaderOpcode));
  if (headerLength != kHeaderLength)
    return fail(0, fmt::format("header length {}, expected {}", headerLength, kHeaderLength));
  // The smallest table is 13 + 3 = 16 bytes. This also keeps the subtraction in the final fail()
  // from wrapping.
  if (total < kHeaderLength + kTerminatorLength)
    return fail(5, fmt::format("total length {} leaves no room for the terminator", total));
  if (total > table.size() && !trustedPrefix)
    return fail(5, fmt::format("total length {} reaches past the {} bytes of the table", total,
                               table.size()));
  listing.total = total;
  // The header goes in as an ordinary entry whose value is the total length; the loop then starts
  // right behind it, at offset 13.
  listing.entries.push_back({0, headerOpcode, headerLength, 0, 0, 0, total});
  // Whether the entry at `offset` of `length` bytes reaches past the trusted bytes.
  auto beyond = [&](std::uint64_t offset, std::uint64_t length) {
    // With 50 trusted bytes and a total of 62, the write at 13 ends at 36 and is listed. The next
    // one would end at 59, so beyond becomes 36 and decoding stops there. Offsets start at 13, so
    // a beyond of 0 can stand for "nothing left out".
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
    if (offset + 3 > total)
      return fail(offset, fmt::format("entry frame reaches past the total length {}", total));
    if (beyond(offset, 3))
      return listing;
    ScriptEntry entry{offset, read<std::uint16_t>(table, offset),
                      read<std::uint8_t>(table, offset + 2)};
    // A length of 0 would keep the loop at the same offset for ever, and 1 or 2 would make the
    // next frame overlap this one.
    if (entry.length < 3)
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
        return fail(offset, fmt::format("terminator length {}, expected 3", entry.length));
      // In a trusted prefix an early terminator is still listed and ends the script. One at offset
      // 13 under a total of 62 sets beyond to 16, the first byte after it.
      if (offset + kTerminatorLength != total) {
        if (!trustedPrefix)
          return fail(offset,
                      fmt::format("terminator before the end of the table (total length {})", total));
        listing.beyond = offset + kTerminatorLength;
        listing.beyondWhy = fmt::format("the terminator at {} ends the script before the header's "
                                        "total length {}",
                                        offset, total);
      }
      listing.entries.push_back(entry);
      return listing;
    case kMemWriteOpcode: {
      const bool exact = entry.length == kMemWriteLength;
      if (!exact && !forListing)
        return fail(offset, fmt::format("memory-write length {}, expected {}", entry.length,
                                        kMemWriteLength));
      // This break leaves only the switch, so the entry is still appended and its length used to
      // advance. Its width, count, address and value stay 0.
      if (!exact)
        break; // listed by its frame
      // The result needs no test: the opcode and the length of 23 match, and beyond() has shown
      // that all 23 bytes are present.
      entry = *entryAt(table, offset);
      // Width and count are left unjudged for a listing. The checks below matter for replay, which
      // makes one 4-byte write per entry.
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
      break; // listed by its frame
    }
    listing.entries.push_back(entry);
    offset += entry.length;
  }
  // Reached when entries fill the total exactly and none was a terminator. With one 23-byte write
  // after the header the total is 36, and the fault is placed at 33, where the terminator would
  // have begun.
  return fail(total - kTerminatorLength, "the table does not end with the terminator FF 00 03");
}

} // namespace sim
