// Entries added after the lock by the instance that runs in SMRAM: the table stays where it
// is, is closed after every entry, and is checked against the SMRAM record before each one. Run
// on the host-compiled recorder, since only slot 9's fixed entry reaches it in the image.
#include "boot_fixture.h"

namespace bootscript_test {
namespace {

constexpr std::uint64_t kPage = 4096;

// A table with one boot-time entry (36 bytes in use), locked and switched to SMRAM.
class RuntimeEntry : public BootTest {
protected:
  void SetUp() override {
    Boot& b = make(sim::Runner::host);
    dxe = &b.start();
    smm = &b.start(true);
    const std::uint64_t entry = b.reserve(*dxe, 23);
    std::vector<std::uint8_t> bytes(23, 0x11);
    b.memory().write(entry, bytes.data(), bytes.size());
    b.dxeReadyToLock();
    b.smm.installSmmReadyToLock();
    table = b.smmRecord().scriptAddress;
    bootTimeTable = b.memory().bytes(table, 39);
    messages = b.lockBox.messages().size();
  }
  Boot& b() { return *boot; }
  std::uint32_t totalLength() { return b().memory().load<std::uint32_t>(table + 5); }
  std::vector<std::uint8_t> bytesAt(std::uint64_t offset, std::size_t length) {
    return b().memory().bytes(table + offset, length);
  }
  std::uint32_t dataCopyTotalLength() {
    const auto copy = *b().lockBox.data(kDataKey);
    std::uint32_t value;
    std::memcpy(&value, copy.data() + 5, 4);
    return value;
  }

  sim::DxePhase::Instance* dxe = nullptr;
  sim::DxePhase::Instance* smm = nullptr;
  std::uint64_t table = 0;
  std::vector<std::uint8_t> bootTimeTable;
  std::size_t messages = 0;
};

TEST_F(RuntimeEntry, SwitchCopiesTheLockedRecordAndTheSavedLength) {
  EXPECT_EQ(b().smmRecord(), (Record{table, 36, 4, 1, 1}));
  EXPECT_EQ(b().internals(*smm).global<std::uint64_t>("SavedScriptLength"), 39u);
}

TEST_F(RuntimeEntry, EachEntryClosesTheTableAndMirrorsTheTotalLength) {
  const std::uint64_t entry = b().reserve(*smm, 23);
  EXPECT_EQ(entry, table + 36) << "over the terminator";
  EXPECT_EQ(b().smmRecord().usedLength, 59u);
  EXPECT_EQ(bytesAt(59, 3), (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
  EXPECT_EQ(totalLength(), 62u);
  const std::uint64_t totalLengthCopy = parse(b().lockBox.messages().back()).operands[1];
  EXPECT_EQ(b().sent(messages), (std::vector<Sent>{update(5, totalLengthCopy, 4)}));
  EXPECT_EQ(dataCopyTotalLength(), 62u);
  EXPECT_EQ(b().bootRecord().usedLength, 36u) << "the boot-time record is left behind";
}

TEST_F(RuntimeEntry, SyncSendsOnlyTheBytesWithinTheSavedCopy) {
  const std::uint64_t first = b().reserve(*smm, 23);
  std::vector<std::uint8_t> entry = {0x02, 0x00, 0x17};
  entry.resize(23, 0x77);
  b().memory().write(first, entry.data(), entry.size());
  const std::size_t before = b().lockBox.messages().size();
  b().sync(*smm, first);
  EXPECT_EQ(b().sent(before), (std::vector<Sent>{update(36, first, 3)}));
  const auto copy = *b().lockBox.data(kDataKey);
  EXPECT_EQ(copy.size(), 39u) << "a copy never grows";
  EXPECT_EQ(std::vector<std::uint8_t>(copy.begin() + 36, copy.end()),
            (std::vector<std::uint8_t>{0x02, 0x00, 0x17}));

  const std::uint64_t second = b().reserve(*smm, 23);
  const std::size_t after = b().lockBox.messages().size();
  b().sync(*smm, second);
  b().sync(*smm, table - 1); // below the table: a huge offset
  EXPECT_EQ(b().lockBox.messages().size(), after) << "beyond the saved copy nothing is sent";
}

TEST_F(RuntimeEntry, SyncOutsideTheSmramInstanceSendsNothing) {
  b().sync(*dxe, table + 36);
  EXPECT_EQ(b().lockBox.messages().size(), messages);
}

struct FitCase {
  std::uint32_t usedLength;
  std::uint8_t entryLength;
  bool fits;
};

TEST_F(RuntimeEntry, FitsUpToTheLastPageButNeverGrows) {
  const FitCase cases[] = {
      {4 * kPage - 3 - 23, 23, true},
      {4 * kPage - 3 - 23 + 1, 23, false},
      {4 * kPage - 3, 0, true},
  };
  for (const auto& c : cases) {
    SetUp();
    Record record = b().smmRecord();
    record.usedLength = c.usedLength;
    b().memory().store(b().pcd.get(kSmmToken), record);
    b().memory().store<std::uint32_t>(table + 5, c.usedLength + 3);
    const unsigned allocations = b().platform.callCount("AllocatePages");

    const std::uint64_t entry = b().reserve(*smm, c.entryLength);
    SCOPED_TRACE(testing::Message() << "used " << c.usedLength << " + " << int(c.entryLength));
    EXPECT_EQ(entry, c.fits ? table + c.usedLength : 0);
    const std::uint32_t used = c.usedLength + (c.fits ? c.entryLength : 0);
    EXPECT_EQ(b().smmRecord().usedLength, used);
    EXPECT_EQ(totalLength(), used + 3);
    EXPECT_EQ(b().platform.callCount("AllocatePages"), allocations);
    if (c.entryLength != 0)
      EXPECT_EQ(dataCopyTotalLength(), used + 3) << "mirrored whether or not it fitted";
    else
      EXPECT_EQ(b().lockBox.messages().size(), messages) << "a zero-length entry sends nothing";
    EXPECT_TRUE(b().platform.violations().empty());
  }
}

TEST_F(RuntimeEntry, TamperedTotalLengthRebuildsFromTheBootTimeCopy) {
  b().reserve(*smm, 23); // a runtime entry that the rebuild drops
  b().memory().store<std::uint32_t>(table + 5, 0x1234);
  b().memory().store<std::uint8_t>(table + 20, 0xEE);
  const std::size_t before = b().lockBox.messages().size();

  const std::uint64_t entry = b().reserve(*smm, 23);
  EXPECT_EQ(entry, table + 36);
  EXPECT_EQ(b().smmRecord().usedLength, 59u);
  EXPECT_EQ(bytesAt(0, 5),
            std::vector<std::uint8_t>(bootTimeTable.begin(), bootTimeTable.begin() + 5));
  EXPECT_EQ(bytesAt(9, 27),
            std::vector<std::uint8_t>(bootTimeTable.begin() + 9, bootTimeTable.begin() + 36))
      << "the tampered entry byte is restored";
  const auto sent = b().sent(before);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], restore(kBootTimeKey, table, 39));
  EXPECT_EQ(sent[1], update(0, table, 39));
  EXPECT_EQ(sent[2].operands[0], 5u);
  EXPECT_EQ(dataCopyTotalLength(), 62u);
}

TEST_F(RuntimeEntry, TableThatCannotBeRebuiltTakesNoEntryAndStaysOutOfTheCopy) {
  b().memory().store<std::uint32_t>(table + 5, 0x1234);
  const auto dataCopy = b().lockBox.data(kDataKey);
  // The restore never reaches the lock box.
  b().platform.inject(
      {"Communicate", status::deviceError, b().platform.callCount("Communicate") + 1});
  EXPECT_EQ(b().reserve(*smm, 23), 0u);
  EXPECT_EQ(b().smmRecord().usedLength, 36u);
  EXPECT_EQ(b().lockBox.data(kDataKey), dataCopy);
  EXPECT_EQ(b().platform.callCount("Communicate"), messages + 1) << "no update after it";
}

TEST_F(RuntimeEntry, RecordThatWasNeverGivenATableTakesNoEntry) {
  Record record = b().smmRecord();
  record.scriptAddress = 0;
  b().memory().store(b().pcd.get(kSmmToken), record);
  b().platform.log().clear();
  EXPECT_EQ(b().reserve(*smm, 23), 0u);
  EXPECT_TRUE(b().platform.log().calls().empty());
}

} // namespace
} // namespace bootscript_test
