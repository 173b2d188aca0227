// The S3 resume player on what the DXE driver recorded, on both runners: slot 9 programs the
// CPU register and records it, the table is locked and saved, suspend loses the register, resume
// rebuilds the table from SMRAM and writes it again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/platform/guid.h"
#include "sim/platform/recorder_record.h"
#include "sim/platform/status.h"
#include "sim/s3/boot_script.h"
#include "sim/s3/resume.h"
#include "support/dxe_platform.h"

namespace {

namespace status = sim::status;
namespace script = sim::script;
using Record = sim::RecorderRecord;
using Bytes = std::vector<std::uint8_t>;

// The table of the boot-time entry: the entry at 13, the end of what is in use at the lock at 36;
// one runtime entry more ends at 59.
constexpr std::uint32_t kEntry = script::kHeaderLength;
constexpr std::uint32_t kLocked = kEntry + script::kMemWriteLength;
constexpr std::uint32_t kWithRuntimeEntry = kLocked + script::kMemWriteLength;
using Platform = testing_support::DxePlatform;

const sim::Guid kDataKey = sim::Guid::parse(sim::kBootScriptDataKey);

class S3 : public testing_support::DxePlatformTest {};

// The recorder's records behind PCD tokens 55 (boot time) and 56 (SMRAM).
Record record(Platform& p, std::uint64_t token) {
  return p.memory().load<Record>(p.pcd.get(token));
}

class ScriptedBoot {
public:
  explicit ScriptedBoot(Platform& boot)
      : b(boot), cpu(*boot.cpu), s3(boot.dxe.machine(), boot.lockBox) {
    dxe = &b.start();
    EXPECT_EQ(b.dxe.call(*dxe, b.dxe.slot(9), {0, 0}), status::success);
    programmed = cpu.value(0, 1, kRegister);
    b.dxeReadyToLock();
    table = record(b, 55).scriptAddress;
  }
  static constexpr std::uint32_t kRegister = 0x1200'4A80;
  Platform& b;
  sim::CpuRegisterAccess& cpu;
  sim::S3Resume s3;
  sim::DxePhase::Instance* dxe = nullptr;
  std::uint32_t programmed = 0;
  std::uint64_t table = 0;
};

TEST_P(S3, ResumeReplaysTheRecordedWriteFromTheSmramCopy) {
  Platform& b = make();
  ScriptedBoot boot(b);
  ASSERT_NE(boot.table, 0u);
  const std::uint64_t address = *boot.cpu.address(0, 1, ScriptedBoot::kRegister);
  EXPECT_EQ(boot.programmed, 0x4C03'18C6u);

  boot.s3.suspend();
  EXPECT_EQ(boot.cpu.value(0, 1, ScriptedBoot::kRegister), 0x4C00'0000u) << "power-on value";
  // The OS changes the recorded value in ACPI NVS; the SMRAM copy wins.
  b.memory().store<std::uint32_t>(boot.table + kEntry + script::kDataAt, 0xDEAD'BEEF);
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
    Platform& b = make({.lockBoxOpenAfterLock = open});
    ScriptedBoot boot(b);
    auto& smm = b.start(true);
    b.smm.installSmmReadyToLock();
    const auto protocol = b.smm.locate(sim::Guid::parse(sim::kBoardHookProtocolGuid));
    ASSERT_TRUE(protocol) << "the SMRAM instance publishes for SMM callers";
    const std::uint64_t slot9 = b.memory().load<std::uint64_t>(protocol->interface + 8 * 9);
    const std::uint64_t args[] = {0, 0};
    const sim::ArgKind kinds[] = {sim::ArgKind::uintn, sim::ArgKind::u8};
    EXPECT_EQ(b.dxe.callInSmm(smm, slot9, args, kinds, sim::ArgKind::uintn), status::success);

    EXPECT_EQ(record(b, 56).usedLength, kWithRuntimeEntry);
    const auto table = b.memory().bytes(boot.table, script::closedLength(kWithRuntimeEntry));
    Bytes frame = script::memWrite(0, 0);
    frame.resize(script::kFrameLength);
    EXPECT_EQ(Bytes(table.begin() + kLocked, table.begin() + kLocked + script::kFrameLength),
              frame);
    EXPECT_EQ(Bytes(table.end() - script::kTerminatorLength, table.end()), script::terminator());
    const auto copy = *b.lockBox.data(kDataKey);
    if (open) {
      EXPECT_EQ(copy, Bytes(table.begin(), table.begin() + script::closedLength(kLocked)))
          << "the copy follows the table as far as it reaches";
    } else {
      EXPECT_EQ(copy[script::kTotalLengthAt], script::closedLength(kLocked))
          << "the copy keeps what it held at the lock";
      EXPECT_EQ(Bytes(copy.begin() + kLocked, copy.end()), script::terminator());
    }

    // The OS rewrites the part of the runtime entry that lies beyond the copy: nothing of it
    // runs.
    b.memory().store<std::uint64_t>(boot.table + kLocked + script::kAddressAt, 0x8000'0000);
    boot.s3.suspend();
    b.platform.log().clear();
    const auto result = boot.s3.resume();
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.replayed.size(), 1u);
    EXPECT_EQ(result.replayed[0].offset, kEntry);
    if (open) {
      EXPECT_EQ(result.skippedFrom, kLocked);
      EXPECT_EQ(result.skippedTo, script::closedLength(kWithRuntimeEntry));
      EXPECT_NE(result.skipped.find("39 bytes of the lock box copy"), std::string::npos)
          << result.skipped;
    } else {
      EXPECT_TRUE(result.skipped.empty()) << result.skipped;
    }
    EXPECT_EQ(b.platform.log().hardware().size(), 1u);
  }
}

TEST_P(S3, MalformedTableIsRefusedWholeWithItsOffset) {
  Platform& b = make();
  ScriptedBoot boot(b);
  // A copy in SMRAM that was corrupted: the resume writes it back and must not trust it.
  const auto* copy = b.lockBox.find(kDataKey);
  ASSERT_NE(copy, nullptr);
  b.memory().store<std::uint8_t>(copy->smram + kEntry + script::kLengthAt, 24);
  boot.s3.suspend();
  b.platform.log().clear();
  const auto result = boot.s3.resume();
  EXPECT_EQ(result.error.rfind("boot script offset 13: memory-write length 24", 0), 0u)
      << result.error;
  EXPECT_TRUE(result.replayed.empty());
  EXPECT_TRUE(b.platform.log().hardware().empty()) << "nothing is replayed";
}

TEST_P(S3, ResumeWithoutTableHasNothingToDo) {
  Platform& b = make();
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
  EXPECT_EQ(steps.back(),
            "BootScriptHeaderKey names no table: nothing was recorded, nothing to replay");
}

TEST_P(S3, ResumeWithoutSavedAddressIsRefused) {
  Platform& b = make();
  b.start();
  sim::S3Resume s3(b.dxe.machine(), b.lockBox);
  EXPECT_EQ(s3.resume().error, "no boot-script address in the lock box");
}

INSTANTIATE_ON_BOTH_RUNNERS(S3);

} // namespace
