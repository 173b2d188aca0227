// The boot-script decoder on table blobs: what it lists of a well-framed table, the framing
// faults it refuses with their offset, and a torn lock box copy read as a trusted prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "sim/s3/boot_script.h"

namespace {

namespace script = sim::script;
using Bytes = script::Bytes;

// A closed table of the recorder's memory writes.
Bytes tableOf(std::initializer_list<Bytes> entries) {
  return script::table(entries);
}
Bytes memWrite(std::uint64_t address, std::uint32_t value) {
  return script::memWrite(address, value);
}

// The encoders against the bytes of the format, written out: everything else of the host side
// builds its tables through them.
TEST(BootScriptCodec, EncodesTheRecordersBytes) {
  EXPECT_EQ(memWrite(0x80F2'A480, 0xFFF3'18C6),
            (Bytes{0x02, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80,
                   0xA4, 0xF2, 0x80, 0x00, 0x00, 0x00, 0x00, 0xC6, 0x18, 0xF3, 0xFF}));
  EXPECT_EQ(script::terminator(), (Bytes{0xFF, 0x00, 0x03}));
  EXPECT_EQ(script::header(0x1234, 0xAF),
            (Bytes{0xAA, 0x00, 0x0D, 0xAF, 0xAF, 0x34, 0x12, 0x00, 0x00, 0xAF, 0xAF, 0xAF, 0xAF}));
  EXPECT_EQ(tableOf({}),
            (Bytes{0xAA, 0x00, 0x0D, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x03}));
  EXPECT_EQ(script::frame(0x0107, Bytes{0xE1, 0xE2}), (Bytes{0x07, 0x01, 0x05, 0xE1, 0xE2}));
  EXPECT_THROW(script::frame(0x0007, Bytes(253)), std::length_error)
      << "256 bytes: no length byte holds it";
  EXPECT_EQ(script::frame(0x0007, Bytes(252)).size(), 255u);
}

// What the recorder does in place: the header written over a fresh page keeps its reserved
// bytes, and a close puts the terminator behind the used bytes and says so in the header.
TEST(BootScriptCodec, WritesHeaderAndCloseInPlace) {
  Bytes table(40, 0x5A);
  script::writeHeader(table, 0);
  EXPECT_EQ(Bytes(table.begin(), table.begin() + 13),
            (Bytes{0xAA, 0x00, 0x0D, 0x5A, 0x5A, 0, 0, 0, 0, 0x5A, 0x5A, 0x5A, 0x5A}));
  script::close(table, 36);
  EXPECT_EQ(Bytes(table.begin() + 36, table.begin() + 39), (Bytes{0xFF, 0x00, 0x03}));
  EXPECT_EQ(table[39], 0x5A) << "nothing written past the terminator";
  EXPECT_EQ(script::totalLength(table), 39u);
  EXPECT_EQ(script::closedLength(36), 39u);
  EXPECT_TRUE(script::terminatorAt(table, 36));
  EXPECT_FALSE(script::terminatorAt(table, 35));
  EXPECT_FALSE(script::terminatorAt(table, 38)) << "two bytes left cannot hold it";
  EXPECT_EQ(script::extent(36), 39u);
  EXPECT_EQ(script::extent(0), 13u) << "a record that claims nothing in use still names a header";
}

TEST(BootScriptDecoder, ListsEveryEntryOfAWellFramedTable) {
  const auto listing = sim::decodeBootScript(
      tableOf({memWrite(0x80F2'A480, 0xFFF3'18C6), memWrite(0xFED0'0010, 0x1234'5678)}));
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.entries.size(), 4u);
  EXPECT_EQ(listing.entries[0].value, 62u) << "the header's total length";
  EXPECT_EQ(listing.entries[1].offset, 13u);
  EXPECT_EQ(listing.entries[1].address, 0x80F2'A480u);
  EXPECT_EQ(listing.entries[1].value, 0xFFF3'18C6u);
  EXPECT_EQ(listing.entries[2].offset, 36u);
  EXPECT_EQ(listing.entries[3].offset, 59u);
  EXPECT_EQ(listing.entries[3].opcode, 0xFF);
  EXPECT_EQ(sim::describe(listing.entries[1]),
            "0x000D  MEM_WRITE (0x0002), length 23: width 4 bytes, address 0x80F2A480, count 1, "
            "value 0xFFF318C6");
}

struct FramingCase {
  const char* expected; // the start of the error
  std::function<void(Bytes&)> mutate;
};

// The table of one memory write: the entry at 13, the terminator at 36.
constexpr std::size_t kEntry = script::kHeaderLength;
constexpr std::size_t kEnd = kEntry + script::kMemWriteLength;

TEST(BootScriptDecoder, RefusesFramingFaultsNamingTheOffset) {
  auto setTotal = [](Bytes& t, std::uint32_t total) { script::setTotalLength(t, total); };
  const Bytes terminator = script::terminator();
  const FramingCase cases[] = {
      {"boot script offset 0: header opcode 0x00AB", [](auto& t) { t[script::kOpcodeAt] = 0xAB; }},
      {"boot script offset 0: header length 12", [](auto& t) { t[script::kLengthAt] = 12; }},
      {"boot script offset 5: total length 15 leaves no room", [&](auto& t) { setTotal(t, 15); }},
      {"boot script offset 5: total length 40 reaches past", [&](auto& t) { setTotal(t, 40); }},
      {"boot script offset 13: memory-write length 22",
       [](auto& t) { t[kEntry + script::kLengthAt] = 22; }},
      {"boot script offset 13: entry of length 30 reaches past",
       [](auto& t) { t[kEntry + script::kLengthAt] = 30; }},
      {"boot script offset 13: entry length 2 is shorter",
       [](auto& t) { t[kEntry + script::kLengthAt] = 2; }},
      {"boot script offset 13: unknown opcode 0x0003",
       [](auto& t) { t[kEntry + script::kOpcodeAt] = 3; }},
      {"boot script offset 13: memory-write width 1",
       [](auto& t) { t[kEntry + script::kWidthAt] = 1; }},
      {"boot script offset 13: memory-write count 2",
       [](auto& t) { t[kEntry + script::kCountAt] = 2; }},
      {"boot script offset 36: terminator length 4",
       [&](auto& t) {
         t[kEnd + script::kLengthAt] = 4;
         t.push_back(0);
         setTotal(t, 40);
       }},
      {"boot script offset 36: unknown opcode 0x00FE",
       [](auto& t) { t[kEnd + script::kOpcodeAt] = 0xFE; }},
      {"boot script offset 36: entry frame reaches past the total length 38",
       [&](auto& t) {
         t.resize(kEnd + 2);
         setTotal(t, 38);
       }},
      {"boot script offset 36: terminator before the end",
       [&](auto& t) {
         t.insert(t.end(), terminator.begin(), terminator.end());
         setTotal(t, 42);
       }},
      {"boot script offset 56: the table does not end with the terminator",
       [&](auto& t) {
         const auto entry = memWrite(0, 0);
         t.resize(kEnd);
         t.insert(t.end(), entry.begin(), entry.end());
         setTotal(t, 59);
       }},
  };
  for (const auto& c : cases) {
    auto table = tableOf({memWrite(0x80F2'A480, 1)});
    c.mutate(table);
    const auto listing = sim::decodeBootScript(table);
    EXPECT_EQ(listing.error.rfind(c.expected, 0), 0u) << listing.error;
    // The verdict alone, as the randomised boots check a closed table after every call.
    EXPECT_EQ(sim::bootScriptFraming(table), listing.error);
  }
  EXPECT_EQ(sim::bootScriptFraming(tableOf({memWrite(0x80F2'A480, 1), memWrite(0, 2)})), "");
}

// A lock box copy torn by a lost runtime message is a trusted prefix that ends early: the entries
// before the tear are replayed and the rest is skipped, with why. The same bytes as a whole table
// (boardsim script) are still refused.
TEST(BootScriptDecoder, TornTrustedCopyEndsWhereItTears) {
  const struct {
    const char* name;
    std::uint32_t total;      // the header's total length in the copy
    bool entryOverTerminator; // the next entry's frame lies where the terminator was
    std::uint64_t beyond;
    const char* why;
  } cases[] = {
      {"the length update lost, the entry's frame sent", 39, true, 36,
       "the entry at 36 of length 23 reaches past"},
      {"the entry's frame lost, the length update sent", 62, false, 39,
       "the terminator at 36 ends the script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = tableOf({memWrite(0x80F2'A480, 1)});
    ASSERT_EQ(copy.size(), 39u);
    script::setTotalLength(copy, c.total);
    if (c.entryOverTerminator) { // the frame of the next memory write, where the terminator was
      const Bytes frame = memWrite(0, 0);
      std::copy_n(frame.begin(), script::kFrameLength, copy.begin() + kEnd);
    }
    const auto trusted = sim::decodeBootScript(copy, true);
    ASSERT_TRUE(trusted.ok()) << trusted.error;
    EXPECT_EQ(trusted.beyond, c.beyond);
    EXPECT_EQ(trusted.beyondWhy.rfind(c.why, 0), 0u) << trusted.beyondWhy;
    ASSERT_GE(trusted.entries.size(), 2u);
    EXPECT_EQ(trusted.entries[1].value, 1u) << "the entry before the tear";
    EXPECT_FALSE(sim::decodeBootScript(copy).ok()) << "as a whole table it is refused";
  }
}

} // namespace
