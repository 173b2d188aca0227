// The boot-script decoder on table blobs: what it lists of a well-framed table, the framing
// faults it refuses with their offset, and a torn lock box copy read as a trusted prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sim/s3/boot_script.h"

namespace {

// A closed table: header, the given entries, terminator.
std::vector<std::uint8_t> tableOf(const std::vector<std::vector<std::uint8_t>>& entries) {
  std::vector<std::uint8_t> table = {0xAA, 0x00, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& entry : entries)
    table.insert(table.end(), entry.begin(), entry.end());
  table.insert(table.end(), {0xFF, 0x00, 0x03});
  const auto total = static_cast<std::uint32_t>(table.size());
  std::memcpy(table.data() + 5, &total, 4);
  return table;
}
std::vector<std::uint8_t> memWrite(std::uint64_t address, std::uint32_t value) {
  std::vector<std::uint8_t> entry = {0x02, 0x00, 0x17, 0x02, 0, 0, 0, 0x01, 0, 0, 0};
  for (int i = 0; i < 8; ++i)
    entry.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
  for (int i = 0; i < 4; ++i)
    entry.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return entry;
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
  std::function<void(std::vector<std::uint8_t>&)> mutate;
};

TEST(BootScriptDecoder, RefusesFramingFaultsNamingTheOffset) {
  auto setTotal = [](std::vector<std::uint8_t>& t, std::uint32_t total) {
    std::memcpy(t.data() + 5, &total, 4);
  };
  const FramingCase cases[] = {
      {"boot script offset 0: header opcode 0x00AB", [](auto& t) { t[0] = 0xAB; }},
      {"boot script offset 0: header length 12", [](auto& t) { t[2] = 12; }},
      {"boot script offset 5: total length 15 leaves no room", [&](auto& t) { setTotal(t, 15); }},
      {"boot script offset 5: total length 40 reaches past", [&](auto& t) { setTotal(t, 40); }},
      {"boot script offset 13: memory-write length 22", [](auto& t) { t[15] = 22; }},
      {"boot script offset 13: entry of length 30 reaches past", [](auto& t) { t[15] = 30; }},
      {"boot script offset 13: entry length 2 is shorter", [](auto& t) { t[15] = 2; }},
      {"boot script offset 13: unknown opcode 0x0003", [](auto& t) { t[13] = 3; }},
      {"boot script offset 13: memory-write width 1", [](auto& t) { t[16] = 1; }},
      {"boot script offset 13: memory-write count 2", [](auto& t) { t[20] = 2; }},
      {"boot script offset 36: terminator length 4",
       [&](auto& t) {
         t[38] = 4;
         t.push_back(0);
         setTotal(t, 40);
       }},
      {"boot script offset 36: unknown opcode 0x00FE", [](auto& t) { t[36] = 0xFE; }},
      {"boot script offset 36: entry frame reaches past the total length 38",
       [&](auto& t) {
         t.resize(38);
         setTotal(t, 38);
       }},
      {"boot script offset 36: terminator before the end",
       [&](auto& t) {
         t.insert(t.end(), {0xFF, 0x00, 0x03});
         setTotal(t, 42);
       }},
      {"boot script offset 56: the table does not end with the terminator",
       [&](auto& t) {
         const auto entry = memWrite(0, 0);
         t.resize(36);
         t.insert(t.end(), entry.begin(), entry.end());
         setTotal(t, 59);
       }},
  };
  for (const auto& c : cases) {
    auto table = tableOf({memWrite(0x80F2'A480, 1)});
    c.mutate(table);
    const auto listing = sim::decodeBootScript(table);
    EXPECT_EQ(listing.error.rfind(c.expected, 0), 0u) << listing.error;
  }
}

// A lock box copy torn by a lost runtime message is a trusted prefix that ends early: the entries
// before the tear are replayed and the rest is skipped, with why. The same bytes as a whole table
// (boardsim script) are still refused.
TEST(BootScriptDecoder, TornTrustedCopyEndsWhereItTears) {
  const struct {
    const char* name;
    std::uint32_t total;        // the header's total length in the copy
    bool entryOverTerminator;   // the next entry's frame lies where the terminator was
    std::uint64_t beyond;
    const char* why;
  } cases[] = {
      {"the length update lost, the entry's frame sent", 39, true, 36, "the entry at 36 of length 23 reaches past"},
      {"the entry's frame lost, the length update sent", 62, false, 39, "the terminator at 36 ends the script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = tableOf({memWrite(0x80F2'A480, 1)});
    ASSERT_EQ(copy.size(), 39u);
    std::memcpy(copy.data() + 5, &c.total, 4);
    if (c.entryOverTerminator)
      copy[36] = 0x02, copy[37] = 0x00, copy[38] = 23;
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
