// S3 suspend and resume: the boot-script player's framing checks on table blobs, and the whole
// road on both runners: slot 9 programs the CPU register and records it, the table is locked and
// saved, suspend loses the register, resume rebuilds the table from SMRAM and writes it again.
#include "boot_fixture.h"

#include <functional>

#include "sim/services/cpu_register_access.h"

namespace bootscript_test {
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

using S3 = BothRunners;

class ScriptedBoot {
public:
  explicit ScriptedBoot(Boot& boot)
      : b(boot), cpu(boot.bs()), s3(boot.dxe.machine(), boot.lockBox) {
    dxe = &b.start();
    EXPECT_EQ(b.dxe.call(*dxe, b.dxe.slot(9), {0, 0}), status::success);
    programmed = cpu.value(0, 1, kRegister);
    b.dxeReadyToLock();
    table = b.bootRecord().scriptAddress;
  }
  static constexpr std::uint32_t kRegister = 0x1200'4A80;
  Boot& b;
  sim::CpuRegisterAccess cpu;
  sim::S3Resume s3;
  sim::DxePhase::Instance* dxe = nullptr;
  std::uint32_t programmed = 0;
  std::uint64_t table = 0;
};

TEST_P(S3, ResumeReplaysTheRecordedWriteFromTheSmramCopy) {
  Boot& b = make();
  ScriptedBoot boot(b);
  ASSERT_NE(boot.table, 0u);
  const std::uint64_t address = *boot.cpu.address(0, 1, ScriptedBoot::kRegister);
  EXPECT_EQ(boot.programmed, 0x4C03'18C6u);

  boot.s3.suspend();
  EXPECT_EQ(boot.cpu.value(0, 1, ScriptedBoot::kRegister), 0x4C00'0000u) << "power-on value";
  // The OS changes the recorded value in ACPI NVS; the SMRAM copy wins.
  b.memory().store<std::uint32_t>(boot.table + 13 + 19, 0xDEAD'BEEF);
  b.platform.log().clear();

  const auto result = boot.s3.resume();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.table, boot.table);
  ASSERT_EQ(result.replayed.size(), 1u);
  const auto writes = b.platform.log().hardware();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], sim::Access::mmioWrite(address, 4, 0x4C03'18C6));
  EXPECT_EQ(writes[0].machine, "resume");
  EXPECT_EQ(boot.cpu.value(0, 1, ScriptedBoot::kRegister), boot.programmed);
}

// After the switch, slot 9 of the instance in SMRAM adds its entry in place. A lock box that
// locks at SMM ready-to-lock (as trusted ones do) keeps the copy taken at the lock, and resume
// replays it; one kept open takes what of the entry falls inside the copy, and resume replays
// only what lies wholly inside that copy.
TEST_P(S3, RuntimeEntryBeyondTheLockBoxCopyIsReportedNotReplayed) {
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open lock box" : "locking lock box");
    Boot& b = make({.lockBoxOpenAfterLock = open});
    ScriptedBoot boot(b);
    auto& smm = b.start(true);
    b.smm.installSmmReadyToLock();
    const auto protocol = b.smm.locate(sim::Guid::parse(sim::kBoardHookProtocolGuid));
    ASSERT_TRUE(protocol) << "the SMRAM instance publishes for SMM callers";
    const std::uint64_t slot9 = b.memory().load<std::uint64_t>(protocol->interface + 8 * 9);
    const std::uint64_t args[] = {0, 0};
    const sim::ArgKind kinds[] = {sim::ArgKind::uintn, sim::ArgKind::u8};
    EXPECT_EQ(b.dxe.callInSmm(smm, slot9, args, kinds, sim::ArgKind::uintn), status::success);

    EXPECT_EQ(b.smmRecord().usedLength, 59u);
    const auto table = b.memory().bytes(boot.table, 62);
    EXPECT_EQ(std::vector<std::uint8_t>(table.begin() + 36, table.begin() + 39),
              (std::vector<std::uint8_t>{0x02, 0x00, 0x17}));
    EXPECT_EQ(std::vector<std::uint8_t>(table.end() - 3, table.end()),
              (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
    const auto copy = *b.lockBox.data(kDataKey);
    if (open) {
      EXPECT_EQ(copy, std::vector<std::uint8_t>(table.begin(), table.begin() + 39))
          << "the copy follows the table as far as it reaches";
    } else {
      EXPECT_EQ(copy[5], 39u) << "the copy keeps what it held at the lock";
      EXPECT_EQ(std::vector<std::uint8_t>(copy.begin() + 36, copy.end()),
                (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
    }

    // The OS rewrites the part of the runtime entry that lies beyond the copy: nothing of it
    // runs.
    b.memory().store<std::uint64_t>(boot.table + 36 + 11, 0x8000'0000);
    boot.s3.suspend();
    b.platform.log().clear();
    const auto result = boot.s3.resume();
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.replayed.size(), 1u);
    EXPECT_EQ(result.replayed[0].offset, 13u);
    if (open) {
      EXPECT_EQ(result.skippedFrom, 36u);
      EXPECT_EQ(result.skippedTo, 62u);
      EXPECT_NE(result.skipped.find("39 bytes of the lock box copy"), std::string::npos)
          << result.skipped;
    } else {
      EXPECT_TRUE(result.skipped.empty()) << result.skipped;
    }
    EXPECT_EQ(b.platform.log().hardware().size(), 1u);
  }
}

TEST_P(S3, MalformedTableIsRefusedWholeWithItsOffset) {
  Boot& b = make();
  ScriptedBoot boot(b);
  // A copy in SMRAM that was corrupted: the resume writes it back and must not trust it.
  const auto* copy = b.lockBox.find(kDataKey);
  ASSERT_NE(copy, nullptr);
  b.memory().store<std::uint8_t>(copy->smram + 15, 24);
  boot.s3.suspend();
  b.platform.log().clear();
  const auto result = boot.s3.resume();
  EXPECT_EQ(result.error.rfind("boot script offset 13: memory-write length 24", 0), 0u)
      << result.error;
  EXPECT_TRUE(result.replayed.empty());
  EXPECT_TRUE(b.platform.log().hardware().empty()) << "nothing is replayed";
}

TEST_P(S3, ResumeWithoutTableHasNothingToDo) {
  Boot& b = make();
  b.start();
  b.dxeReadyToLock();
  sim::S3Resume s3(b.dxe.machine(), b.lockBox);
  s3.suspend();
  b.platform.log().clear();
  const auto result = s3.resume();
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.table, 0u);
  // Its steps are in the log, and none of them touches the hardware.
  std::vector<std::string> steps;
  for (const auto& entry : b.platform.log().entries()) {
    EXPECT_FALSE(entry.isHardware()) << sim::describe(entry);
    if (entry.kind == sim::Access::Kind::resumeStep)
      steps.push_back(entry.name);
  }
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "BootScriptHeaderKey names no table: nothing was recorded, nothing to replay");
}

TEST_P(S3, ResumeWithoutSavedAddressIsRefused) {
  Boot& b = make();
  b.start();
  sim::S3Resume s3(b.dxe.machine(), b.lockBox);
  EXPECT_EQ(s3.resume().error, "no boot-script address in the lock box");
}

INSTANTIATE_ON_BOTH_RUNNERS(S3);

} // namespace
} // namespace bootscript_test
