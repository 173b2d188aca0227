// A register table as a device declares it: power-on values, read-only bits, the access sizes each
// register takes, accesses that span registers where the block allows it, and offsets that no
// register holds.
#include <gtest/gtest.h>

#include "sim/board/registers.h"

namespace {

using sim::RegisterBlock;

// A small device: a dword with a read-only low byte, a byte register, a gap, a word that takes
// only 16-bit accesses.
RegisterBlock block(bool spanning) {
  // The block is 0x10 bytes long, but its registers cover only 0x0-0x4 and 0x8-0x9. The tests need
  // the rest as gaps.
  RegisterBlock b("test block", 0x10, spanning);
  // After the name come offset, size in bytes, power-on value and the mask of read-only bits, here
  // the low byte of CTRL.
  b.add({"CTRL", 0x0, 4, 0x1234'5678, 0x0000'00FF})
      .add({"FLAG", 0x4, 1, 0x5A})
      .add({"WORD", 0x8, 2, 0xBEEF, 0, sim::kWordAccess});
  return b;
}

// Lanes count from the low end: in 0x12345678 the two bytes at offset 2 are 0x1234 and the byte at
// offset 3 is 0x12.
TEST(RegisterBlock, ReadsPowerOnValuesByteLaneByByteLane) {
  const RegisterBlock b = block(true);
  EXPECT_EQ(b.read(0x0, 4), 0x1234'5678u);
  EXPECT_EQ(b.read(0x2, 2), 0x1234u);
  EXPECT_EQ(b.read(0x3, 1), 0x12u);
  EXPECT_EQ(b.read(0x4, 1), 0x5Au);
  EXPECT_EQ(b.value("WORD"), 0xBEEFu);
  EXPECT_EQ(b.names(0x0, 4), "CTRL");
}

TEST(RegisterBlock, WritesKeepReadOnlyBitsAndResetRestoresPowerOn) {
  RegisterBlock b = block(true);
  std::vector<std::string> told;
  // The callback gets the register and the value it had before the write, so a listener can
  // compare old and new.
  b.setOnWrite([&](const sim::Register& reg, std::uint32_t before) {
    told.push_back(reg.name + "@" + std::to_string(before));
  });
  b.write(0x0, 4, 0xFFFF'FFFF);
  EXPECT_EQ(b.read(0x0, 4), 0xFFFF'FF78u) << "the low byte is read-only";
  b.write(0x1, 1, 0x00);
  EXPECT_EQ(b.read(0x0, 4), 0xFFFF'0078u) << "a byte lane leaves the others";
  // Only read-only bits are addressed, so the stored value stays the same and no third entry is
  // added.
  b.write(0x0, 1, 0x00);
  // The old values in decimal: 305419896 is 0x12345678, the power-on value, and 4294967160 is
  // 0xFFFFFF78, left by the first write.
  EXPECT_EQ(told, (std::vector<std::string>{"CTRL@305419896", "CTRL@4294967160"}))
      << "a write that changes nothing tells nobody";
  b.reset();
  EXPECT_EQ(b.read(0x0, 4), 0x1234'5678u);
}

// The same access can depend on the kind of block: two bytes at offset 1 are refused as unaligned
// where accesses may span registers, but taken as part of CTRL where they may not.
TEST(RegisterBlock, RefusesWhatTheHardwareCannotTake) {
  const struct {
    const char* name;
    bool spanning;
    std::uint64_t offset;
    unsigned width;
    const char* refusal; // empty: taken
  } cases[] = {
      {"a gap between registers", true, 0x5, 1, "no register at offset 0x5"},
      {"a dword that runs into a gap", true, 0x4, 4, "no register at offset 0x5"},
      {"past the block", false, 0xE, 4, "runs past the registers"},
      {"a width the register does not take", true, 0x8, 1, "WORD takes 16-bit accesses"},
      {"eight bytes of a spanning block", true, 0x0, 8,
       "not a naturally aligned access of up to 32 bits"},
      {"unaligned in a spanning block", true, 0x1, 2, "not a naturally aligned access"},
      {"two registers at once in a block that keeps them apart", false, 0x2, 4,
       "crosses from CTRL into FLAG"},
      {"part of one register", false, 0x1, 2, ""},
      {"the whole word", true, 0x8, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reach = block(c.spanning).reach(c.offset, c.width);
    if (*c.refusal == 0) {
      EXPECT_TRUE(reach) << reach.refusal;
    } else {
      EXPECT_FALSE(reach);
      EXPECT_NE(reach.refusal.find(c.refusal), std::string::npos) << reach.refusal;
      // A refusal lists no registers at all, not even those before the trouble: the dword at 0x4
      // meets FLAG first and fails at 0x5.
      EXPECT_TRUE(reach.registers.empty());
    }
  }
}

TEST(RegisterBlock, ASpanningAccessNamesEachRegisterAndCarriesItsLanes) {
  RegisterBlock b("config", 8, true);
  // Three registers fill one dword: LOW in lanes 0-1, MID in lane 2, HIGH in lane 3. Together they
  // read 0x33221111.
  b.add({"LOW", 0, 2, 0x1111}).add({"MID", 2, 1, 0x22}).add({"HIGH", 3, 1, 0x33, 0xFF});
  EXPECT_EQ(b.names(0, 4), "LOW/MID/HIGH");
  EXPECT_EQ(b.read(0, 4), 0x3322'1111u);
  // Each register takes its own lanes of 0xAABBCCDD: LOW gets 0xCCDD, MID 0xBB, and HIGH keeps
  // 0x33.
  b.write(0, 4, 0xAABB'CCDD);
  EXPECT_EQ(b.read(0, 4), 0x33BB'CCDDu) << "HIGH is read-only";
  // Asking for names where no register lies gives an empty string and does not throw, unlike
  // looking up a value by an unknown name.
  EXPECT_EQ(b.names(4, 4), "") << "nothing there";
}

TEST(RegisterBlock, OverlappingOrOversizedRegistersAreAFaultOfTheTable) {
  RegisterBlock b("table", 8, true);
  b.add({"A", 0, 4});
  // B would take bytes 2-3, which A already holds as part of 0-3. C on the next line would take
  // 6-9 in a block of 8 bytes.
  EXPECT_THROW(b.add({"B", 2, 2}), std::logic_error);
  EXPECT_THROW(b.add({"C", 6, 4}), std::logic_error);
  EXPECT_THROW(b.value("D"), std::out_of_range);
}

} // namespace
