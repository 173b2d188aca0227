// The trace's reading of lock box messages: what a Communicate buffer holds, as a person reads it.
// The buffer comes from the module, so the reader must take any bytes without reading past them.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/services/lock_box.h"

namespace {

using sim::LockBox;

// A Communicate buffer: the 24-byte header, then the operation, its size, the status slot, the
// key and the operands.
LockBox::Message message(std::uint32_t operation, std::vector<std::uint64_t> operands,
                         std::size_t keep = ~std::size_t{0}) {
  std::vector<std::uint8_t> bytes(sim::lock_box::kCommunicateHeaderSize + 32 + 8 * operands.size());
  std::uint8_t* m = bytes.data() + sim::lock_box::kCommunicateHeaderSize;
  std::memcpy(m, &operation, 4);
  for (unsigned i = 0; i < 16; ++i)
    m[16 + i] = std::uint8_t(0xA0 + i);
  for (std::size_t i = 0; i < operands.size(); ++i)
    std::memcpy(m + 32 + 8 * i, &operands[i], 8);
  bytes.resize(std::min(keep, bytes.size()));
  return {bytes, bytes.size(), std::nullopt};
}

TEST(LockBoxDecode, NamesEachOperationAndItsOperands) {
  using Operands = std::vector<std::pair<std::string, std::uint64_t>>;
  const struct {
    std::uint32_t operation;
    std::vector<std::uint64_t> values;
    std::string name;
    Operands operands;
  } cases[] = {
      {sim::lock_box::kSave,
       {0x7EFFF000, 39},
       "save",
       {{"DataAddress", 0x7EFFF000}, {"DataSize", 39}}},
      {sim::lock_box::kUpdate,
       {36, 0x7EFFF024, 23},
       "update",
       {{"ByteOffset", 36}, {"DataAddress", 0x7EFFF024}, {"DataSize", 23}}},
      {sim::lock_box::kRestore,
       {0x7EFFF000, 39},
       "restore",
       {{"DataAddress", 0x7EFFF000}, {"DataSize", 39}}},
      {sim::lock_box::kSetAttributes, {1}, "set attributes", {{"AttributeBits", 1}}},
  };
  for (const auto& c : cases) {
    const auto request = LockBox::decode(message(c.operation, c.values));
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->operation, c.name);
    EXPECT_EQ(request->operands, c.operands) << c.name;
    EXPECT_EQ(request->key.bytes[0], 0xA0) << c.name;
    EXPECT_EQ(request->key.bytes[15], 0xAF) << c.name;
  }
}

TEST(LockBoxDecode, TakesAnyBytesWithoutReadingPastThem) {
  // No operation of the lock box's: nothing to name.
  EXPECT_FALSE(LockBox::decode(message(7, {1, 2})));
  // Cut inside the key: not a message.
  EXPECT_FALSE(LockBox::decode(
      message(sim::lock_box::kSave, {1, 2}, sim::lock_box::kCommunicateHeaderSize + 20)));
  // Cut inside the operands: the ones present are read, the missing ones read as 0
  // (AddressSanitizer watches for a read past the buffer).
  const auto cut = LockBox::decode(message(sim::lock_box::kUpdate, {36, 0x7EFFF024, 23},
                                           sim::lock_box::kCommunicateHeaderSize + 32 + 8));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->operands[0].second, 36u);
  EXPECT_EQ(cut->operands[1].second, 0u);
  EXPECT_EQ(cut->operands[2].second, 0u);
}

} // namespace
