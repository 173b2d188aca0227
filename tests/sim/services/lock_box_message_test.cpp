// The lock box's message layout: the buffer a client builds, byte for byte, and the trace's
// reading of what a Communicate buffer holds, as a person reads it. The buffer comes from the
// module, so the reader must take any bytes without reading past them.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/platform/guids.h"
#include "sim/services/lock_box_message.h"

namespace {

namespace lock_box = sim::lock_box;
using lock_box::decode;

// A Communicate buffer of `operation` with `operands`, its key the bytes A0 to AF, its first
// `keep` bytes.
std::vector<std::uint8_t> message(std::uint32_t operation, std::vector<std::uint64_t> operands,
                                  std::size_t keep = ~std::size_t{0}) {
  sim::Guid key;
  for (unsigned i = 0; i < key.bytes.size(); ++i)
    key.bytes[i] = std::uint8_t(0xA0 + i);
  auto bytes =
      lock_box::encode({.operation = operation, .key = key, .operands = std::move(operands)});
  bytes.resize(std::min(keep, bytes.size()));
  return bytes;
}

// The encoder against a save of 39 bytes at 0x7F000000 under BootScriptDataKey, written out.
TEST(LockBoxMessage, EncodesTheClientsBufferByteForByte) {
  const auto bytes = lock_box::encode({.operation = lock_box::kSave,
                                       .key = sim::Guid::parse(sim::kBootScriptDataKey),
                                       .operands = {0x7F00'0000, 39}});
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{
                       0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D, 0x8B, 0x79, 0xD6, 0x88,
                       0xC2, 0xA3, 0xE1, 0xC0, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x01, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0xB9, 0xA6, 0xAE, 0xF5, 0xDC, 0x11, 0x43,
                       0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2, 0x00, 0x00, 0x00, 0x7F,
                       0x00, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Each operation's message: its header and operands.
  const std::pair<std::uint32_t, std::uint64_t> sizes[] = {{lock_box::kSave, 48},
                                                           {lock_box::kUpdate, 56},
                                                           {lock_box::kRestore, 48},
                                                           {lock_box::kSetAttributes, 40}};
  for (const auto& [code, size] : sizes)
    EXPECT_EQ(lock_box::messageSize(code), size) << code;
  EXPECT_FALSE(lock_box::messageSize(5));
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
    const auto request = decode(message(c.operation, c.values));
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->operation, c.name);
    EXPECT_EQ(request->operands, c.operands) << c.name;
    EXPECT_EQ(request->key.bytes[0], 0xA0) << c.name;
    EXPECT_EQ(request->key.bytes[15], 0xAF) << c.name;
  }
}

TEST(LockBoxDecode, TakesAnyBytesWithoutReadingPastThem) {
  // No operation of the lock box's: nothing to name.
  EXPECT_FALSE(decode(message(7, {1, 2})));
  // Cut inside the key: not a message.
  EXPECT_FALSE(decode(
      message(lock_box::kSave, {1, 2}, lock_box::kCommunicateHeaderSize + lock_box::kKeyAt + 4)));
  // Cut inside the operands: the ones present are read, the missing ones read as 0
  // (AddressSanitizer watches for a read past the buffer).
  const auto cut = decode(message(lock_box::kUpdate, {36, 0x7EFFF024, 23},
                                  lock_box::kCommunicateHeaderSize + lock_box::kOperandsAt + 8));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->operands[0].second, 36u);
  EXPECT_EQ(cut->operands[1].second, 0u);
  EXPECT_EQ(cut->operands[2].second, 0u);
}

} // namespace
