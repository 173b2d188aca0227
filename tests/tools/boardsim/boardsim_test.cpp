// boardsim as a firmware engineer uses it: its exit codes and messages for bad input, its JSON
// trace, and a board description that changes what the boot does.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/pe/te_image.h"
#include "support/pe_builder.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit = -1;
  std::string out, err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A JSON trace: one event a line.
std::vector<nlohmann::json> eventsOf(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    events.push_back(nlohmann::json::parse(line));
  return events;
}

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

  Outcome run(const std::string& args) {
    const fs::path out = dir / "stdout", err = dir / "stderr";
    const std::string command = std::string(BOARDSIM) + " " + args + " >" + out.string() + " 2>" + err.string();
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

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
      {"boot --board " + file("misspelt.json", R"({"faults": [{"service": "CreatEventEx"}]})").string(),
       "faults[0].service \"CreatEventEx\" is no platform service (`boardsim faults` lists those "
       "that can fail); did you mean \"CreateEventEx\"?"},
      {"boot --board " + file("value.json", R"({"faults": [{"service": "ReadRegister"}]})").string(),
       "faults[0].service \"ReadRegister\" returns a value, not a status"},
      {"boot --board " + file("unserved.json", R"({"faults": [{"service": "RaiseTPL"}]})").string(),
       "faults[0].service \"RaiseTPL\" is a member the modules are not expected to call"},
      {"boot --board " + file("unaligned.json", R"({"cpuRegisters": {"registers": [{"address": "0x80F2A482"}]}})").string(),
       "unaligned.json: board: CPU register address 0x80F2A482 is no dword of the configuration space"},
      {"boot -q -v", "--quiet excludes --verbose"},
      {"boot --color=sometimes", "--color: sometimes not in {auto,always,never}"},
      {"script " + file("blob.bin", std::string("\xAA\x00\x0D\x00\x00\x50\x00\x00\x00\x00\x00\x00\x00", 13)).string(),
       "blob.bin"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message: " << r.err;
  }
}

// The exit code says what happened, and a non-zero one comes with one line on stderr that says
// why: each rule of the verdict, shown by a board that breaks it.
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
    std::string reason; // on stderr; empty: nothing is printed there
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
       1, "S3 resume did not restore the CPU register at 0x80F2A480"},
      {"the board has no register where the driver asks for it: the platform's fault, not the "
       "image's",
       "boot -q --board " +
           file("socket.json",
                R"({"cpuRegisters": {"registers": [{"socket": 1, "instance": 1, "offset": "0x12004A80", "address": "0x80F2A480"}]}})")
               .string(),
       1, "platform fault: GetRegisterAddress: no CPU register at socket 0, instance 1"},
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
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": one line: " << r.err;
  }
}

// A fault whose call never comes is not silently dropped: the boot says so at the end, in the
// summary and on stderr, and the faults that did fire say how often.
TEST_F(Boardsim, FaultThatNeverFiredIsWarnedAbout) {
  const fs::path board = file("late.json", R"({"faults": [
    {"service": "FreePages", "call": 7}, {"service": "InstallPpi", "status": "EFI_SUCCESS"}]})");
  const Outcome r = run("boot --json --board " + board.string());
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "boardsim: warning: the fault on call 7 of FreePages never fired: the boot called "
                   "it 0 times\n");
  auto summary = summaryOf(r.out);
  ASSERT_EQ(summary["faults"].size(), 2u) << summary["faults"];
  EXPECT_EQ(summary["faults"][0]["fired"], 0);
  EXPECT_EQ(summary["faults"][1]["fired"], 1);
  const auto events = eventsOf(r.out);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e["type"] == "warning"; }), 1);
}

// `boardsim board` prints the board in effect, the defaults with the file over them, as a board
// file of its own: fed back, it gives the same board.
TEST_F(Boardsim, BoardCommandPrintsTheDefaultsMergedWithTheFile) {
  const fs::path variant = file("variant.json", R"({"bridges": [{"secondaryBus": 7}], "platform": {"slot9Calls": 3},
    "faults": [{"service": "FreePages"}]})");
  const Outcome r = run("board --board " + variant.string());
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto board = nlohmann::json::parse(r.out);
  EXPECT_EQ(board["bridges"][0]["secondaryBus"], 7) << "from the file";
  EXPECT_EQ(board["bridges"][0]["subordinateBus"], 3) << "the default beside it";
  EXPECT_EQ(board["bridges"][1]["secondaryBus"], 4) << "the default bridge";
  EXPECT_EQ(board["gpio"]["level"], "0x00008000");
  EXPECT_EQ(board["platform"]["slot9Calls"], 3);
  EXPECT_EQ(board["faults"][0]["status"], "EFI_DEVICE_ERROR") << "the default status, spelt out";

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
  EXPECT_EQ(count([](const auto& e) { return e["type"] == "call" && e["service"] == "Communicate"; }), 7)
      << "five saves and attributes at ready-to-lock, two updates for the runtime entry";
  auto summary = summaryOf(r.out);
  EXPECT_EQ(summary["PPI board bytes"], nlohmann::json::array({0x35, 0x08, 0x01, 0x01, 0x03}));
  EXPECT_EQ(summary["board table"]["size"], 452);
  ASSERT_EQ(summary["S3 verdict"].size(), 1u) << summary["S3 verdict"];
  EXPECT_EQ(summary["S3 verdict"][0]["address"], 0x80F2A480);
  EXPECT_EQ(summary["S3 verdict"][0]["afterResume"], summary["S3 verdict"][0]["beforeSuspend"]);
  EXPECT_EQ(summary["S3 verdict"][0]["restored"], true);
  EXPECT_EQ(summary["resume"], 1) << "the boot-time entry is replayed";
  // The runtime entry at 36 reaches past the 39 bytes the lock box copy holds: not replayed.
  EXPECT_EQ(summary["resume skipped"]["from"], 36);
  EXPECT_EQ(summary["resume skipped"]["to"], 62);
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
  EXPECT_NE(decoded.out.find("80F2A480"), std::string::npos) << decoded.out;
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
    const Outcome r = run("boot --json --pei " + (images / name).string());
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
