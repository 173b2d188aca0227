// The boot-script table as this platform's recorder writes it and its resume path reads it: the
// one codec of the format on the host side. Its layout (the frame of every entry, the header,
// the memory write, the terminator), the encoders that build entries and tables byte for byte,
// and a decoder that checks the framing from end to end and lists what it found, the fields of
// the other PI opcodes included. Every host reader and writer of tables goes through here, so a
// change of the format is a change of this file and of the module that writes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

namespace script {

using Bytes = std::vector<std::uint8_t>;

// The frame every entry begins with, the header and the terminator included: the opcode, then
// the length of the whole entry, frame included.
inline constexpr std::size_t kOpcodeAt = 0; // UINT16
inline constexpr std::size_t kLengthAt = 2; // UINT8
inline constexpr std::uint8_t kFrameLength = 3;

// The header, at offset 0 of every table.
inline constexpr std::uint16_t kHeaderOpcode = 0x00AA;
inline constexpr std::uint8_t kHeaderLength = 13;
inline constexpr std::size_t kTotalLengthAt =
    5; // UINT32: 0 while open, the closed length after a close
// Bytes of the header the recorder never writes: they keep what the fresh page held.
struct Field {
  std::size_t at, length;
};
inline constexpr Field kHeaderReserved[] = {{3, 2}, {9, 4}};

// The recorder's memory write: one 32-bit write of the data to the address.
inline constexpr std::uint16_t kMemWriteOpcode = 0x0002;
inline constexpr std::uint8_t kMemWriteLength = 23;
inline constexpr std::size_t kWidthAt = 3;    // UINT32: the PI width code
inline constexpr std::size_t kCountAt = 7;    // UINT32
inline constexpr std::size_t kAddressAt = 11; // UINT64
inline constexpr std::size_t kDataAt = 19;    // count elements of the width
inline constexpr std::uint32_t kWidthUint32 = 2;

// The terminator: its frame alone, FF 00 03.
inline constexpr std::uint16_t kTerminatorOpcode = 0x00FF;
inline constexpr std::uint8_t kTerminatorLength = 3;

// The length of a table with `used` bytes in use (header and entries) once it is closed: what
// the header's total length says, and what the lock box keeps.
constexpr std::uint32_t closedLength(std::uint32_t used) {
  return used + kTerminatorLength;
}
// How much of a table whose record says `used` bytes are in use a reader may take as the
// table's: its header at least, the terminator behind the used bytes included.
constexpr std::uint64_t extent(std::uint32_t used) {
  return std::max<std::uint64_t>(std::uint64_t{used} + kTerminatorLength, kHeaderLength);
}

// --- Encoders ---------------------------------------------------------------------------------
// An entry: the frame of `opcode` around `fields`. Throws std::length_error when the entry does
// not fit the length byte.
Bytes frame(std::uint16_t opcode, std::span<const std::uint8_t> fields);
// The recorder's memory write of `value` to `address`, byte for byte.
Bytes memWrite(std::uint64_t address, std::uint32_t value);
Bytes terminator();
// The header with `totalLength`, its reserved bytes `reserved`.
Bytes header(std::uint32_t totalLength, std::uint8_t reserved = 0);
// A closed table: the header (reserved bytes zero), `entries` back to back, the terminator, and
// the total length that says so.
Bytes table(std::span<const Bytes> entries);
Bytes table(std::initializer_list<Bytes> entries);

// In place, on a table's bytes (which must hold what is written):
// the header's frame and total length at offset 0, the reserved bytes left as they are;
void writeHeader(std::span<std::uint8_t> table, std::uint32_t totalLength);
// a close of a table with `used` bytes in use: the terminator at `used`, the total length after it;
void close(std::span<std::uint8_t> table, std::uint32_t used);
void setTotalLength(std::span<std::uint8_t> table, std::uint32_t totalLength);
// the header's total length (the table holds the header).
std::uint32_t totalLength(std::span<const std::uint8_t> table);
// Whether the terminator's bytes lie at `offset`.
bool terminatorAt(std::span<const std::uint8_t> table, std::uint64_t offset);

} // namespace script

// One field of an entry of the other PI opcodes: its name, its values (one, or one per element
// of a data buffer) and how to print them (the hex digits of one element; 0: decimal).
struct ScriptField {
  std::string name;
  std::vector<std::uint64_t> values;
  unsigned digits = 0;
  std::string unit; // after the value ("bytes", "us")
};

struct ScriptEntry {
  std::uint64_t offset = 0;
  std::uint16_t opcode = 0;
  std::uint8_t length = 0;
  std::uint32_t width = 0;   // memory writes only: the width code (2: 32 bits)
  std::uint32_t count = 0;   // memory writes only
  std::uint64_t address = 0; // memory writes only
  std::uint64_t value = 0;   // memory writes: the data; the header: its total length
  // The other PI opcodes (and a memory write of another length), where the entry's length is
  // the one its fields take; empty otherwise.
  std::vector<ScriptField> fields = {};
};
// The PI boot-script opcode's name ("MEM_WRITE", "IO_POLL", ...), or nothing for a code the
// format does not define.
const char* opcodeName(std::uint16_t opcode);
// Whether this entry's fields were read: the header, a memory write and the terminator at their
// place and length (what the recorder writes and resume replays), or an entry of another PI
// opcode whose length is the one its fields take. Other entries are listed by name, length and
// raw bytes.
bool fieldsDecoded(const ScriptEntry& entry);
// The fields of an entry of a PI opcode, laid out as this table lays out its memory write: the
// parameters of the PI save-state call in their order, packed little-endian after the 3-byte
// frame (a width code UINT32, a count UINT32, an address or port UINT64, the data as count
// elements of the width; a PCI segment UINT16; a delay or duration UINT64; an entry point
// UINT64). Nothing when the opcode is not a PI one or the entry's length is not the one its
// fields take.
std::optional<std::vector<ScriptField>> piFields(std::span<const std::uint8_t> entry);
// The bytes of one access of a memory write's width code (0: 1 byte ... 3: 8 bytes).
unsigned widthBytes(std::uint32_t widthCode);
// One line: hex offset, opcode name and code, length, and what the entry does.
std::string describe(const ScriptEntry& entry);
// The entry whose frame starts at `offset` of `table`, fields read by its opcode; nothing when
// its frame or its fields do not fit. Checks nothing else (decodeBootScript does).
std::optional<ScriptEntry> entryAt(std::span<const std::uint8_t> table, std::uint64_t offset);

struct ScriptListing {
  std::vector<ScriptEntry> entries; // header, memory writes and terminator, up to any fault
  std::string error;                // the first framing fault, naming its offset; empty if none
  // A trusted prefix shorter than the header's total length: the bytes from `beyond` up to the
  // total length were not decoded (0 when the whole table was).
  std::uint64_t beyond = 0, total = 0;
  std::string beyondWhy; // why the bytes from `beyond` on were not decoded
  bool ok() const { return error.empty(); }
};
// Decodes a table blob that starts with the header; bytes past its total length are ignored. A
// blob shorter than its total length is a fault, unless it is a trusted prefix of the table (the
// lock box copy): then the entries wholly inside it are listed and the rest is left undecoded.
// In a trusted prefix, an entry that reaches past the header's total length, or a terminator
// before it, also ends what is decoded (as a resume path stops at the terminator): the entries
// before it are sound, and nothing after it is taken.
// `listing`: for a person reading a table (boardsim script): an entry of any other opcode, or a
// memory write of another width or count, is listed with its frame instead of refused, as long
// as the framing holds. Resume decodes without it: what it cannot replay exactly, it refuses.
ScriptListing decodeBootScript(std::span<const std::uint8_t> table, bool trustedPrefix = false,
                               bool listing = false);
// The first framing fault of a whole table, as decodeBootScript(table) reports it (the same walk,
// the same checks); empty when the framing holds. Lists no entries: a check that runs after
// every call needs the verdict only.
std::string bootScriptFraming(std::span<const std::uint8_t> table);

} // namespace sim
