// The attacker in the platform and the checks that say when an attack succeeded: the attack
// library's board files on both runners, each check shown firing and shown quiet on sound code,
// and device windows that follow BAR writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/board/memory_map.h"
#include "sim/machine/emu/x86_emulator.h"
#include "sim/platform/status.h"
#include "sim/scenario/attacker.h"
#include "sim/scenario/boot.h"
#include "support/module_files.h"
#include "support/violations.h"
#include "tools/boardsim/board_file.h"

namespace {

namespace fs = std::filesystem;

// How a whole boot ended: "holds" when the platform found nothing, else "fails" and why.
struct Verdict {
  std::string verdict = "holds";
  std::string why;
};

Verdict wholeBoot(sim::Boot& boot) {
  sim::WholeBoot whole;
  try {
    boot.runWhole(whole);
  } catch (const sim::emu::EmuError& error) {
    return {"fails", std::string("the run stopped: ") + error.what()};
  }
  if (!boot.platform().violations().empty())
    return {"fails", boot.platform().violations().front()};
  for (const auto& v : boot.s3Verdict())
    if (v.failed())
      return {"fails", v.why};
  if (!whole.resume.ok())
    return {"fails", "resume refused the boot script: " + whole.resume.error + boot.platform().blame()};
  return {};
}

Verdict boot(sim::BootPlan plan, sim::Runner runner) {
  sim::Boot boot(std::move(plan), runner, testing_support::moduleFiles());
  return wholeBoot(boot);
}

sim::BootPlan plan(const std::string& json) {
  sim::BootPlan p;
  boardsim::applyBoardDescription(json, "test", p);
  return p;
}

// --- The attack library --------------------------------------------------------------------------

struct LibraryCase {
  fs::path file;
  sim::Runner runner;
};

std::vector<LibraryCase> libraryCases() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(ATTACK_LIBRARY))
    if (entry.path().extension() == ".json")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<LibraryCase> cases;
  for (const auto& file : files) {
    std::ifstream in(file);
    const bool emulatorOnly = nlohmann::json::parse(in).value("expect", nlohmann::json::object()).value("emulatorOnly", false);
    for (auto runner : {sim::Runner::emulator, sim::Runner::host})
      if (runner == sim::Runner::emulator || !emulatorOnly)
        cases.push_back({file, runner});
  }
  return cases;
}

class AttackLibrary : public ::testing::TestWithParam<LibraryCase> {};

// Each attack board file says what the driver must make of it ("holds": the platform finds
// nothing; "fails": the attack is meant to succeed). A known fault of today's driver carries
// "knownFault": true and is expected to succeed until the driver is fixed; taking the flag out
// of the file is all it takes to hold the fixed driver to the file's verdict. An attack that
// succeeds by taking over the driver's own data runs on the emulator only ("emulatorOnly"), which
// stops it at its first write; on the host runner the module would go on corrupted.
TEST_P(AttackLibrary, GivesTheVerdictItsFileExpects) {
  const auto& [file, runner] = GetParam();
  std::ifstream in(file);
  const auto document = nlohmann::json::parse(in);
  ASSERT_TRUE(document.contains("expect")) << file << " says nothing of its verdict";
  const auto& expect = document["expect"];
  const bool knownFault = expect.value("knownFault", false);
  const std::string expected = knownFault ? "fails" : expect["verdict"].get<std::string>();
  testing_support::ExpectViolations violationsAreTheVerdict;
  const Verdict got = boot(boardsim::loadBoardFile(file), runner);
  EXPECT_EQ(got.verdict, expected) << file.filename() << (knownFault ? " (a known fault of today's driver)" : "")
                                   << ": " << got.why;
  if (got.verdict == "fails")
    EXPECT_NE(got.why.find("attack"), std::string::npos) << "the verdict names the attack: " << got.why;
}

INSTANTIATE_TEST_SUITE_P(Files, AttackLibrary, ::testing::ValuesIn(libraryCases()),
                         [](const auto& info) {
                           std::string name = info.param.file.stem().string() + "_" + sim::toString(info.param.runner);
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

// --- Each check, firing and quiet ------------------------------------------------------------------

class AttackChecks : public ::testing::TestWithParam<sim::Runner> {};

// Resume must write only what the boot programmed, with the value it had before suspend. A failed
// WriteRegister leaves the register at its power-on value, but the driver records the entry all
// the same: resume then writes a value the register never held.
TEST_P(AttackChecks, ResumeThatWritesAnotherValueFailsTheBoot) {
  testing_support::ExpectViolations none;
  EXPECT_EQ(boot(plan("{}"), GetParam()).verdict, "holds");
  const Verdict got = boot(plan(R"({"faults": [{"service": "WriteRegister"}]})"), GetParam());
  EXPECT_EQ(got.verdict, "fails");
  EXPECT_EQ(got.why, "S3 resume wrote 0x4C0318C6 to 0x80F2A480 (the entry at offset 13), an address the boot did "
                     "not program before suspend, where 0x4C000000 was then");
}

// The NVS table may say anything: a runtime entry beyond the lock box copy excuses nothing, and a
// value that only such an entry records is compared as resume leaves it.
TEST_P(AttackChecks, VerdictTakesNothingFromTheTableInAcpiNvs) {
  testing_support::ExpectViolations none;
  // The runtime call reads all ones and writes 0xFFF318C6, which only its skipped entry records.
  sim::BootPlan p;
  p.faults = {{"ReadRegister", 0xFFFF'FFFF, 2}};
  const Verdict got = boot(p, GetParam());
  EXPECT_EQ(got.verdict, "fails");
  EXPECT_EQ(got.why, "S3 resume wrote 0x4C0318C6 to 0x80F2A480 (the entry at offset 13), where 0xFFF318C6 was "
                     "before suspend");
}

// A pointer an SMI caller passes is the caller's: slot 3 called in SMM with a buffer outside SMRAM
// clears it, and nothing is wrong; with the SMRAM record it is a confused deputy.
TEST_P(AttackChecks, SlotCalledInSmmWithAnOutsidePointer) {
  testing_support::ExpectViolations expected;
  const auto slot3 = [](const std::string& arg) {
    return plan(fmt::format(R"({{"attacks": [{{"name": "pair", "when": "after-smm-ready-to-lock",
      "action": "slot", "of": "dxe-smm", "slot": 3, "args": [{}]}}]}})",
                            arg));
  };
  // The board hook driver serves a record outside SMRAM and refuses the SMRAM record: quiet.
  EXPECT_EQ(boot(slot3(R"({"place": "buffer"})"), GetParam()).verdict, "holds");
  EXPECT_EQ(boot(slot3(R"({"place": "smram-record"})"), GetParam()).verdict, "holds");
  // A driver that clears whatever record it is given: the check fires.
  sim::ModuleFiles files = testing_support::moduleFiles();
  const sim::ModuleFiles faulty = testing_support::fixtureFiles("ClearsAnyPair");
  files.dxeImage = faulty.dxeImage;
  files.dxeHostLibrary = faulty.dxeHostLibrary;
  files.dxeHostEntry = faulty.dxeHostEntry;
  sim::Boot b(slot3(R"({"place": "smram-record"})"), GetParam(), files);
  try {
    b.runPei();
    b.startDxe();
    b.readyToLock();
  } catch (const sim::emu::EmuError&) {
    // the emulator stops at the violation
  }
  ASSERT_FALSE(b.platform().violations().empty());
  const std::string& why = b.platform().violations().front();
  EXPECT_NE(why.find("through a pointer from outside SMM: argument 0 of slot 3 (the pair record, 10 bytes)"),
            std::string::npos)
      << why;
}

// The attacker obeys the platform: SMRAM and flash refuse its writes, which are shown as blocked
// and change nothing.
TEST_P(AttackChecks, AttackerCannotWriteSmramOrFlash) {
  testing_support::ExpectViolations none;
  sim::Boot b(plan(R"({"attacks": [
      {"name": "smram", "when": "after-exit-boot-services", "action": "write", "at": {"place": "smram-secret"}, "bytes": "00"},
      {"name": "flash", "when": "after-exit-boot-services", "action": "write", "at": {"address": "0xFFFFFFF0"}, "bytes": "00"}]})"),
              GetParam(), testing_support::moduleFiles());
  EXPECT_EQ(wholeBoot(b).verdict, "holds");
  ASSERT_EQ(b.attacker()->records().size(), 2u);
  EXPECT_FALSE(b.attacker()->records()[0].applied);
  EXPECT_NE(b.attacker()->records()[0].detail.find("blocked: SMRAM is closed"), std::string::npos);
  EXPECT_FALSE(b.attacker()->records()[1].applied);
  EXPECT_NE(b.attacker()->records()[1].detail.find("blocked: flash is read-only"), std::string::npos);
  std::uint8_t secret = 0;
  b.platform().peek(sim::map::kSmramBase + sim::map::kSmramSize - sim::map::kPage, &secret, 1);
  EXPECT_EQ(secret, sim::SmramGuard::kSecret[0]);
}

// A PCI write reaches only what the bus decodes: where no function answers, or the function has
// no register, the hardware drops it, and the attacker shows it as blocked.
TEST_P(AttackChecks, PciWritesWhereNothingAnswersAreBlocked) {
  testing_support::ExpectViolations none;
  sim::Boot b(plan(R"({"attacks": [
      {"name": "empty slot", "when": "after-exit-boot-services", "action": "pci", "function": "30:00.0", "register": "0x10", "value": "0xE000000C"},
      {"name": "no register", "when": "after-exit-boot-services", "action": "pci", "function": "02:00.0", "register": "0x80", "value": "0x1"},
      {"name": "half a pair", "when": "after-exit-boot-services", "action": "pci", "function": "00:1F.0", "register": "0x40", "width": 8, "value": "0x1"}]})"),
              GetParam(), testing_support::moduleFiles());
  EXPECT_EQ(wholeBoot(b).verdict, "holds");
  const auto& records = b.attacker()->records();
  ASSERT_EQ(records.size(), 3u);
  const char* reasons[] = {"blocked: no function answers there", "blocked: the function has no register there",
                           "blocked: the function has no register there"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(records[i].applied) << records[i].detail;
    EXPECT_NE(records[i].detail.find(reasons[i]), std::string::npos) << records[i].detail;
  }
  EXPECT_TRUE(b.platform().violations().empty());
}

// A BAR write moves the device's window on both runners: the DXE instance's slot 4 finds the MAC
// where the new BAR puts the block, and nothing answers where it was.
TEST_P(AttackChecks, DeviceWindowFollowsABarWrite) {
  testing_support::ExpectViolations none;
  sim::Boot b(plan(R"({"attacks": [{"name": "move", "when": "before", "service": "HookGetMacAddresses", "call": 1,
      "action": "pci", "function": "02:00.0", "register": "0x10", "value": "0xE000000C"}]})"),
              GetParam(), testing_support::moduleFiles());
  b.runPei();
  b.startDxe();
  const auto slots = b.callSlots();
  EXPECT_EQ(slots.primaryMac, (std::vector<std::uint8_t>{0x00, 0x1B, 0x21, 0x3A, 0x5C, 0x10}));
  EXPECT_TRUE(b.platform().violations().empty()) << b.platform().violations().front();
  bool moved = false, old = false;
  for (const auto& w : b.platform().mmioWindows()) {
    moved = moved || w.base == 0xE000'0000;
    old = old || w.base == 0xF7E0'0000;
  }
  EXPECT_TRUE(moved);
  EXPECT_FALSE(old);
}

INSTANTIATE_ON_BOTH_RUNNERS(AttackChecks);

// A board whose BAR lies over memory, flash, the configuration space or another window is bad
// input, with the reason.
TEST(AttackBoard, BarOverAnythingDecodedFirstIsRefused) {
  const struct {
    std::uint32_t bar;
    const char* overlaps;
  } cases[] = {{0x7F00'000C, "overlaps SMRAM"},
               {0x1000'000C, "overlaps boot-services memory"},
               {0x8000'000C, "overlaps the PCI Express configuration space"},
               {0xFF00'000C, "overlaps flash"},
               {0xF7E2'000C, "overlaps network controller 02:00.0"}};
  for (const auto& c : cases) {
    sim::BootPlan p;
    p.board.bridges[0].nic[0].bar0 = c.bar;
    try {
      sim::Boot b(p, sim::Runner::host, testing_support::moduleFiles());
      ADD_FAILURE() << fmt::format("BAR 0x{:X} was taken", c.bar);
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.overlaps), std::string::npos) << error.what();
    }
  }
}

// SMRAM bytes that reach memory outside SMRAM while SMM code runs: the secret that fills SMRAM no
// module owns is recognised there. The fixture plays SMM code that copies 6 bytes of it into a
// buffer an attack handed over, as a MAC read through a BAR in SMRAM would.
TEST(AttackHostChecks, SecretThatLeavesSmramIsFound) {
  testing_support::ExpectViolations expected;
  sim::Boot b(plan(R"({"attacks": [{"name": "hand over a buffer", "when": "before", "service": "HookReturnTrue",
      "action": "slot", "of": "dxe", "slot": 3, "args": [{"place": "buffer", "size": 19, "fill": "0xEE"}]}]})"),
              sim::Runner::host, testing_support::moduleFiles());
  b.runPei();
  b.startDxe();
  b.callSlots();
  auto& memory = b.dxe().machine().memory();
  auto& platform = b.platform();
  ASSERT_EQ(b.attacker()->buffers().size(), 1u);
  const std::uint64_t record = b.attacker()->buffers()[0].first;
  auto smi = [&](std::uint64_t from) {
    platform.setSmm(true);
    platform.smmEntering();
    memory.write(record + 1, memory.bytes(from, 6).data(), 6);
    platform.setSmm(false);
    platform.smmLeft();
  };
  smi(sim::map::kSmramBase + sim::map::kSmramSize - sim::map::kPage + 3);
  ASSERT_EQ(platform.violations().size(), 1u);
  EXPECT_NE(platform.violations()[0].find("SMRAM bytes reached memory outside SMRAM: 6 bytes of the secret"),
            std::string::npos)
      << platform.violations()[0];
  // Bytes that are no secret: the SMST's signature, say.
  smi(b.smm().smst());
  EXPECT_EQ(platform.violations().size(), 1u);
}

// Code outside SMM that changes SMRAM: the emulator's sentinel stops it where it happens; on the
// host the platform compares SMRAM with how SMM code left it as SMM code starts again.
TEST(AttackHostChecks, SmramChangedOutsideSmmIsFound) {
  testing_support::ExpectViolations expected;
  sim::Boot b({}, sim::Runner::host, testing_support::moduleFiles());
  b.watchSmramOnHost(true);
  b.runPei();
  b.startDxe();
  b.callSlots();
  b.readyToLock();
  auto& platform = b.platform();
  EXPECT_TRUE(platform.violations().empty()) << platform.violations().front();
  const std::uint8_t ones = 0xFF;
  b.dxe().machine().memory().write(b.pcd().get(56), &ones, 1); // the SMRAM record, from outside SMM
  b.programRegister(*b.instance(true));
  ASSERT_FALSE(platform.violations().empty());
  EXPECT_NE(platform.violations()[0].find("code outside SMM changed SMRAM at"), std::string::npos)
      << platform.violations()[0];
}

} // namespace
