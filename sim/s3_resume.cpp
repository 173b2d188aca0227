/*
 * Decodes a boot-script table and replays its memory writes on the modelled machine. resume()
 * restores the lock box copies, takes the table address from one of them and the table bytes from
 * another, and passes those bytes to decodeBootScript as a trusted prefix. Writes start only after
 * the decoder has returned without error, so a faulty table changes no device. A table that merely
 * runs past the trusted bytes is replayed up to that point, and the rest is reported as skipped.
 */
#include "sim/s3_resume.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sim/memory_map.h"
#include "sim/platform.h"

namespace sim {

namespace {
// Uses memcpy because the fields are packed without regard to alignment. Nothing is checked here:
// the caller must know that offset plus the size of T lies within the bytes.
template <class T> T read(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
} // namespace

std::string describe(const ScriptEntry& entry) {
  // Offsets are right-aligned in five columns so that successive lines match up. Addresses are
  // padded to 8 hex digits but grow beyond that above 4 GiB.
  switch (entry.opcode) {
  case script::kHeaderOpcode:
    return fmt::format("{:5}: header, total length {}", entry.offset, entry.value);
  case script::kMemWriteOpcode:
    return fmt::format("{:5}: memory write, width {}, 0x{:08X} <- 0x{:08X}", entry.offset,
                       entry.width, entry.address, entry.value);
  case script::kTerminatorOpcode:
    return fmt::format("{:5}: end", entry.offset);
  default:
    return fmt::format("{:5}: opcode 0x{:04X}, length {}", entry.offset, entry.opcode,
                       entry.length);
  }
}

ScriptListing decodeBootScript(std::span<const std::uint8_t> table, bool trustedPrefix) {
  using namespace script;
  ScriptListing listing;
  // Entries decoded before the fault remain in the returned copy, so callers must test ok() before
  // acting on them.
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
  // A header of 13 bytes and a terminator of 3 make 16 the smallest total. The last fail()
  // subtracts the terminator's length from the total and relies on this.
  if (total < kHeaderLength + kTerminatorLength)
    return fail(5, fmt::format("total length {} leaves no room for the terminator", total));
  // A complete table must contain all it claims. A trusted prefix may be shorter, and the loop
  // then stops at the first entry that does not fit.
  if (total > table.size() && !trustedPrefix)
    return fail(5, fmt::format("total length {} reaches past the {} bytes of the table", total,
                               table.size()));
  listing.total = total;
  listing.entries.push_back({0, headerOpcode, headerLength, 0, 0, total});
  // Whether the entry at `offset` of `length` bytes reaches past the trusted bytes.
  auto beyond = [&](std::uint64_t offset, std::uint64_t length) {
    // The sum cannot wrap: offsets stay below a 32-bit total and lengths fit in a byte, while the
    // arithmetic is 64-bit.
    if (offset + length <= table.size())
      return false;
    listing.beyond = offset;
    return true;
  };

  for (std::uint64_t offset = kHeaderLength; offset < total;) {
    // Comes before the frame is read, since its 3 bytes might not be there. It also precedes the
    // test against the total: with 37 trusted bytes and a total of 38, a frame at 36 ends the
    // decoding without an error, whereas 40 trusted bytes would make it a fault.
    if (beyond(offset, 3))
      return listing;
    if (offset + 3 > total)
      return fail(offset, fmt::format("entry frame reaches past the total length {}", total));
    ScriptEntry entry{offset, read<std::uint16_t>(table, offset),
                      read<std::uint8_t>(table, offset + 2)};
    // The length counts the 3 frame bytes too. Smaller values would stall the loop or make it read
    // the same bytes again as another frame.
    if (entry.length < 3)
      return fail(offset, fmt::format("entry length {} is shorter than its frame", entry.length));
    if (offset + entry.length > total)
      return fail(offset, fmt::format("entry of length {} reaches past the total length {}",
                                      entry.length, total));
    // The frame was present, but the body may not be. With 50 trusted bytes, a 23-byte write at 36
    // needs bytes up to 59, so beyond becomes 36 and the entry is not listed.
    if (beyond(offset, entry.length))
      return listing;
    switch (entry.opcode) {
    case kTerminatorOpcode:
      if (entry.length != kTerminatorLength)
        return fail(offset, fmt::format("terminator length {}, expected 3", entry.length));
      // The terminator must end exactly at the total, in a trusted prefix as well: under a total
      // of 39 it is accepted only at offset 36.
      if (offset + kTerminatorLength != total)
        return fail(offset,
                    fmt::format("terminator before the end of the table (total length {})", total));
      listing.entries.push_back(entry);
      return listing;
    case kMemWriteOpcode: {
      if (entry.length != kMemWriteLength)
        return fail(offset, fmt::format("memory-write length {}, expected {}", entry.length,
                                        kMemWriteLength));
      // The fields follow the 3-byte frame back to back: width at 3, count at 7, address at 11 and
      // value at 19, which ends at 23, the length just checked.
      entry.width = read<std::uint32_t>(table, offset + 3);
      const auto count = read<std::uint32_t>(table, offset + 7);
      entry.address = read<std::uint64_t>(table, offset + 11);
      entry.value = read<std::uint32_t>(table, offset + 19);
      if (entry.width != kWidthUint32)
        return fail(offset, fmt::format("memory-write width {} is not the 32-bit width {}",
                                        entry.width, kWidthUint32));
      if (count != 1)
        return fail(offset, fmt::format("memory-write count {}, expected 1", count));
      break;
    }
    default:
      return fail(offset, fmt::format("unknown opcode 0x{:04X}", entry.opcode));
    }
    listing.entries.push_back(entry);
    offset += entry.length;
  }
  // The loop ends here only when the entries add up to the total without a terminator. For a
  // header and one write, 13 + 23 = 36, the fault is reported at offset 33.
  return fail(total - kTerminatorLength, "the table does not end with the terminator FF 00 03");
}

void S3Resume::suspend() {
  machine_.platform().resetDevices();
}

S3Resume::Result S3Resume::resume() {
  Result result;
  // Comes first so that the table's memory already holds the saved bytes again before any write is
  // replayed.
  lockBox_.restoreInPlace();

  const auto saved = lockBox_.data(Guid::parse(kBootScriptHeaderKey));
  if (!saved || saved->size() != 8) {
    result.error = "no boot-script address in the lock box";
    return result;
  }
  // Exactly 8 bytes were required above, which is what fills the 64-bit address.
  std::memcpy(&result.table, saved->data(), 8);
  if (result.table == 0)
    return result; // no entry was ever recorded: nothing to do

  // The only bytes of the table that the OS could not have written are those of the data copy,
  // which now lie restored over the table; the table's pages themselves are not read.
  const LockBox::Copy* copy = lockBox_.find(Guid::parse(kBootScriptDataKey));
  // All three conditions are needed: a copy exists, it was taken from the address just found, and
  // it is marked to be written back there.
  if (!copy || copy->source != result.table || (copy->attributes & lock_box::kRestoreInPlace) == 0) {
    result.error = fmt::format("no lock box copy of the boot script at 0x{:X} is restored in place: "
                               "nothing of it can be trusted",
                               result.table);
    return result;
  }
  const auto bytes = *lockBox_.data(copy->key);
  const ScriptListing listing = decodeBootScript(bytes, true);
  if (!listing.ok()) {
    result.error = listing.error;
    return result;
  }
  // This is not an error: ok() still holds, and the entries before the gap are replayed below. The
  // two offsets are relative to the start of the table.
  if (listing.beyond != 0) {
    result.skippedFrom = listing.beyond;
    result.skippedTo = listing.total;
    result.skipped = fmt::format(
        "the entries at offsets {} to {} were not replayed: the header's total length {} reaches "
        "past the {} bytes of the lock box copy, and those bytes lie in memory the OS can write",
        listing.beyond, listing.total, listing.total, bytes.size());
  }

  Platform& platform = machine_.platform();
  // Remembers who was running so that the name can be restored once the writes are done.
  const std::string outer = platform.running();
  platform.setRunning("resume");
  for (const auto& entry : listing.entries) {
    // The header and the terminator are in the listing too, but only frame the script.
    if (entry.opcode != script::kMemWriteOpcode)
      continue;
    // Always 4 bytes, as the decoder accepts no other width and a count of 1 only. Writes go out
    // in table order.
    platform.mmioWrite(entry.address, 4, entry.value);
    result.replayed.push_back(entry);
  }
  platform.setRunning(outer);
  return result;
}

} // namespace sim
