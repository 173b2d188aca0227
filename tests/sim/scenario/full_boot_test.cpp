// Whole boots of the real images on the simulated board, through S3 suspend and resume: what
// slot 9 programs must come back on resume, from the lock box's copies, whatever the OS did to
// the ACPI NVS pages in between.
#include <gtest/gtest.h>

#include <optional>

#include "support/module_files.h"
#include "sim/scenario/boot.h"
#include "sim/board/memory_map.h"
#include "sim/board/bus.h"
#include "sim/platform/status.h"
#include "sim/s3/boot_script.h"
#include "sim/s3/resume.h"

namespace {

namespace status = sim::status;
namespace script = sim::script;
constexpr std::uint64_t kRegisterAddress = 0x80F2'A480; // where the default board maps it

class FullBoot : public ::testing::Test {
protected:
  void boot(sim::BootPlan plan = {}) {
    run = std::make_unique<sim::Boot>(std::move(plan), sim::Runner::emulator, testing_support::moduleFiles());
    ASSERT_EQ(run->runPei().entryStatus, status::success);
    for (auto s : run->startDxe())
      ASSERT_EQ(s, status::success);
  }
  // Sets the register as other firmware might have left it, without going through the driver.
  void setRegister(std::uint32_t value) {
    const auto where = sim::pci::fromMmconfig(kRegisterAddress);
    run->platform().bus().configWrite(where->function, where->offset, 4, value);
  }
  std::vector<std::uint64_t> replayedValues(const sim::S3Resume::Result& result) {
    std::vector<std::uint64_t> values;
    for (const auto& entry : result.replayed) {
      EXPECT_EQ(entry.address, kRegisterAddress);
      values.push_back(entry.value);
    }
    return values;
  }
  std::unique_ptr<sim::Boot> run;
};

TEST_F(FullBoot, ResumeRestoresTheProgrammedRegister) {
  boot();
  const std::uint32_t powerOn = run->registerValue();
  EXPECT_EQ(run->programRegister(*run->instance(false)), status::success);
  const std::uint32_t programmed = (powerOn & 0xFFF0'0000) | 0x0003'18C6;
  EXPECT_EQ(run->registerValue(), programmed);
  run->readyToLock();
  run->suspend();
  EXPECT_EQ(run->registerValue(), powerOn) << "suspend loses the register's state";
  const auto result = run->resume();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(replayedValues(result), std::vector<std::uint64_t>{programmed});
  EXPECT_EQ(run->registerValue(), programmed);
}

// The OS owns ACPI NVS memory: whatever it writes into the table there, resume first puts the
// SMRAM copies back, so only the genuine entries are replayed.
TEST_F(FullBoot, TamperedAcpiNvsTableIsReplacedByTheLockBoxCopy) {
  struct Tamper {
    const char* what;
    std::size_t offset; // into the table
    std::vector<std::uint8_t> bytes;
  };
  constexpr std::size_t kEntry = script::kHeaderLength, kEnd = kEntry + script::kMemWriteLength;
  const Tamper cases[] = {
      {"the entry's value", kEntry + script::kDataAt, {0xEF, 0xBE, 0xAD, 0xDE}},
      {"the entry's address", kEntry + script::kAddressAt, {0x00, 0x00, 0xE0, 0xFE}},
      {"the header's total length", script::kTotalLengthAt, {0xFF, 0xFF, 0x00, 0x00}},
      {"the terminator", kEnd, {0x02, 0x00, 0x17}},
  };
  for (const auto& tamper : cases) {
    boot();
    run->programRegister(*run->instance(false));
    const std::uint32_t programmed = run->registerValue();
    run->readyToLock();
    const auto table = run->scriptTable();
    ASSERT_EQ(table.size(), script::closedLength(kEnd));
    const std::uint64_t address = sim::savedTableAddress(run->lockBox()).value();
    run->dxe().machine().memory().write(address + tamper.offset, tamper.bytes.data(), tamper.bytes.size());
    run->suspend();
    const auto result = run->resume();
    ASSERT_TRUE(result.ok()) << tamper.what << ": " << result.error;
    EXPECT_EQ(replayedValues(result), std::vector<std::uint64_t>{programmed}) << tamper.what;
    EXPECT_EQ(run->registerValue(), programmed) << tamper.what;
  }
}

// More entries than a new table holds (355 memory writes): the table grows while the driver
// records, and resume replays every write in the order it was made.
TEST_F(FullBoot, GrownTableReplaysEveryEntryInOrder) {
  boot();
  std::vector<std::uint64_t> expected;
  for (std::uint32_t i = 0; i < 400; ++i) {
    setRegister(i << 20); // a different upper part each time, so that each entry is its own
    run->programRegister(*run->instance(false));
    expected.push_back((i << 20) | 0x0003'18C6);
  }
  run->readyToLock();
  const auto table = run->scriptTable();
  EXPECT_EQ(table.size(),
            script::closedLength(script::kHeaderLength + 400u * script::kMemWriteLength));
  run->suspend();
  const auto result = run->resume();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(replayedValues(result), expected);
  EXPECT_EQ(run->registerValue(), expected.back());
  const auto& freed = run->dxe().bootServices().freed();
  ASSERT_EQ(freed.size(), 1u) << "one growth: from 4 to 6 pages";
  EXPECT_EQ(freed[0].pages, 4u);
}

// Without the SMRAM instance the table is locked at ready-to-lock and stays as it was: a later
// slot-9 call still programs the register but cannot record it, so resume does not repeat it.
TEST_F(FullBoot, LockedTableWithoutSmramInstanceRecordsNothingMore) {
  sim::BootPlan plan;
  plan.smramInstance = false;
  boot(plan);
  run->programRegister(*run->instance(false));
  const std::uint32_t first = run->registerValue();
  run->readyToLock();
  setRegister(0xABC0'0000);
  run->programRegister(*run->instance(false));
  EXPECT_EQ(run->registerValue(), 0xABC3'18C6u) << "the register is still programmed";
  run->suspend();
  const auto result = run->resume();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(replayedValues(result), std::vector<std::uint64_t>{first});
}

} // namespace

// The S3 verdict: every address resume writes, and every register the boot programmed, must
// read after resume what it read before suspend. What the table in ACPI NVS holds (a runtime
// entry beyond the lock box copy, say) excuses nothing.
TEST_F(FullBoot, S3VerdictJudgesEachAddress) {
  constexpr std::uint64_t kFirst = script::kHeaderLength; // the first entry's offset
  const struct {
    const char* what;
    std::vector<sim::Fault> faults;
    bool bootTimeCall; // slot 9 from the DXE consumer before the lock
    bool failed;
    std::optional<std::uint64_t> entry; // the entry resume played there
  } cases[] = {
      {"the boot-time write, recorded before the lock", {}, true, false, kFirst},
      // The runtime call reads all ones and writes 0xFFF318C6, which only its entry at 36 records;
      // resume replays the boot-time entry at 13 alone, and the register is not as it was.
      {"a runtime write of another value", {{"ReadRegister", 0xFFFF'FFFF, 2}}, true, true, kFirst},
      {"a write at runtime only, with no table to record it in", {}, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    sim::BootPlan plan;
    plan.faults = c.faults;
    plan.lockBoxOpenAfterLock = true; // the runtime entry reaches the data copy's length
    boot(plan);
    if (c.bootTimeCall)
      run->programRegister(*run->instance(false));
    run->readyToLock();
    run->programRegister(*run->instance(true));
    run->suspend();
    run->resume();
    const auto& verdict = run->s3Verdict();
    ASSERT_EQ(verdict.size(), 1u) << c.what;
    EXPECT_EQ(verdict[0].address, kRegisterAddress) << c.what;
    ASSERT_TRUE(verdict[0].reg) << c.what;
    EXPECT_TRUE(verdict[0].programmed) << c.what;
    EXPECT_EQ(verdict[0].entry, c.entry) << c.what;
    EXPECT_EQ(verdict[0].failed(), c.failed) << c.what << ": " << verdict[0].why;
    EXPECT_EQ(verdict[0].afterResume == verdict[0].beforeSuspend, !c.failed) << c.what;
  }
}
