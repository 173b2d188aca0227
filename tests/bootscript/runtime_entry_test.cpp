// Entries added after the lock by the instance that runs in SMRAM: the table stays where it
// is, is closed after every entry, and is checked against the SMRAM record before each one. Run
// on the host-compiled recorder, since only slot 9's fixed entry reaches it in the image.
#include "boot_fixture.h"

#include "sim/board/memory_map.h"

namespace bootscript_test {
namespace {

constexpr std::uint64_t kPage = 4096;

// A table with one boot-time entry (kOneEntry bytes in use), locked and switched to SMRAM. The lock
// box either locks at SMM ready-to-lock, as trusted ones do (every runtime update is then refused),
// or stays open (the parameter): the recorder must be sound on both.
class RuntimeEntry : public BootTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    Boot& b = make(sim::Runner::host, {.lockBoxOpenAfterLock = open()});
    dxe = &b.start();
    smm = &b.start(true);
    const std::uint64_t entry = b.reserve(*dxe, kEntryLength);
    const Bytes bytes(kEntryLength, 0x11);
    b.memory().write(entry, bytes.data(), bytes.size());
    b.dxeReadyToLock();
    b.smm.installSmmReadyToLock();
    table = b.smmRecord().scriptAddress;
    bootTimeTable = b.memory().bytes(table, kOneEntryClosed);
    messages = b.lockBox.messages().size();
    staged = b.internals(*smm).address("StagedEntry");
  }
  bool open() const { return GetParam(); }
  Boot& b() { return *boot; }
  std::uint32_t totalLength() {
    return b().memory().load<std::uint32_t>(table + script::kTotalLengthAt);
  }
  std::vector<std::uint8_t> bytesAt(std::uint64_t offset, std::size_t length) {
    return b().memory().bytes(table + offset, length);
  }
  std::vector<std::uint8_t> dataCopy() { return *b().lockBox.data(kDataKey); }
  std::uint32_t dataCopyTotalLength() { return script::totalLength(dataCopy()); }
  // What a locking lock box answers to every change after the lock.
  std::uint64_t changeAnswer() const { return open() ? status::success : status::accessDenied; }
  // Reserves and writes one runtime entry as slot 9 does; where the caller was told to write it.
  std::uint64_t addEntry(std::uint8_t fill) {
    const std::uint64_t entry = b().reserve(*smm, kEntryLength);
    const Bytes bytes = filledEntry(fill);
    if (entry != 0) {
      b().memory().write(entry, bytes.data(), bytes.size());
      b().sync(*smm, entry);
    }
    return entry;
  }

  sim::DxePhase::Instance* dxe = nullptr;
  sim::DxePhase::Instance* smm = nullptr;
  std::uint64_t table = 0, staged = 0;
  std::vector<std::uint8_t> bootTimeTable;
  std::size_t messages = 0;
};

TEST_P(RuntimeEntry, SwitchCopiesTheLockedRecordAndTheSavedLength) {
  EXPECT_EQ(b().smmRecord(), (Record{table, kOneEntry, 4, 1, 1}));
  EXPECT_EQ(b().internals(*smm).global<std::uint64_t>("SavedScriptLength"), kOneEntryClosed);
}

TEST_P(RuntimeEntry, EachEntryIsStagedInSmramClosesTheTableAndMirrorsTheTotalLength) {
  const std::uint64_t entry = b().reserve(*smm, kEntryLength);
  EXPECT_EQ(entry, staged) << "the caller writes the entry into the instance's own data";
  EXPECT_EQ(b().internals(*smm).global<std::uint32_t>("StagedOffset"), kOneEntry)
      << "over the terminator";
  EXPECT_EQ(b().smmRecord().usedLength, kTwoEntries);
  EXPECT_EQ(bytesAt(kTwoEntries, script::kTerminatorLength), script::terminator());
  EXPECT_EQ(totalLength(), kTwoEntriesClosed);
  const std::uint64_t totalLengthCopy = parse(b().lockBox.messages().back()).operands[1];
  EXPECT_EQ(b().sent(messages),
            (std::vector<Sent>{update(script::kTotalLengthAt, totalLengthCopy, 4)}));
  EXPECT_EQ(b().lockBox.messages().back().answer, changeAnswer());
  EXPECT_EQ(dataCopyTotalLength(), open() ? kTwoEntriesClosed : kOneEntryClosed);
  EXPECT_EQ(b().bootRecord().usedLength, kOneEntry) << "the boot-time record is left behind";
}

TEST_P(RuntimeEntry, SyncPutsTheEntryInTheTableAndSendsOnlyItsBytesWithinTheSavedCopy) {
  const std::uint64_t first = b().reserve(*smm, kEntryLength);
  const Bytes entry = filledEntry(0x77);
  b().memory().write(first, entry.data(), entry.size());
  // Another processor writes where the entry goes before the sync: what is sent and what lands
  // in the table is the staged entry all the same.
  const std::vector<std::uint8_t> junk = {0x02, 0x00, 0x03};
  b().memory().write(table + kOneEntry, junk.data(), junk.size());
  const std::size_t before = b().lockBox.messages().size();
  b().sync(*smm, first);
  // The entry's bytes up to the end of the saved copy: where the terminator was.
  EXPECT_EQ(b().sent(before),
            (std::vector<Sent>{update(kOneEntry, staged, script::kTerminatorLength)}));
  EXPECT_EQ(bytesAt(kOneEntry, kEntryLength), entry);
  const auto copy = dataCopy();
  EXPECT_EQ(copy.size(), kOneEntryClosed) << "a copy never grows";
  EXPECT_EQ(std::vector<std::uint8_t>(copy.begin() + kOneEntry, copy.end()),
            open() ? memWriteFrame() : script::terminator());

  const std::uint64_t second = b().reserve(*smm, kEntryLength);
  const std::size_t after = b().lockBox.messages().size();
  b().sync(*smm, second);
  EXPECT_EQ(b().lockBox.messages().size(), after) << "beyond the saved copy nothing is sent";
  EXPECT_EQ(bytesAt(kTwoEntries, script::kFrameLength), memWriteFrame());
}

TEST_P(RuntimeEntry, SyncOutsideTheSmramInstanceSendsNothing) {
  b().sync(*dxe, table + kOneEntry);
  EXPECT_EQ(b().lockBox.messages().size(), messages);
}

struct FitCase {
  std::uint32_t usedLength;
  std::uint8_t entryLength;
  bool fits;
};

TEST_P(RuntimeEntry, FitsUpToTheLastPageButNeverGrows) {
  const FitCase cases[] = {
      {4 * kPage - script::kTerminatorLength - kEntryLength, kEntryLength, true},
      {4 * kPage - script::kTerminatorLength - kEntryLength + 1, kEntryLength, false},
      {4 * kPage - script::kTerminatorLength, 0, true},
  };
  for (const auto& c : cases) {
    SetUp();
    Record record = b().smmRecord();
    record.usedLength = c.usedLength;
    b().memory().store(b().pcd.get(kSmmToken), record);
    b().memory().store<std::uint32_t>(table + script::kTotalLengthAt,
                                      script::closedLength(c.usedLength));
    const unsigned allocations = b().platform.callCount("AllocatePages");

    const std::uint64_t entry = b().reserve(*smm, c.entryLength);
    SCOPED_TRACE(testing::Message() << "used " << c.usedLength << " + " << int(c.entryLength));
    EXPECT_EQ(entry, c.fits ? staged : 0);
    if (c.fits)
      EXPECT_EQ(b().internals(*smm).global<std::uint32_t>("StagedOffset"), c.usedLength);
    const std::uint32_t used = c.usedLength + (c.fits ? c.entryLength : 0);
    EXPECT_EQ(b().smmRecord().usedLength, used);
    EXPECT_EQ(totalLength(), script::closedLength(used));
    EXPECT_EQ(b().platform.callCount("AllocatePages"), allocations);
    if (c.entryLength != 0)
      EXPECT_EQ(dataCopyTotalLength(), open() ? script::closedLength(used) : kOneEntryClosed)
          << "mirrored whether or not it fitted";
    else
      EXPECT_EQ(b().lockBox.messages().size(), messages) << "a zero-length entry sends nothing";
    EXPECT_TRUE(b().platform.violations().empty());
  }
}

TEST_P(RuntimeEntry, TamperedTotalLengthRebuildsFromTheBootTimeCopyThroughSmram) {
  addEntry(0x55); // a runtime entry that the rebuild drops
  b().memory().store<std::uint32_t>(table + script::kTotalLengthAt, 0x1234);
  b().memory().store<std::uint8_t>(table + script::kHeaderLength + script::kCountAt, 0xEE);
  const std::size_t before = b().lockBox.messages().size();
  // Another processor writes the table while the rebuild runs, between the restore and the
  // update: nothing of it may reach the data copy that resume trusts.
  const unsigned restoreCall = b().platform.callCount("Communicate") + 1;
  bool written = false;
  b().platform.setCallObserver([&] {
    if (written || b().platform.callCount("Communicate") != restoreCall)
      return;
    b().memory().store<std::uint32_t>(table + script::kHeaderLength + script::kDataAt, 0x1337'1337);
    written = true;
  });
  const unsigned frees = b().platform.callCount("SmmFreePool");

  const std::uint64_t entry = b().reserve(*smm, kEntryLength);
  b().platform.setCallObserver({});
  EXPECT_TRUE(written);
  EXPECT_EQ(entry, staged);
  EXPECT_EQ(b().smmRecord().usedLength, kTwoEntries);
  const auto sent = b().sent(before);
  ASSERT_EQ(sent.size(), 3u);
  const std::uint64_t copy = sent[0].operands[0];
  EXPECT_TRUE(copy >= sim::map::kSmramPoolBase &&
              copy < sim::map::kSmramPoolBase + sim::map::kSmramPoolSize)
      << "restored into SMRAM, not into the table";
  EXPECT_EQ(sent[0], restore(kBootTimeKey, copy, kOneEntryClosed));
  EXPECT_EQ(sent[1], update(0, copy, kOneEntryClosed)) << "sent from SMRAM";
  EXPECT_EQ(sent[2].operands[0], script::kTotalLengthAt);
  EXPECT_EQ(b().platform.callCount("SmmFreePool"), frees + 1);
  // The data copy holds the boot-time bytes (and, from an open lock box, the new total length):
  // not the write that landed in the table meanwhile.
  std::vector<std::uint8_t> expected = bootTimeTable;
  if (open())
    script::setTotalLength(expected, kTwoEntriesClosed);
  EXPECT_EQ(dataCopy(), expected);
  // The table itself was rebuilt from SMRAM too (the write during the rebuild came before it).
  // From the header's reserved bytes behind the total length to the end of the entry.
  const std::size_t from = script::kHeaderReserved[1].at;
  EXPECT_EQ(
      bytesAt(from, kOneEntry - from),
      std::vector<std::uint8_t>(bootTimeTable.begin() + from, bootTimeTable.begin() + kOneEntry))
      << "the tampered entry byte is restored";
}

TEST_P(RuntimeEntry, TableThatCannotBeRebuiltTakesNoEntryAndStaysOutOfTheCopy) {
  b().memory().store<std::uint32_t>(table + script::kTotalLengthAt, 0x1234);
  const auto before = dataCopy();
  // The restore never reaches the lock box.
  b().platform.inject(
      {"Communicate", status::deviceError, b().platform.callCount("Communicate") + 1});
  const unsigned frees = b().platform.callCount("SmmFreePool");
  EXPECT_EQ(b().reserve(*smm, kEntryLength), 0u);
  EXPECT_EQ(b().smmRecord().usedLength, kOneEntry);
  EXPECT_EQ(dataCopy(), before);
  EXPECT_EQ(b().platform.callCount("Communicate"), messages + 1) << "no update after it";
  EXPECT_EQ(b().platform.callCount("SmmFreePool"), frees + 1) << "the SMRAM buffer goes back";
}

TEST_P(RuntimeEntry, NoSmramForTheRebuildRefusesTheEntry) {
  b().memory().store<std::uint32_t>(table + script::kTotalLengthAt, 0x1234);
  b().platform.inject(
      {"SmmAllocatePool", status::outOfResources, b().platform.callCount("SmmAllocatePool") + 1});
  EXPECT_EQ(b().reserve(*smm, kEntryLength), 0u);
  EXPECT_EQ(b().lockBox.messages().size(), messages) << "nothing is restored or sent";
  EXPECT_EQ(b().smmRecord().usedLength, kOneEntry);
}

TEST_P(RuntimeEntry, RecordThatWasNeverGivenATableTakesNoEntry) {
  Record record = b().smmRecord();
  record.scriptAddress = 0;
  b().memory().store(b().pcd.get(kSmmToken), record);
  b().platform.log().clear();
  EXPECT_EQ(b().reserve(*smm, kEntryLength), 0u);
  EXPECT_TRUE(b().platform.log().calls().empty());
}

INSTANTIATE_TEST_SUITE_P(LockBox, RuntimeEntry, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "open" : "locking"; });

} // namespace
} // namespace bootscript_test
