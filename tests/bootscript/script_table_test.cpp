// The table operations, driven directly on the host-compiled recorder: the image exposes them
// only through slot 9, which always asks for one memory write's bytes, while the boundaries below
// need entries of chosen sizes and records in chosen states.
#include "boot_fixture.h"

#include <numeric>

namespace bootscript_test {
namespace {

constexpr std::uint64_t kPage = 4096;

class ScriptTable : public BootTest {
protected:
  void SetUp() override {
    Boot& b = make(sim::Runner::host);
    dxe = &b.start();
    b.platform.log().clear();
  }
  Boot& b() { return *boot; }
  std::uint64_t recordAddress() { return b().pcd.get(kDxeToken); }
  void setRecord(const Record& record) { b().memory().store(recordAddress(), record); }
  // A pattern over the used part of the table, so that moves can be followed.
  std::vector<std::uint8_t> fill(const Record& record) {
    std::vector<std::uint8_t> bytes(record.usedLength - script::kHeaderLength);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    b().memory().write(record.scriptAddress + script::kHeaderLength, bytes.data(), bytes.size());
    return b().memory().bytes(record.scriptAddress, record.usedLength);
  }

  sim::DxePhase::Instance* dxe = nullptr;
};

TEST_F(ScriptTable, FirstReservationCreatesTheTableWithItsHeader) {
  const std::uint64_t entry = b().reserve(*dxe, kEntryLength);
  const Record record = b().bootRecord();
  EXPECT_EQ(entry, record.scriptAddress + script::kHeaderLength);
  EXPECT_EQ(record.usedLength, kOneEntry);
  EXPECT_EQ(record.pageCount, 4);
  EXPECT_EQ(record.isLocked, 0);
  EXPECT_EQ(b().bs().acpiNvs().blocks().at(record.scriptAddress).pages, 4u);
  EXPECT_LT(record.scriptAddress, 0x1'0000'0000u);
  const auto header = b().table(9);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.begin() + 3),
            (std::vector<std::uint8_t>{0xAA, 0x00, 0x0D}));
  EXPECT_EQ(b().memory().load<std::uint32_t>(record.scriptAddress + script::kTotalLengthAt), 0u);
  EXPECT_EQ(b().platform.log().callNames(), std::vector<std::string>{"AllocatePages"});
}

TEST_F(ScriptTable, ZeroLengthReservationReturnsTheEnd) {
  const std::uint64_t first = b().reserve(*dxe, 0);
  const Record created = b().bootRecord();
  EXPECT_EQ(first, created.scriptAddress + script::kHeaderLength) << "the table is created first";
  EXPECT_EQ(created.usedLength, script::kHeaderLength);
  b().reserve(*dxe, kEntryLength);
  EXPECT_EQ(b().reserve(*dxe, 0), created.scriptAddress + kOneEntry);
  EXPECT_EQ(b().bootRecord().usedLength, kOneEntry);
}

struct GrowthCase {
  std::uint32_t usedLength;
  std::uint8_t entryLength;
  bool grows;
};

TEST_F(ScriptTable, GrowsByTwoPagesWhenTheEntryWouldReachTheReserve) {
  // Below the 2-page reserve of a new table, the terminator included.
  constexpr std::uint32_t kRoom = 8192 - script::kTerminatorLength;
  const GrowthCase cases[] = {
      {kRoom - kEntryLength, kEntryLength, false}, // exact fit below the 2-page reserve
      {kRoom - kEntryLength + 1, kEntryLength, true},
      {kRoom - 255, 255, false},
      {kRoom, 0, false},
      {kRoom + 1, 0, true},
  };
  for (const auto& c : cases) {
    SetUp();
    b().reserve(*dxe, 0);
    Record before = b().bootRecord();
    before.usedLength = c.usedLength;
    setRecord(before);
    const auto used = fill(before);
    b().platform.log().clear();

    const std::uint64_t entry = b().reserve(*dxe, c.entryLength);
    const Record after = b().bootRecord();
    SCOPED_TRACE(testing::Message() << "used " << c.usedLength << " + " << int(c.entryLength));
    EXPECT_TRUE(b().platform.violations().empty());
    EXPECT_EQ(after.usedLength, c.usedLength + c.entryLength);
    EXPECT_EQ(entry, after.scriptAddress + c.usedLength) << "same offset, in the pages in use";
    if (!c.grows) {
      EXPECT_EQ(after, (Record{before.scriptAddress, after.usedLength, 4, 0, 0}));
      EXPECT_TRUE(b().platform.log().calls().empty());
      continue;
    }
    EXPECT_NE(after.scriptAddress, before.scriptAddress);
    EXPECT_EQ(after.pageCount, 6);
    EXPECT_EQ(b().memory().bytes(after.scriptAddress, c.usedLength), used) << "moved";
    const auto& calls = b().platform.log().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "AllocatePages");
    EXPECT_EQ(calls[0].args[2], 6u);
    EXPECT_EQ(calls[1].name, "FreePages");
    EXPECT_EQ(calls[1].args, (std::vector<std::uint64_t>{before.scriptAddress, 4}));
    EXPECT_FALSE(b().bs().acpiNvs().blocks().count(before.scriptAddress)) << "old pages freed";
  }
}

TEST_F(ScriptTable, FailedGrowthKeepsTheOldTableForShorterEntries) {
  b().reserve(*dxe, 0);
  Record before = b().bootRecord();
  before.usedLength = 8192 - script::kTerminatorLength - 20;
  setRecord(before);
  b().platform.inject({"AllocatePages", status::outOfResources, 0});
  EXPECT_EQ(b().reserve(*dxe, kEntryLength), 0u);
  EXPECT_EQ(b().bootRecord(), before);
  EXPECT_EQ(b().platform.callCount("FreePages"), 0u);
  EXPECT_EQ(b().reserve(*dxe, 20), before.scriptAddress + before.usedLength);
}

TEST_F(ScriptTable, FailedCreationLeavesTheRecordEmpty) {
  b().platform.inject({"AllocatePages", status::outOfResources, 0});
  EXPECT_EQ(b().reserve(*dxe, kEntryLength), 0u);
  EXPECT_EQ(b().bootRecord(), Record{});
}

TEST_F(ScriptTable, PageCountThatWouldWrapIsNotGrown) {
  b().reserve(*dxe, 0);
  Record huge = b().bootRecord();
  huge.pageCount = 0xFFFE;
  huge.usedLength = 0xFFFE * kPage - 2 * kPage - script::kTerminatorLength;
  setRecord(huge);
  b().platform.log().clear();
  EXPECT_EQ(b().reserve(*dxe, 1), 0u);
  EXPECT_EQ(b().bootRecord(), huge);
  EXPECT_TRUE(b().platform.log().calls().empty()) << "no allocation is even tried";
}

TEST_F(ScriptTable, LockedTableOutsideSmramTakesNoEntry) {
  b().reserve(*dxe, kEntryLength);
  b().dxeReadyToLock();
  const Record locked = b().bootRecord();
  const auto bytes = b().table(kOneEntryClosed);
  b().platform.log().clear();
  EXPECT_EQ(b().reserve(*dxe, kEntryLength), 0u);
  EXPECT_EQ(b().reserve(*dxe, 0), 0u);
  EXPECT_EQ(b().bootRecord(), locked);
  EXPECT_EQ(b().table(kOneEntryClosed), bytes);
  EXPECT_TRUE(b().platform.log().calls().empty());
}

TEST_F(ScriptTable, LockClosesTheTableAndSavesItUnderThreeKeys) {
  const std::uint64_t entry = b().reserve(*dxe, kEntryLength);
  std::vector<std::uint8_t> written(kEntryLength, 0x5A);
  b().memory().write(entry, written.data(), written.size());
  b().sync(*dxe, entry);
  EXPECT_TRUE(b().lockBox.messages().empty()) << "nothing is mirrored before the lock";

  b().dxeReadyToLock();
  const Record record = b().bootRecord();
  EXPECT_EQ(record, (Record{record.scriptAddress, kOneEntry, 4, 1, 0}));
  const auto table = b().table(kOneEntryClosed);
  EXPECT_EQ(std::vector<std::uint8_t>(table.end() - script::kTerminatorLength, table.end()),
            (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
  EXPECT_EQ(b().memory().load<std::uint32_t>(record.scriptAddress + script::kTotalLengthAt),
            kOneEntryClosed);
  EXPECT_EQ(b().sent(),
            (std::vector<Sent>{save(kDataKey, record.scriptAddress, kOneEntryClosed),
                               setAttributes(kDataKey),
                               save(kBootTimeKey, record.scriptAddress, kOneEntryClosed),
                               save(kHeaderKey, recordAddress(), 8), setAttributes(kHeaderKey)}));
  EXPECT_EQ(b().lockBox.data(kDataKey), table);
  EXPECT_EQ(b().lockBox.data(kBootTimeKey), table);
  EXPECT_EQ(b().lockBox.find(kBootTimeKey)->attributes, 0u);
  std::vector<std::uint8_t> address(8);
  sim::le::write<std::uint64_t>(address, 0, record.scriptAddress);
  EXPECT_EQ(b().lockBox.data(kHeaderKey), address);
}

TEST_F(ScriptTable, CloseWithoutTableWritesNothing) {
  // Closing is called directly on a record whose table address is still zero; it must not mark or
  // count anything there.
  b().internals(*dxe).call<void>("ScriptCloseTable");
  EXPECT_EQ(b().bootRecord(), Record{});
}

TEST_F(ScriptTable, RecordLayoutOfALockedFourPageTable) {
  b().reserve(*dxe, kEntryLength);
  b().dxeReadyToLock();
  const auto bytes = b().memory().bytes(recordAddress(), 16);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end()),
            (std::vector<std::uint8_t>{0x24, 0, 0, 0, 0x04, 0, 0x01, 0x00}));
}

} // namespace
} // namespace bootscript_test
