// boardsim as a firmware engineer uses it: its exit codes and messages for bad input, its JSON
// trace, and a board description that changes what the boot does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/pe/te_image.h"
#include "sim/s3/boot_script.h"
#include "support/command.h"
#include "support/hostile_pe.h"
#include "support/pe_builder.h"

namespace {

namespace fs = std::filesystem;

using testing_support::Outcome;
using testing_support::slurp;

// A JSON trace: one event a line.
std::vector<nlohmann::json> eventsOf(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    events.push_back(nlohmann::json::parse(line));
  return events;
}

// Bytes as the content of a file.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::map<std::string, nlohmann::json> summaryOf(const std::string& out) {
  std::map<std::string, nlohmann::json> summary;
  for (const auto& e : eventsOf(out))
    if (e["type"] == "summary")
      summary[e["key"]] = e["value"];
  return summary;
}

class Boardsim : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fs::path("boardsim-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path file(const std::string& name, const std::string& content) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Outcome run(const std::string& args) { return shell(std::string(BOARDSIM) + " " + args); }
  Outcome shell(const std::string& command) { return testing_support::runShell(command, dir); }

  fs::path dir;
};

TEST_F(Boardsim, BadInputGivesOneClearMessageAndExitCodeTwo) {
  const fs::path images = fs::path(BOARDHOOK_PEI_IMAGE).parent_path();
  std::string truncated = slurp(BOARDHOOK_PEI_IMAGE);
  truncated.resize(truncated.size() - 100);
  const struct {
    std::string args, message;
  } cases[] = {
      {"boot --pei " + (dir / "missing.efi").string(), "missing.efi"},
      {"boot --pei " + file("text.efi", "hello, firmware").string(), "text.efi"},
      {"boot --pei " + std::string(BOARDHOOK_DXE_IMAGE), "the PEI slot takes a IA-32 image"},
      {"boot --dxe " + std::string(BOARDHOOK_PEI_IMAGE), "the DXE slot takes a x64 image"},
      {"boot --dxe " + (images / "BoardHookPei.ffs").string(), "IA-32 image; the DXE slot takes an x64 image"},
      {"boot --dxe " + (images / "BoardHookPeiTe.ffs").string(), "is a TE image; the DXE slot takes an x64 PE32+ image"},
      {"boot --dxe " + file("text.ffs", "hello, firmware").string(), "text.ffs"},
      {"boot --pei " + (images / "BoardHookDxe.ffs").string(), "not an IA-32 PEI module"},
      {"boot --pei " + file("cut.efi", truncated).string(), "truncated"},
      {"boot --board " + file("bad.json", "{\"gpio\": {").string(), "not valid JSON"},
      {"boot --board " + file("unknown.json", R"({"gpio": {"colour": 1}})").string(), "gpio.colour is not a known field"},
      {"boot --board " + file("range.json", R"({"bridges": [{"secondaryBus": 256}]})").string(),
       "bridges[0].secondaryBus 256 is out of range"},
      {"boot --board " + file("negative.json", R"({"gpio": {"level": "-1"}})").string(),
       "gpio.level \"-1\" is not a number"},
      {"boot --board " + file("status.json", R"({"faults": [{"service": "LocateProtocol", "status": "EFI_MAYBE"}]})").string(),
       "unknown status"},
      {"boot --board " + file("statusmisspelt.json", R"({"faults": [{"service": "LocateProtocol", "status": "EFI_NOT_FUOND"}]})").string(),
       "unknown status \"EFI_NOT_FUOND\"; did you mean \"EFI_NOT_FOUND\"?"},
      {"bot", "\"bot\" is no subcommand; did you mean \"boot\"? (see boardsim --help)"},
      {"boto", "\"boto\" is no subcommand; did you mean \"boot\"? (see boardsim --help)"},
      {"frob", "\"frob\" is no subcommand (see boardsim --help)"},
      {"boot --board " + file("misspelt.json", R"({"faults": [{"service": "CreatEventEx"}]})").string(),
       "faults[0].service \"CreatEventEx\" is no platform service (`boardsim faults` lists those "
       "that can fail); did you mean \"CreateEventEx\"?"},
      {"boot --board " + file("value.json", R"({"faults": [{"service": "ReadRegister"}]})").string(),
       "faults[0].service \"ReadRegister\" returns a value, not a status"},
      {"boot --board " + file("unserved.json", R"({"faults": [{"service": "RaiseTPL"}]})").string(),
       "faults[0].service \"RaiseTPL\" is a member the modules are not expected to call"},
      {"boot --board " + file("unaligned.json", R"({"cpuRegisters": {"registers": [{"address": "0x80F2A482"}]}})").string(),
       "unaligned.json: board: CPU register address 0x80F2A482 is no dword of the configuration space"},
      {"boot --board " + file("when.json", R"({"attacks": [{"when": "befor", "service": "Communicate", "action": "pcd", "token": 56, "value": 1}]})").string(),
       "attacks[0].when \"befor\" is no trigger (`boardsim attacks` lists them); did you mean \"before\"?"},
      {"boot --board " + file("service.json", R"({"attacks": [{"when": "after", "service": "HookClearPiar", "action": "pcd", "token": 56, "value": 1}]})").string(),
       "attacks[0].service \"HookClearPiar\" is no platform service or module frame (`boardsim attacks` lists them); did you mean \"HookClearPair\"?"},
      {"boot --board " + file("place.json", R"({"attacks": [{"when": "before-resume", "action": "write", "at": {"place": "smram-recrod"}, "bytes": "00"}]})").string(),
       "attacks[0].at.place \"smram-recrod\" is no place (`boardsim attacks` lists them); did you mean \"smram-record\"?"},
      {"boot --board " + file("nobytes.json", R"({"attacks": [{"when": "before-resume", "action": "write", "at": {"address": "0x7E000000"}}]})").string(),
       "attacks[0] a write needs either \"bytes\" or a \"pointer\""},
      {"boot --board " + file("slot.json", R"({"attacks": [{"when": "before-resume", "action": "slot", "slot": 10}]})").string(),
       "attacks[0].slot must be 0 to 9"},
      {"boot --board " + file("bar.json", R"({"bridges": [{"nic": [{"bar0": "0x7F00000C"}]}]})").string(),
       "bar.json: board: network controller 02:00.0 registers at [0x7F000000, 0x7F020000) overlaps SMRAM"},
      // The topology is checked as the file is read, by `board` as by `boot`.
      {"board --board " + file("bar2.json", R"({"bridges": [{}, {"nic": [{"bar0": "0xF7E2000C"}]}]})").string(),
       "bar2.json: board: network controller 04:00.0 registers at 0xF7E20000 overlaps network controller 02:00.1 "
       "registers at 0xF7E20000"},
      {"board --board " + file("chipset.json", R"({"chipset": {"function": "00:03.2"}})").string(),
       "chipset.json: board: two devices at PCI 00:03.2"},
      {"boot --board " + file("busy.json", R"({"bridges": [{"function": "01:03.0"}]})").string(),
       "bridges[0].function must lie on bus 0"},
      {"boot --board " + file("fn.json", R"({"chipset": {"function": "00:1F.8"}})").string(),
       "chipset.function must be a PCI function such as \"02:00.0\""},
      {"boot --board " + file("gpio.json", R"({"gpio": {"port": "0xCF4"}})").string(),
       "gpio.json: board: GPIO at ports 0xCF4-0xCFF overlaps PCI configuration at 0xCF8-0xCFF"},
      {"boot --board " + file("header.json", R"({"cpuRegisters": {"registers": [{"address": "0x80F2A010"}]}})").string(),
       "header.json: board: CPU register address 0x80F2A010 lies in the function's configuration header"},
      {"boot -q -v", "--quiet excludes --verbose"},
      {"boot --stable --absolute", "--stable excludes --absolute"},
      {"diff " + file("notes.txt", "not a trace").string() + " " + file("empty.json", "{}").string(),
       "notes.txt: neither a board file (a JSON object) nor a JSON trace"},
      {"diff " + (dir / "gone.json").string() + " " + file("empty2.json", "{}").string(), "gone.json: cannot read the file"},
      // Hostile traces are bad input, with the line and the reason.
      {"diff " + file("nokey.jsonl", R"({"type": "call", "instance": "dxe"})").string() + " " + file("empty3.json", "{}").string(),
       "nokey.jsonl: neither a board file (a JSON object) nor a JSON trace (boardsim boot --json: one event object a "
       "line): line 1: a \"call\" event without the text \"service\""},
      {"diff " + file("deep.jsonl", "{\"type\": \"phase\", \"name\": \"x\"}\n" R"({"type": "call", "service": "x", "depth": 1000000000})").string() +
           " " + file("empty4.json", "{}").string(),
       "line 2: a \"depth\" that is no number from 0 to 64"},
      {"diff " + file("nested.jsonl", "{\"type\": \"x\", \"v\": " + std::string(5000, '[') + std::string(5000, ']') + "}").string() +
           " " + file("empty5.json", "{}").string(),
       "line 1: nested deeper than 8 levels"},
      {"boot --color=sometimes", "--color: sometimes not in {auto,always,never}"},
      // A header whose total length reaches past the blob.
      {"script " + file("blob.bin", text(sim::script::header(0x50))).string(), "blob.bin"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message: " << r.err;
  }
}

// An image whose headers claim more than its file holds is bad input in either slot, refused
// before the boot with the field named; so is a DXE driver whose sections map the same relocation
// blocks over and over, and one that cuts its relocations across 32768 sections is read through
// (then refused for having no fix-ups to move it by).
TEST_F(Boardsim, ImagesThatClaimMoreThanTheirFileAreBadInput) {
  auto write = [&](const std::string& name, const sim::le::Bytes& bytes) {
    return file(name, std::string(bytes.begin(), bytes.end())).string();
  };
  struct Case {
    std::string args, message;
  };
  std::vector<Case> cases;
  for (const bool plus : {false, true})
    for (const auto& claim : testing_support::kSizeClaims) {
      sim::le::Bytes bytes = testing_support::imageForSizeClaims(plus);
      claim.edit(bytes, plus);
      const std::string name = fmt::format("{}-{}.efi", plus ? "dxe" : "pei", cases.size());
      cases.push_back({fmt::format("boot {} {}", plus ? "--dxe" : "--pei", write(name, bytes)), claim.refusal});
    }
  cases.push_back({"boot --dxe " + write("over-and-over.efi", testing_support::SharedRelocationPieces{8192, 64}.build()),
                   "its sections map the same file bytes more than once"});
  cases.push_back({"boot --dxe " + write("pieces.efi", testing_support::SharedRelocationPieces{}.build()),
                   "pieces.efi: cannot move image from 0x180000000"});
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message: " << r.err;
  }
}

// The exit code says what happened, and a non-zero one comes with the reason on stderr: its root
// cause on the first line (an injected fault, with where it hit), then what followed from it:
// each rule of the verdict, shown by a board that breaks it.
TEST_F(Boardsim, ExitCodeAndReasonFollowTheVerdict) {
  // An x64 image whose entry point is an invalid instruction: a fault of the image itself.
  testing_support::TestPe pe;
  pe.plus = true;
  pe.inPlace = false;
  pe.imageBase = 0x1000'0000;
  pe.relocations = {{0x1010, testing_support::kDir64}}; // movable, as the loader wants
  auto faulting = pe.build();
  faulting[pe.textFileOffset()] = 0x0F; // ud2
  faulting[pe.textFileOffset() + 1] = 0x0B;
  const struct {
    const char* what;
    std::string args;
    int exit;
    std::string reason; // the first line on stderr; empty: nothing is printed there
    std::string then = {}; // a later line, where the reason is a cause
  } cases[] = {
      {"the default board: every phase as the board expects", "boot -q", 0, ""},
      {"the register is programmed only at runtime, where the recorder has no table: resume "
       "leaves it at its power-on value",
       "boot -q --board " + file("runtime.json", R"({"platform": {"slot9Calls": 0}})").string(), 1,
       "S3 resume did not restore the CPU register at 0x80F2A480: 0x4C000000 after resume, "
       "0x4C0318C6 before suspend"},
      {"the table cannot be created, so the boot-time write is never recorded",
       "boot -q --board " +
           file("nopages.json", R"({"faults": [{"service": "AllocatePages", "call": 2}]})").string(),
       1, "injected fault: AllocatePages call 2 by dxe failed with EFI_OUT_OF_RESOURCES, from dxe+0x",
       "boardsim: then: S3 resume did not restore the CPU register at 0x80F2A480"},
      {"the board has no register where the driver asks for it: the platform's fault, not the "
       "image's",
       "boot -q --board " +
           file("socket.json",
                R"({"cpuRegisters": {"registers": [{"socket": 1, "instance": 1, "offset": "0x12004A80", "address": "0x80F2A480"}]}})")
               .string(),
       1, "platform fault: GetRegisterAddress: no CPU register at socket 0, instance 1"},
      {"WriteRegister fails, the driver records the entry all the same: resume writes a value the register "
       "never held",
       "boot -q --board " + file("nowrite.json", R"({"faults": [{"service": "WriteRegister"}]})").string(), 1,
       "injected fault: WriteRegister call 1 by dxe failed with EFI_DEVICE_ERROR, from dxe+0x",
       "boardsim: then: S3 resume wrote 0x4C0318C6 to 0x80F2A480 (the entry at offset 13), an address the boot "
       "did not program before suspend, where 0x4C000000 was then"},
      {"the PEI entry fails: the PPI's consumer never runs",
       "boot -q --board " + file("noppi.json", R"({"faults": [{"service": "InstallPpi"}]})").string(), 1,
       "injected fault: InstallPpi call 1 by pei failed with EFI_OUT_OF_RESOURCES, from pei+0x",
       "boardsim: then: the BoardHookPei entry returned EFI_OUT_OF_RESOURCES: no BOARD_HOOK_PPI was installed"},
      {"the DXE entry fails: the driver is unloaded, and resume has nothing to restore the register from",
       "boot -q --board " + file("noevent.json", R"({"faults": [{"service": "CreateEventEx", "call": 1}]})").string(), 1,
       "injected fault: CreateEventEx call 1 by dxe failed with EFI_OUT_OF_RESOURCES, from dxe+0x",
       "boardsim: then: the BoardHookDxe entry returned EFI_OUT_OF_RESOURCES: the dispatcher unloaded the image"},
      // Before the lock the table lies in ACPI NVS, where a device can write it: what it holds at
      // the lock is what the lock box keeps, and what resume replays. A limit of the design.
      {"an attack that succeeds is named",
       "boot -q --board " + file("prelock.json", R"({"attacks": [
         {"name": "rewrite the entry before the lock", "when": "before", "service": "DxeSmmReadyToLockNotify",
          "action": "write", "at": {"place": "script-table", "offset": 32}, "bytes": "37 13 37 13"}]})").string(), 1,
       "S3 resume wrote 0x13371337 to 0x80F2A480 (the entry at offset 13), where 0x4C0318C6 was before suspend "
       "(attack \"rewrite the entry before the lock\")"},
      {"resume finds no lock box copy of the table",
       "boot -q --board " + file("nocomm.json", R"({"platform": {"smmCommunication": false}})").string(),
       1, "resume refused the boot script"},
      {"an image that stops on an invalid instruction",
       "boot -q --dxe " + file("ud2.efi", std::string(faulting.begin(), faulting.end())).string(), 3,
       "the image stopped on a fault of its own"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.what << "\n" << r.err;
    if (c.reason.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
      continue;
    }
    EXPECT_EQ(r.err.rfind("boardsim: error: " + c.reason, 0), 0u) << c.what << "\nstderr: " << r.err;
    const std::string firstLine = r.err.substr(0, r.err.find('\n'));
    if (c.then.empty()) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": one line: " << r.err;
    } else {
      // The cause names the function that made the call, from the link map.
      EXPECT_NE(firstLine.find("+0x"), firstLine.rfind("+0x")) << c.what << ": " << firstLine;
      EXPECT_NE(r.err.find("\n" + c.then), std::string::npos) << c.what << "\nstderr: " << r.err;
    }
  }
}

// A code address reads with the function that holds it, from the link map: in the absolute
// trace beside the number, and in a violation where the code at work is named.
TEST_F(Boardsim, CodeAddressesNameTheirFunction) {
  const Outcome boot = run("boot --absolute");
  ASSERT_EQ(boot.exit, 0) << boot.err;
  EXPECT_TRUE(std::regex_search(boot.out, std::regex(R"(CreateEventEx\(0x200, 0x8, 0x[0-9A-F]+ \(OnReadyToBoot\), )")))
      << boot.out;
  EXPECT_TRUE(std::regex_search(boot.out, std::regex(R"(CreateEvent\(0x200, 0x8, 0x[0-9A-F]+ \(OnDxeSmmReadyToLock\), )")));
  // A data address in the image (the protocol's interface) has no function and stays a number.
  EXPECT_TRUE(std::regex_search(boot.out, std::regex(R"(InstallProtocolInterface\(0x[0-9A-F]+, &BOARD_HOOK_PROTOCOL, 0x0, 0x[0-9A-F]+\) )")));

  const Outcome attacked =
      run("boot -q --board " + std::string(BOARDHOOK_SOURCE_DIR) + "/tests/attacks/token56_instance_data.json");
  ASSERT_EQ(attacked.exit, 1) << attacked.err;
  const std::string firstLine = attacked.err.substr(0, attacked.err.find('\n'));
  EXPECT_TRUE(std::regex_search(
      firstLine, std::regex(R"(SMM code wrote SMRAM .* \(by the code at BoardHookDxe\.efi \(dxe-smm\) \+0x[0-9A-F]+ \([A-Za-z]+\+0x[0-9A-F]+\)\))")))
      << firstLine;
}

// The summary names the two images that ran by their SHA-256, as the build's SHA256SUMS lists them,
// so that a saved trace says which binaries it shows.
TEST_F(Boardsim, SummaryNamesTheImagesBySha256) {
  const Outcome r = run("boot --json");
  ASSERT_EQ(r.exit, 0) << r.err;
  auto summary = summaryOf(r.out);
  const std::string sums = slurp((fs::path(BOARDHOOK_DXE_IMAGE).parent_path() / "SHA256SUMS").string());
  for (const auto& [key, file] : {std::pair{"PEI image", "BoardHookPei.efi"}, {"DXE image", "BoardHookDxe.efi"}}) {
    EXPECT_EQ(summary[key]["file"], file);
    const std::string digest = summary[key]["sha256"];
    EXPECT_EQ(digest.size(), 64u) << key;
    EXPECT_NE(sums.find(digest + "  " + file), std::string::npos) << key << ": " << digest << "\n" << sums;
  }
}

// A module that failed its entry: the phase of its consumer is there, saying it was skipped and
// why, and the summary says what is missing.
TEST_F(Boardsim, APhaseSkippedForAFailedEntrySaysWhy) {
  const Outcome r = run("boot --json --board " +
                        file("noppi.json", R"({"faults": [{"service": "InstallPpi"}]})").string());
  EXPECT_EQ(r.exit, 1) << r.err;
  std::vector<std::string> phases;
  for (const auto& e : eventsOf(r.out))
    if (e["type"] == "phase")
      phases.push_back(e["name"]);
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[1], "PEI phase: a consumer calls the BOARD_HOOK_PPI services: skipped, the entry "
                       "returned EFI_OUT_OF_RESOURCES and installed no BOARD_HOOK_PPI");
  auto summary = summaryOf(r.out);
  EXPECT_EQ(summary["BOARD_HOOK_PPI"], "not installed");
  EXPECT_FALSE(summary.contains("PPI board bytes"));
}

// A fault whose call never comes is not silently dropped: the boot says so at the end, in the
// summary and on stderr, and the faults that did fire say how often.
TEST_F(Boardsim, FaultThatNeverFiredIsWarnedAbout) {
  const fs::path board = file("late.json", R"({"faults": [
    {"service": "SmmUninstallProtocolInterface", "call": 7}, {"service": "GetCapabilities"}]})");
  const Outcome r = run("boot --json --board " + board.string());
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "boardsim: warning: the fault on call 7 of SmmUninstallProtocolInterface never "
                   "fired: the boot called it 0 times\n");
  auto summary = summaryOf(r.out);
  ASSERT_EQ(summary["faults"].size(), 2u) << summary["faults"];
  EXPECT_EQ(summary["faults"][0]["fired"], 0);
  EXPECT_EQ(summary["faults"][1]["fired"], 1);
  const auto events = eventsOf(r.out);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e["type"] == "warning"; }), 1);
}

// Resume's own steps are in the resume phase of the trace: each lock box copy restored in place,
// where it found the table, each entry it replayed, and a refusal with its reason.
TEST_F(Boardsim, ResumeStepsAreInTheResumePhase) {
  auto stepsOf = [&](const std::string& out) {
    std::vector<std::string> steps;
    bool inResume = false;
    for (const auto& e : eventsOf(out)) {
      if (e["type"] == "phase")
        inResume = e["name"].get<std::string>().rfind("S3 resume", 0) == 0;
      else if (e["type"] == "resume") {
        EXPECT_TRUE(inResume) << e.dump();
        steps.push_back(e["step"]);
      }
    }
    return steps;
  };
  const Outcome ok = run("boot --json");
  ASSERT_EQ(ok.exit, 0) << ok.err;
  const auto steps = stepsOf(ok.out);
  EXPECT_EQ(steps, (std::vector<std::string>{"restores BootScriptDataKey in place, 39 bytes",
                                             "restores BootScriptHeaderKey in place, 8 bytes",
                                             "finds the boot script through BootScriptHeaderKey",
                                             "replays the entry at 13: memory write 0x80F2A480 <- 0x4C0318C6"}));
  // A data copy whose runtime length update was lost while its entry's first bytes got through
  // (a lock box kept open): resume replays what lies before that entry and says what it skipped.
  const Outcome torn = run("boot --json --board " + file("torn.json", R"({"platform": {"lockBoxOpenAfterLock": true},
    "faults": [{"service": "Communicate", "status": "EFI_ACCESS_DENIED", "call": 7}]})").string());
  EXPECT_EQ(torn.exit, 0) << torn.err; // every register resume must restore, it restores
  const auto tornSteps = stepsOf(torn.out);
  ASSERT_EQ(tornSteps.size(), 5u);
  EXPECT_EQ(tornSteps[3], "skips offsets 36 to 39: the entry at 36 of length 23 reaches past the header's total "
                          "length 39, and its bytes past the copy lie in memory the OS can write");
  EXPECT_EQ(tornSteps[4], "replays the entry at 13: memory write 0x80F2A480 <- 0x4C0318C6");
  // No copy of the table at all: resume refuses the script, and says why where it happened.
  const Outcome refused = run("boot --json --board " + file("nocopy.json", R"({"platform": {"smmCommunication": false}})").string());
  EXPECT_EQ(refused.exit, 1);
  const auto refusal = stepsOf(refused.out);
  ASSERT_FALSE(refusal.empty());
  EXPECT_EQ(refusal.back(), "refuses the boot script: no boot-script address in the lock box");
}

// boot --fv boots both modules out of a firmware volume, as they would be flashed: the PEI module
// in place where the volume puts it, the DXE driver's image as the one the build made (also out
// of an LZMA section).
TEST_F(Boardsim, BootOutOfAFirmwareVolume) {
  const fs::path images = fs::path(BOARDHOOK_DXE_IMAGE).parent_path();
  const std::string sums = slurp((images / "SHA256SUMS").string());
  for (const char* volume : {"BoardHook.fv", "BoardHookCompact.fv"}) {
    const Outcome r = run("boot --json --fv " + (images / volume).string());
    EXPECT_EQ(r.exit, 0) << volume << "\n" << r.err;
    auto summary = summaryOf(r.out);
    EXPECT_EQ(summary["PEI image"]["file"], volume);
    const std::string dxe = summary["DXE image"]["sha256"];
    EXPECT_NE(sums.find(dxe + "  BoardHookDxe.efi"), std::string::npos) << volume;
    EXPECT_GE(summary["PEI module in flash"]["address"].get<std::uint64_t>(), 0xFFFC0000u) << volume;
    EXPECT_EQ(summary["DXE entry"], "EFI_SUCCESS") << volume;
  }
  const Outcome notVolume = run("boot --fv " + (images / "BoardHookPei.ffs").string());
  EXPECT_EQ(notVolume.exit, 2);
  EXPECT_NE(notVolume.err.find("no volume header"), std::string::npos) << notVolume.err;
  const Outcome both = run("boot --fv " + (images / "BoardHook.fv").string() + " --pei " + BOARDHOOK_PEI_IMAGE);
  EXPECT_EQ(both.exit, 2) << both.err;
}

// boot --until stops after the phase it names: the phases after it do not run, the summary says
// where it stopped and shows no S3 verdict.
TEST_F(Boardsim, BootUntilStopsAfterThePhase) {
  const struct {
    const char* phase;
    const char* lastTitle; // the start of the last phase's title before the summary
  } cases[] = {
      {"pei", "PEI phase: a consumer calls the BOARD_HOOK_PPI services"},
      {"dxe", "DXE phase: a consumer calls the BOARD_HOOK_PROTOCOL slots"},
      {"ready-to-lock", "SMM ready-to-lock"},
      {"exit-boot-services", "ExitBootServices"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(std::string("boot --json --until ") + c.phase);
    EXPECT_EQ(r.exit, 0) << c.phase << "\n" << r.err;
    std::vector<std::string> phases;
    for (const auto& e : eventsOf(r.out))
      if (e["type"] == "phase")
        phases.push_back(e["name"]);
    ASSERT_GE(phases.size(), 2u) << c.phase;
    EXPECT_EQ(phases.back(), "Summary") << c.phase;
    EXPECT_EQ(phases[phases.size() - 2].rfind(c.lastTitle, 0), 0u) << c.phase << ": " << phases[phases.size() - 2];
    auto summary = summaryOf(r.out);
    EXPECT_EQ(summary["stopped"], c.phase);
    EXPECT_FALSE(summary.contains("S3 verdict")) << c.phase;
    EXPECT_EQ(summary.contains("DXE entry"), std::string(c.phase) != "pei") << c.phase;
  }
}

// Each subcommand's help lists its own exit codes.
TEST_F(Boardsim, EachSubcommandsHelpListsItsExitCodes) {
  const struct {
    const char* subcommand;
    std::vector<std::string> codes;
  } cases[] = {
      {"boot", {"0 every phase did what the board expects", "1 a module entry that failed", "2 bad", "3 an image stopped"}},
      {"script", {"0 the table was listed", "2 bad input"}},
      {"diff", {"0 the two show the same events", "1 they differ", "2 bad input", "3 an image stopped"}},
      {"report", {"0 the report was printed", "2 bad input", "3 an"}},
      {"board", {"0 the board was printed", "2 bad input"}},
      {"faults", {"0 the list was printed", "2 a bad option"}},
      {"attacks", {"0 the list was printed", "2 a bad option"}},
  };
  for (const auto& c : cases) {
    const Outcome r = run(std::string(c.subcommand) + " --help");
    EXPECT_EQ(r.exit, 0) << c.subcommand;
    // CLI11 wraps nothing in footers: the text is as written, across its line breaks.
    std::string help = r.out;
    std::replace(help.begin(), help.end(), '\n', ' ');
    EXPECT_NE(help.find("Exit codes: "), std::string::npos) << c.subcommand;
    for (const auto& code : c.codes)
      EXPECT_NE(help.find(code), std::string::npos) << c.subcommand << ": " << code << "\n" << r.out;
  }
}

// The README's excerpt of the golden trace is the golden trace's, line for line ("..." stands for
// lines left out), so that it cannot go stale.
TEST_F(Boardsim, ReadmeExcerptOfTheGoldenTraceHolds) {
  const std::string readme = slurp(std::string(BOARDHOOK_SOURCE_DIR) + "/README.md");
  const std::string golden = slurp(BOARDSIM_GOLDEN);
  const std::size_t intro = readme.find("the default boot in this form):");
  ASSERT_NE(intro, std::string::npos);
  const std::size_t start = readme.find("```\n", intro) + 4;
  const std::size_t end = readme.find("```", start);
  std::istringstream lines(readme.substr(start, end - start));
  unsigned checked = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "...")
      continue;
    EXPECT_NE(golden.find(line + "\n"), std::string::npos) << "not in the golden trace: " << line;
    ++checked;
  }
  EXPECT_GT(checked, 3u);
}

// The README's excerpt of a boot (`boardsim boot`, absolute addresses) is what a boot prints, line
// for line; a line that ends in "…" (a digest cut short) is the start of one.
TEST_F(Boardsim, ReadmeExcerptOfABootHolds) {
  const std::string readme = slurp(std::string(BOARDHOOK_SOURCE_DIR) + "/README.md");
  const Outcome boot = run("boot");
  ASSERT_EQ(boot.exit, 0) << boot.err;
  const std::size_t intro = readme.find("An excerpt of `build/release/boardsim boot`:");
  ASSERT_NE(intro, std::string::npos);
  const std::size_t start = readme.find("```\n", intro) + 4;
  std::istringstream lines(readme.substr(start, readme.find("```", start) - start));
  const std::string ellipsis = "…";
  unsigned checked = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(' ') == std::string::npos || line.find("...") != std::string::npos)
      continue;
    if (line.size() > ellipsis.size() && line.compare(line.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
      EXPECT_NE(boot.out.find("\n" + line.substr(0, line.size() - ellipsis.size())), std::string::npos)
          << "no line of the boot starts so: " << line;
    else
      EXPECT_NE(boot.out.find(line + "\n"), std::string::npos) << "not in the boot's output: " << line;
    ++checked;
  }
  EXPECT_GT(checked, 20u);
}

// Every field `boardsim board` prints (the whole description, topology included) has its row in
// the README's board-description table, named there in a path such as `gpio.port`, `.smmBase2`
// or `bridges[i].nic[0..1]`.
TEST_F(Boardsim, ReadmeBoardTableNamesEveryField) {
  const std::string readme = slurp(std::string(BOARDHOOK_SOURCE_DIR) + "/README.md");
  const std::size_t start = readme.find("### Board descriptions");
  ASSERT_NE(start, std::string::npos);
  const std::string table = readme.substr(start, readme.find("\n## ", start) - start);
  const Outcome r = run("board");
  ASSERT_EQ(r.exit, 0) << r.err;
  unsigned checked = 0;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    if (node.is_array()) {
      for (const auto& element : node)
        walk(element);
      return;
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      bool named = false;
      for (const char* before : {"`", "."})
        for (const char* after : {"`", "[", "."})
          named = named || table.find(before + it.key() + after) != std::string::npos;
      EXPECT_TRUE(named) << "the README's board table lacks " << it.key();
      ++checked;
      if (it->is_structured())
        walk(*it);
    }
  };
  walk(nlohmann::json::parse(r.out));
  EXPECT_GT(checked, 30u);
}

// The README's `boardsim diff` example runs as written, in a folder of its own, and prints what
// the README shows.
TEST_F(Boardsim, ReadmeDiffExampleHolds) {
  const std::string readme = slurp(std::string(BOARDHOOK_SOURCE_DIR) + "/README.md");
  const std::size_t intro = readme.find("**Comparing two boots.**");
  ASSERT_NE(intro, std::string::npos);
  const std::size_t start = readme.find("```\n", intro) + 4;
  std::istringstream lines(readme.substr(start, readme.find("```", start) - start));
  std::string commands, expected;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("$ ", 0) != 0) {
      expected += line + "\n";
      continue;
    }
    std::string command = line.substr(2);
    if (command.rfind("boardsim ", 0) == 0)
      command = std::string(BOARDSIM) + command.substr(8);
    commands += (commands.empty() ? "" : " && ") + command;
  }
  ASSERT_FALSE(expected.empty());
  const Outcome r = shell("cd " + dir.string() + " && " + commands);
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(r.out, expected);
}

// The README's footprint figures are the images' own, as `boardsim report` measures them.
TEST_F(Boardsim, ReadmeFootprintFiguresAreMeasured) {
  const std::string readme = slurp(std::string(BOARDHOOK_SOURCE_DIR) + "/README.md");
  const Outcome r = run("report --json");
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out);
  auto value = [&](const char* table, const char* figure) {
    return static_cast<unsigned>(report.at(table).at(figure).at("value").get<double>());
  };
  auto grouped = [](unsigned n) { // 4608 -> "4,608", as the README writes numbers
    return n >= 1000 ? fmt::format("{},{:03}", n / 1000, n % 1000) : std::to_string(n);
  };
  const std::string dxe = fmt::format("| {} (LZMA {}) |", grouped(value("BoardHookDxe.efi", "file size")),
                                      grouped(value("BoardHookDxe.efi", "LZMA compressed")));
  EXPECT_NE(readme.find(dxe), std::string::npos) << dxe;
  const std::string pei = fmt::format("| {} (LZMA {}); its TE form {} ", grouped(value("BoardHookPei.efi", "file size")),
                                      grouped(value("BoardHookPei.efi", "LZMA compressed")),
                                      value("BoardHookPei.efi", "TE form (fwpack)"));
  EXPECT_NE(readme.find(pei), std::string::npos) << pei;
  const char* functions = "BoardHookDxe.efi: bytes by function";
  const std::string largest = fmt::format(
      "(DXE: slot 9 {}, the entry {}, the boot-time recorder's start {}, the policy fill {}, the\nSMM "
      "ready-to-lock switch {},",
      value(functions, "HookProgramCpuRegister"), value(functions, "BoardHookDxeEntryPoint"),
      value(functions, "StartBootTimeRecorder"), value(functions, "HookFillPolicy"),
      value(functions, "OnSmmReadyToLock"));
  EXPECT_NE(readme.find(largest), std::string::npos) << largest;
}

// `boardsim attacks` lists every trigger, action and place the reader takes, and the README's
// attacker section names each of them: the three read one list.
TEST_F(Boardsim, AttacksCommandListsWhatTheReaderTakes) {
  const Outcome r = run("attacks");
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string readme = slurp(std::string(BOARDHOOK_SOURCE_DIR) + "/README.md");
  for (const char* name : {"before", "after", "after-smm-ready-to-lock", "before-smi", "after-exit-boot-services",
                           "before-resume", "write", "pcd", "pci", "slot", "script-table", "boot-time-record",
                           "smram-record", "image", "buffer", "smram-secret", "DxeSmmReadyToLockNotify",
                           "HookClearPair"}) {
    const bool listed = r.out.find("\n  " + std::string(name) + " ") != std::string::npos ||
                        r.out.find("\n  " + std::string(name) + "\n") != std::string::npos;
    EXPECT_TRUE(listed) << name;
    EXPECT_NE(readme.find("`" + std::string(name) + "`"), std::string::npos) << "README: " << name;
  }
  // An attack file read back by `boardsim board` gives the same attacks.
  const fs::path attack = file("attack.json", R"({"attacks": [{"name": "x", "when": "after", "service": "Communicate",
    "instance": "dxe-smm", "call": 2, "action": "write", "at": {"place": "script-table", "offset": "-0x10"}, "bytes": [2, 0, 3]}]})");
  const Outcome board = run("board --board " + attack.string());
  ASSERT_EQ(board.exit, 0) << board.err;
  const auto written = nlohmann::json::parse(board.out)["attacks"];
  EXPECT_EQ(written[0]["bytes"], "02 00 03");
  EXPECT_EQ(written[0]["at"]["offset"], "-0x10");
  const Outcome again = run("board --board " + file("again-attack.json", board.out).string());
  EXPECT_EQ(again.out, board.out);
}

// `boardsim board` prints the board in effect, the defaults with the file over them, as a board
// file of its own: fed back, it gives the same board.
TEST_F(Boardsim, BoardCommandPrintsTheDefaultsMergedWithTheFile) {
  const fs::path variant = file("variant.json", R"({"bridges": [{"secondaryBus": 7}], "platform": {"slot9Calls": 3},
    "cpuRegisters": {"registers": [{"powerOn": "0x12345678"}, {"socket": 1, "address": "0x80F2B480"}]},
    "faults": [{"service": "CreateEventEx"}]})");
  const Outcome r = run("board --board " + variant.string());
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto board = nlohmann::json::parse(r.out);
  EXPECT_EQ(board["bridges"][0]["secondaryBus"], 7) << "from the file";
  EXPECT_EQ(board["bridges"][0]["subordinateBus"], 3) << "the default beside it";
  EXPECT_EQ(board["bridges"][1]["secondaryBus"], 4) << "the default bridge";
  EXPECT_EQ(board["gpio"]["level"], "0x00008000");
  EXPECT_EQ(board["platform"]["slot9Calls"], 3);
  // A list the file sets overlays the defaults' entries field by field; an entry beyond them
  // starts fresh.
  const auto& registers = board["cpuRegisters"]["registers"];
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[0]["powerOn"], "0x12345678") << "from the file";
  EXPECT_EQ(registers[0]["offset"], "0x12004A80") << "the default register's";
  EXPECT_EQ(registers[0]["address"], "0x80F2A480") << "the default register's";
  EXPECT_EQ(registers[1]["socket"], 1);
  EXPECT_EQ(registers[1]["address"], "0x80F2B480");
  EXPECT_EQ(board["faults"][0]["status"], "EFI_OUT_OF_RESOURCES")
      << "the default status, the service's first realistic failure, spelt out";

  const Outcome again = run("board --board " + file("again.json", r.out).string());
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, r.out);
}

TEST_F(Boardsim, JsonTraceCarriesTheKeyEventsOfABoot) {
  const Outcome r = run("boot --json --dump-script " + (dir / "script.bin").string());
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto events = eventsOf(r.out); // every line is one JSON object
  auto count = [&](auto predicate) { return std::count_if(events.begin(), events.end(), predicate); };
  EXPECT_GE(count([](const auto& e) { return e["type"] == "phase"; }), 6);
  EXPECT_EQ(count([](const auto& e) { return e["type"] == "call" && e["service"] == "InstallPpi"; }), 1);
  EXPECT_EQ(count([](const auto& e) {
              return e["type"] == "port" && e["port"] == 0x538 && e["direction"] == "read";
            }), 1);
  EXPECT_GE(count([](const auto& e) { return e["type"] == "mmio" && e["address"] == 0x800F8044; }), 1);
  EXPECT_EQ(count([](const auto& e) { return e["type"] == "call" && e["service"] == "Communicate"; }), 8)
      << "five saves and attributes at ready-to-lock, the SMRAM instance's question of the copy's "
         "length at its switch, two updates for the runtime entry";
  // The lock box locked at SMM ready-to-lock: it refuses both runtime updates.
  EXPECT_EQ(count([](const auto& e) {
              return e["type"] == "lock-box" && e["operation"] == "update" && e["status"] == "EFI_ACCESS_DENIED";
            }), 2);
  auto summary = summaryOf(r.out);
  EXPECT_EQ(summary["PPI board bytes"], nlohmann::json::array({0x35, 0x08, 0x01, 0x01, 0x03}));
  EXPECT_EQ(summary["board table"]["size"], 452);
  ASSERT_EQ(summary["S3 verdict"].size(), 1u) << summary["S3 verdict"];
  EXPECT_EQ(summary["S3 verdict"][0]["address"], 0x80F2A480);
  EXPECT_EQ(summary["S3 verdict"][0]["afterResume"], summary["S3 verdict"][0]["beforeSuspend"]);
  EXPECT_EQ(summary["S3 verdict"][0]["restored"], true);
  EXPECT_EQ(summary["resume"], 1) << "the boot-time entry is replayed";
  // The data copy kept the table as it was locked: nothing of the runtime entry reaches resume,
  // so nothing is skipped either.
  EXPECT_FALSE(summary.contains("resume skipped")) << summary["resume skipped"];
  // The runtime path reaches the lock box through Boot Services and the communication protocol,
  // both outside SMRAM: each is an SMM call-out, reported.
  std::set<std::string> reached;
  for (const auto& callOut : summary["SMM call-outs"])
    reached.insert(callOut["reached"].get<std::string>());
  EXPECT_EQ(reached, (std::set<std::string>{"LocateProtocol", "GetRegisterAddress", "ReadRegister",
                                            "WriteRegister", "Communicate"}));
  EXPECT_EQ(count([](const auto& e) { return e["type"] == "error"; }), 0);

  const Outcome decoded = run("script " + (dir / "script.bin").string());
  EXPECT_EQ(decoded.exit, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("0x000D  MEM_WRITE (0x0002), length 23: width 4 bytes, address 0x80F2A480, "
                             "count 1, value 0x4C0318C6"),
            std::string::npos)
      << decoded.out;
  EXPECT_EQ(decoded.out.find("02 00 17"), std::string::npos) << "raw bytes only with -v";
  const Outcome raw = run("script -v " + (dir / "script.bin").string());
  EXPECT_NE(raw.out.find("\n        02 00 17 02 00 00 00 01 00 00 00 80 A4 F2 80 00 00 00 00 C6 18 03 4C\n"),
            std::string::npos)
      << raw.out;
  const Outcome listing = run("script --json " + (dir / "script.bin").string());
  const auto entries = nlohmann::json::parse(listing.out);
  ASSERT_GE(entries.size(), 2u) << listing.out;
  EXPECT_EQ(entries[1]["name"], "MEM_WRITE");
  EXPECT_EQ(entries[1]["width"], 4);
  EXPECT_EQ(entries[1]["bytes"].size(), 23u);
  EXPECT_EQ(entries[1]["bytes"][0], 2);
}

// boardsim script lists a table that holds other PI opcodes, and unknown ones: each by name
// (where the format has one) and length, with its fields where its length is the one they take
// (laid out as the table lays out its memory write), else with its raw bytes; the listing goes on.
TEST_F(Boardsim, ScriptListsEveryEntryByItsFrame) {
  namespace script = sim::script;
  using Bytes = script::Bytes;
  // The header with reserved bytes of its own; the other entries framed by the codec, their
  // fields as the PI opcodes lay them out, written out.
  Bytes header = script::header(0);
  const std::uint8_t reserved[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::size_t next = 0;
  for (const auto [at, length] : script::kHeaderReserved)
    for (std::size_t i = 0; i < length; ++i)
      header[at + i] = reserved[next++];
  const Bytes framed[] = {
      header,
      script::frame(0x0000, Bytes{0xE1, 0xE2}), // IO_WRITE, too short
      script::memWrite(0x80F2'A480, 0x4C03'18C6),
      script::frame(0x000E, Bytes{0x99}), // MEM_POLL, too short
      script::frame(0x1234, {}),          // no such opcode
      // IO_WRITE of two bytes to port 0x80; STALL of 500 us; PCI_CONFIG2_POLL; INFORMATION of
      // three bytes; a MEM_WRITE of the recorder's length with two 16-bit elements; IO_READ_WRITE
      // with a width code (12) the format does not define.
      script::frame(0x0000, Bytes{0, 0, 0, 0, 2, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}),
      script::frame(0x0007, Bytes{0xF4, 0x01, 0, 0, 0, 0, 0, 0}),
      script::frame(0x0010, Bytes{2,    0,    0, 0, 1, 0,    0x40, 0x00, 0xF8, 0x00, 0, 0, 0, 0, 0x00,
                                  0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 10, 0, 0, 0, 0, 0, 0, 0}),
      script::frame(0x000A, Bytes{3, 0, 0, 0, 0xAB, 0xCD, 0xEF}),
      script::frame(0x0002, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 0x22, 0x22}),
      script::frame(0x0001, Bytes{12, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}),
      script::terminator(),
  };
  Bytes table;
  for (const auto& entry : framed)
    table.insert(table.end(), entry.begin(), entry.end());
  script::setTotalLength(table, static_cast<std::uint32_t>(table.size()));
  const fs::path blob = file("mixed.bin", text(table));
  const Outcome r = run("script " + blob.string());
  EXPECT_EQ(r.exit, 0) << r.err;
  for (const char* line :
       {"0x0000  TABLE_HEADER (0x00AA), length 13: total length 166, reserved 11 22 and 33 44 55 66\n",
        "0x000D  IO_WRITE (0x0000), length 5: fields not decoded\n        00 00 05 E1 E2\n",
        "0x0012  MEM_WRITE (0x0002), length 23: width 4 bytes, address 0x80F2A480, count 1, value 0x4C0318C6\n",
        "0x0029  MEM_POLL (0x000E), length 4: fields not decoded\n        0E 00 04 99\n",
        "0x002D  unknown (0x1234), length 3: fields not decoded\n        34 12 03\n",
        "0x0030  IO_WRITE (0x0000), length 21: width 1 bytes, count 2, port 0x0080, data 0x12 0x34\n",
        "0x0045  STALL (0x0007), length 11: duration 500 us\n",
        "0x0050  PCI_CONFIG2_POLL (0x0010), length 33: width 4 bytes, segment 0x0001, address 0x00F80040, "
        "data 0x80000000, mask 0x80000000, delay 10\n",
        "0x0071  INFORMATION (0x000A), length 10: length 3, bytes 0xAB 0xCD 0xEF\n",
        "0x007B  MEM_WRITE (0x0002), length 23: width 2 bytes, count 2, address 0x00001000, data 0x1111 0x2222\n",
        "0x0092  IO_READ_WRITE (0x0001), length 17: fields not decoded\n",
        "0x00A3  TERMINATE (0x00FF), length 3\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  const auto entries = nlohmann::json::parse(run("script --json " + blob.string()).out);
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[1]["name"], "IO_WRITE");
  EXPECT_EQ(entries[1]["decoded"], false);
  EXPECT_FALSE(entries[2].contains("decoded"));
  EXPECT_EQ(entries[5]["port"], 0x80);
  EXPECT_EQ(entries[5]["data"], nlohmann::json::array({0x12, 0x34}));
  EXPECT_EQ(entries[7]["segment"], 1);
  EXPECT_EQ(entries[7]["delay"], 10);
}

// The JSON trace names what a person would look up: GUIDs, PCD tokens, PCI functions, lock box
// operations; shows the modules' own services as frames with what they cause nested under them
// and the recorder's entries as events; gives addresses by region; and writes numbers a double
// cannot hold as hex strings.
TEST_F(Boardsim, JsonTraceSpeaksInNamesAndFrames) {
  const Outcome r = run("boot --json");
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto events = eventsOf(r.out);
  auto find = [&](auto predicate) {
    const auto it = std::find_if(events.begin(), events.end(), predicate);
    return it == events.end() ? nlohmann::json() : *it;
  };
  // The GPIO service as a frame, its port accesses one level deeper.
  const auto gpio = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e["type"] == "frame" && e["service"] == "BOARD_HOOK_PPI[4] PeiHookReadBoardGpio";
  });
  ASSERT_NE(gpio, events.end());
  EXPECT_EQ((*gpio)["result"], true);
  ASSERT_LT(gpio + 5, events.end());
  for (auto e = gpio + 1; e != gpio + 6; ++e) {
    EXPECT_EQ((*e)["type"], "port") << *e;
    EXPECT_EQ((*e)["depth"], (*gpio)["depth"].get<unsigned>() + 1) << *e;
  }
  const auto notFound = find([](const auto& e) { return e["type"] == "call" && e.value("status", "") == "EFI_NOT_FOUND"; });
  EXPECT_EQ(notFound["result"], "0x800000000000000E") << "beyond a double: a hex string";
  EXPECT_EQ(notFound["args"][0], "&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL");
  EXPECT_EQ(notFound["args"][2], "stack") << "addresses by region, the default in JSON";
  const auto set = find([](const auto& e) { return e["type"] == "call" && e["service"] == "Set64"; });
  EXPECT_EQ(set["args"], nlohmann::json::array({55, "nvs#1+0x0"}));
  const auto chipset = find([](const auto& e) { return e["type"] == "mmio" && e["direction"] == "write"; });
  EXPECT_EQ(chipset["target"], "00:1F.0 reg 0x040 (PMBASE)");
  EXPECT_EQ(chipset["register"], "PMBASE");
  const auto bus = find([](const auto& e) { return e["type"] == "port" && e["port"] == 0xCFC; });
  EXPECT_EQ(bus["target"], "00:03.0 reg 0x18 (PRIMARY_BUS/SECONDARY_BUS/SUBORDINATE_BUS/SEC_LATENCY)");
  EXPECT_EQ(bus["register"], "PRIMARY_BUS/SECONDARY_BUS/SUBORDINATE_BUS/SEC_LATENCY");
  const auto level = find([](const auto& e) { return e["type"] == "port" && e["port"] == 0x538; });
  EXPECT_EQ(level["target"], "GPIO level");
  EXPECT_EQ(level["register"], "level");
  const auto save = find([](const auto& e) { return e["type"] == "lock-box"; });
  EXPECT_EQ(save["operation"], "save");
  EXPECT_EQ(save["key"], "BootScriptDataKey");
  EXPECT_EQ(save["operands"]["DataSize"], 39);
  const auto entry = find([](const auto& e) { return e["type"] == "script-entry" && e["offset"] == 36 && e["name"] == "MEM_WRITE";
  });
  EXPECT_EQ(entry["instance"], "dxe-smm") << "the runtime entry, written by the SMRAM instance";
  EXPECT_EQ(entry["address"], 0x80F2A480);

  const Outcome absolute = run("boot --json --absolute");
  const auto plain = eventsOf(absolute.out);
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](const auto& e) {
    return e["type"] == "call" && e["service"] == "Set64" && e["args"][1].is_number();
  })) << "--absolute: addresses as numbers";
}

// The default boot in the stable form, compared line by line with the trace reviewed once by eye.
// After a change that is meant to alter the trace, BOARDSIM_UPDATE_GOLDEN=1 rewrites the file, to
// be reviewed in the commit.
TEST_F(Boardsim, DefaultBootMatchesTheGoldenTrace) {
  const Outcome r = run("boot --stable --color=never");
  ASSERT_EQ(r.exit, 0) << r.err;
  if (std::getenv("BOARDSIM_UPDATE_GOLDEN")) {
    std::ofstream(BOARDSIM_GOLDEN, std::ios::binary) << r.out;
    GTEST_SKIP() << "rewrote " << BOARDSIM_GOLDEN;
  }
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  };
  const auto want = lines(slurp(BOARDSIM_GOLDEN)), got = lines(r.out);
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i)
    ASSERT_EQ(got[i], want[i]) << "line " << i + 1 << " of " << BOARDSIM_GOLDEN;
  EXPECT_EQ(got.size(), want.size()) << "lines in the trace and in " << BOARDSIM_GOLDEN;
}

// Colour only where asked, and failed calls apart from those that succeeded.
TEST_F(Boardsim, FailedCallsAreColouredApart) {
  const fs::path board = file("fail.json", R"({"faults": [{"service": "CreateEventEx", "status": "EFI_OUT_OF_RESOURCES", "call": 2}]})");
  const Outcome coloured = run("boot --color=always --board " + board.string());
  auto lineWith = [](const std::string& text, const std::string& what) {
    const auto at = text.find(what);
    if (at == std::string::npos)
      return std::string();
    const auto start = text.rfind('\n', at) + 1;
    return text.substr(start, text.find('\n', at) - start);
  };
  EXPECT_NE(lineWith(coloured.out, "EFI_OUT_OF_RESOURCES").find("\033[31m"), std::string::npos) << coloured.out;
  EXPECT_NE(lineWith(coloured.out, "InstallPpi").find("\033[33m"), std::string::npos) << coloured.out;
  for (const char* args : {"boot --color=never", "boot"}) // not a terminal
    EXPECT_EQ(run(std::string(args) + " --board " + board.string()).out.find('\033'), std::string::npos) << args;
  // On a terminal (util-linux's script gives one) the default colours, unless NO_COLOR is set.
  const std::string onTerminal = "script -qec '" + std::string(BOARDSIM) + " boot -q' /dev/null";
  EXPECT_NE(shell(onTerminal).out.find("\033[1;36m== PEI phase"), std::string::npos);
  EXPECT_EQ(shell("NO_COLOR=1 " + onTerminal).out.find('\033'), std::string::npos);
}

// `boardsim diff`: two boards, each booted, differ exactly where the board differs (the board
// file's name is left out); a trace saved as JSON of the default board and a boot of a board
// file that changes nothing show the same events.
TEST_F(Boardsim, DiffShowsWhatChangedBetweenTwoBoots) {
  const fs::path defaults = file("defaults.json", "{}");
  const fs::path moved = file("moved.json", R"({"bridges": [{"secondaryBus": 7, "subordinateBus": 7}]})");
  const Outcome boards = run("diff --color=never " + defaults.string() + " " + moved.string());
  EXPECT_EQ(boards.exit, 1) << boards.err;
  EXPECT_NE(boards.out.find("\n- [dxe]   OUT32 port 0x0CF8 <- 0x80020004  select 02:00.0 reg 0x04\n"),
            std::string::npos)
      << boards.out;
  EXPECT_NE(boards.out.find("\n+ [dxe]   OUT32 port 0x0CF8 <- 0x80070004  select 07:00.0 reg 0x04\n"),
            std::string::npos)
      << boards.out;
  EXPECT_EQ(boards.out.find("0:31.0"), std::string::npos) << "the chipset step is the same on both";
  EXPECT_EQ(boards.out.find("summary: board"), std::string::npos) << "the file names differ, not the boots";
  EXPECT_NE(boards.out.find("29 events only in " + defaults.string() + ", 29 only in " + moved.string()),
            std::string::npos)
      << boards.out;

  const fs::path saved = file("saved.json", run("boot --json").out);
  const Outcome same = run("diff " + saved.string() + " " + saved.string());
  EXPECT_EQ(same.exit, 0);
  EXPECT_NE(same.out.find("the traces show the same"), std::string::npos) << same.out;
  const Outcome againstBoard = run("diff --color=never " + saved.string() + " " + defaults.string());
  EXPECT_EQ(againstBoard.exit, 0) << againstBoard.out;
  EXPECT_NE(againstBoard.out.find("the traces show the same"), std::string::npos) << againstBoard.out;
}

TEST_F(Boardsim, BoardFileWithAbsentDevicesAndAFailingServiceChangesTheTrace) {
  const fs::path board = file("board.json", R"({
    "bridges": [{"present": false}, {"nic": [{"present": true}, {"present": false}]}],
    "faults": [{"service": "CreateEventEx", "status": "EFI_OUT_OF_RESOURCES", "call": 2}]
  })");
  const Outcome r = run("boot --json --board " + board.string());
  bool uninstalled = false;
  for (const auto& e : eventsOf(r.out))
    if (e["type"] == "call" && e["service"] == "SmmUninstallProtocolInterface" && e["status"] == "EFI_SUCCESS")
      uninstalled = e["instance"] == "dxe-smm";
  auto summary = summaryOf(r.out);
  EXPECT_EQ(summary["board"], board.string());
  EXPECT_EQ(summary["DXE entry"], "EFI_SUCCESS");
  EXPECT_EQ(summary["DXE entry (SMRAM instance)"], "EFI_OUT_OF_RESOURCES");
  EXPECT_TRUE(uninstalled) << "the SMRAM instance takes its protocol back when its entry fails";
  // What the absent bridge and the absent function would have given stays as the caller left
  // it, which the summary calls absent; the present function is read.
  const auto& macs = summary["MAC addresses"];
  ASSERT_EQ(macs.size(), 4u) << r.out;
  EXPECT_EQ(macs[0], "absent");
  EXPECT_EQ(macs[1], "absent");
  EXPECT_EQ(macs[2], "00:1B:21:3A:5C:14");
  EXPECT_EQ(macs[3], "absent");
}

// The packaged module runs in place from its FFS file, at the flash address it was packaged for:
// the board table it hands out lies inside the file.
TEST_F(Boardsim, RunsThePeiModuleFromItsFfsFileInBothForms) {
  const fs::path images = fs::path(BOARDHOOK_PEI_IMAGE).parent_path();
  for (const char* name : {"BoardHookPei.ffs", "BoardHookPeiTe.ffs"}) {
    const Outcome r = run("boot --json --absolute --pei " + (images / name).string());
    ASSERT_EQ(r.exit, 0) << name << ": " << r.err;
    auto summary = summaryOf(r.out);
    const std::uint64_t file = summary["PEI module in flash"]["address"];
    const std::uint64_t size = summary["PEI module in flash"]["size"];
    EXPECT_EQ(size, fs::file_size(images / name)) << name;
    const std::uint64_t table = summary["board table"]["address"];
    EXPECT_GE(table, file) << name;
    EXPECT_LE(table + 452, file + size) << name;
    EXPECT_EQ(summary["PPI board bytes"], nlohmann::json::array({0x35, 0x08, 0x01, 0x01, 0x03})) << name;
  }
}

// Each module runs from each form it ships in, or is made into: the PEI module as a bare TE image
// (where it was rebased to lie), the DXE driver from its FFS file, its image plain or inside an
// LZMA section. The boot does what the plain images do.
TEST_F(Boardsim, RunsEachModuleFromTheFormsItShipsIn) {
  const fs::path images = fs::path(BOARDHOOK_PEI_IMAGE).parent_path();
  const std::string pei = slurp(BOARDHOOK_PEI_IMAGE);
  const std::uint64_t teAddress = 0xFFF8'0008; // puts the image base on its 32-byte alignment
  const auto te = sim::pe::te::fromPe(std::span(reinterpret_cast<const std::uint8_t*>(pei.data()), pei.size()),
                                      teAddress, "BoardHookPei.efi");
  const fs::path teFile = file("BoardHookPei.te", std::string(te.begin(), te.end()));

  const Outcome plain = run("boot --json");
  ASSERT_EQ(plain.exit, 0) << plain.err;
  auto expected = summaryOf(plain.out);
  const struct {
    std::string args;
    std::uint64_t peiFile; // where the PEI module lies in flash; 0: where the plain image does
  } cases[] = {
      {"--pei " + teFile.string(), teAddress},
      {"--dxe " + (images / "BoardHookDxe.ffs").string(), 0},
      {"--dxe " + (images / "BoardHookDxeLzma.ffs").string(), 0},
  };
  for (const auto& c : cases) {
    const Outcome r = run("boot --json " + c.args);
    ASSERT_EQ(r.exit, 0) << c.args << ": " << r.err;
    auto summary = summaryOf(r.out);
    if (c.peiFile != 0)
      EXPECT_EQ(summary["PEI module in flash"]["address"], c.peiFile) << c.args;
    for (const char* line : {"PPI board bytes", "MAC addresses", "S3 verdict", "DXE entry (SMRAM instance)"})
      EXPECT_EQ(summary[line], expected[line]) << c.args << ": " << line;
  }
}

} // namespace

namespace {

// The page shows each function's bytes as a bar beside whether the suites ran it and how many of
// its lines ran: read from an lcov trace, where a function folded with another ran if either did
// (its lines are both functions'), a function's lines run up to the next function of its file,
// and a missing trace says where it was looked for.
TEST_F(Boardsim, ReportHtmlShowsBytesByFunctionBesideCoverage) {
  const fs::path coverage = dir / "coverage";
  fs::create_directories(coverage);
  std::ofstream(coverage / "BoardHookDxe.info") << "TN:BoardHookDxe\nSF:/x/dxe/HookServices.cpp\n"
                                                   "FN:23,HookReturnFalse\nFN:27,HookReturnSuccess\n"
                                                   "FN:50,ReadMacPairBehindBridge\n"
                                                   "FNDA:0,HookReturnFalse\nFNDA:3,HookReturnSuccess\n"
                                                   "FNDA:0,ReadMacPairBehindBridge\nFNF:3\nFNH:1\n"
                                                   "DA:23,1\nDA:51,0\nLF:2\nLH:1\nend_of_record\n";
  const fs::path page = dir / "report.html";
  const Outcome outcome = run("report --html " + page.string() + " --coverage " + coverage.string());
  ASSERT_EQ(outcome.exit, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("BoardHookDxe.efi: bytes by function"), std::string::npos);
  const std::string html = slurp(page);
  auto row = [&](const std::string& name) {
    const auto at = html.find("<tr><td>" + name + "</td>");
    return at == std::string::npos ? std::string() : html.substr(at, html.find("</tr>", at) - at);
  };
  EXPECT_NE(html.find("lines 1 of 2 (50.0%), functions 1 of 3 (33.3%), from " + (coverage / "BoardHookDxe.info").string()),
            std::string::npos);
  EXPECT_NE(row("HookReturnFalse = HookReturnSuccess").find("bar ran"), std::string::npos);
  EXPECT_NE(row("HookReturnFalse = HookReturnSuccess").find("ran, 1 of 1 lines"), std::string::npos);
  EXPECT_NE(row("ReadMacPairBehindBridge").find("never ran, 0 of 1 lines"), std::string::npos);
  EXPECT_NE(row("HookGetMacAddresses").find("bar unknown"), std::string::npos) << "not in the trace";
  EXPECT_NE(row("gBoardHookProtocol").find("bar data"), std::string::npos);
  // No trace for the PEI module in that folder: the page and one line on stderr say so.
  EXPECT_NE(html.find("No coverage record: looked for BoardHookPei.info in " + coverage.string() + "."),
            std::string::npos);
  EXPECT_NE(outcome.err.find("no coverage record BoardHookPei.info in " + coverage.string()), std::string::npos)
      << outcome.err;
}

// Without --coverage the page takes the records where the coverage command writes them (this
// build's coverage folder, for the dev build), or names that folder; a --coverage folder that is
// not there is bad input.
TEST_F(Boardsim, ReportHtmlFindsTheCoverageCommandsRecordsOrSaysWhereItLooked) {
  const fs::path page = dir / "report.html";
  const Outcome outcome = run("report --html " + page.string());
  ASSERT_EQ(outcome.exit, 0) << outcome.err;
  const std::string html = slurp(page);
  // This build's records first, then those the dev build's coverage command writes.
  std::vector<fs::path> folders{fs::path(BOARDSIM).parent_path() / "coverage"};
  const fs::path dev = fs::path(BOARDHOOK_SOURCE_DIR) / "build" / "dev" / "coverage";
  if (dev.lexically_normal() != folders.front().lexically_normal())
    folders.push_back(dev);
  std::string looked = "looked for BoardHookDxe.info in ";
  for (std::size_t i = 0; i < folders.size(); ++i)
    looked += (i ? " and " : "") + folders[i].string();
  bool found = false;
  for (const auto& folder : folders)
    found = found || html.find("from " + (folder / "BoardHookDxe.info").string()) != std::string::npos;
  EXPECT_TRUE(found || html.find(looked) != std::string::npos)
      << "no record from " << folders.front() << " or after it, nor '" << looked << "' in the page";

  const Outcome missing = run("report --html " + page.string() + " --coverage " + (dir / "no-such-folder").string());
  EXPECT_EQ(missing.exit, 2);
  EXPECT_NE(missing.err.find("no-such-folder"), std::string::npos) << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << "one message: " << missing.err;
}

// The measurements show their progress on a terminal (util-linux's script gives one), and the
// report alone goes where its output is kept.
TEST_F(Boardsim, ReportShowsItsProgressOnATerminalOnly) {
  const Outcome kept = run("report");
  ASSERT_EQ(kept.exit, 0) << kept.err;
  EXPECT_EQ(kept.err, "");
  EXPECT_EQ(kept.out.find("measuring the images"), std::string::npos);
  EXPECT_EQ(kept.out.find('\r'), std::string::npos);

  const Outcome terminal = shell("script -qec '" + std::string(BOARDSIM) + " report' /dev/null");
  EXPECT_NE(terminal.out.find("measuring the images: 0 of 4 (0%), estimating the time left"), std::string::npos)
      << terminal.out;
  EXPECT_NE(terminal.out.find("measuring the images: 1 of 4 (25%), "), std::string::npos) << terminal.out;
  // Erased before the report is printed.
  const auto report = terminal.out.find("BoardHookPei.efi under the emulator");
  const auto erased = terminal.out.rfind("\r\033[K", report);
  ASSERT_NE(report, std::string::npos) << terminal.out;
  ASSERT_NE(erased, std::string::npos) << terminal.out;
  EXPECT_EQ(terminal.out.find("measuring", erased), std::string::npos) << "the line comes back after the report";
}

} // namespace
