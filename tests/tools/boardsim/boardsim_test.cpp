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
  std::string truncated = slurp(BOARDHOOK_PEI_IMAGE);
  truncated.resize(truncated.size() - 100);
  const struct {
    std::string args, message;
  } cases[] = {
      {"boot --pei " + (dir / "missing.efi").string(), "missing.efi"},
      {"boot --pei " + file("text.efi", "hello, firmware").string(), "text.efi"},
      {"boot --pei " + std::string(BOARDHOOK_DXE_IMAGE), "the PEI slot takes a IA-32 image"},
      {"boot --dxe " + std::string(BOARDHOOK_PEI_IMAGE), "the DXE slot takes a x64 image"},
      {"boot --pei " + file("cut.efi", truncated).string(), "truncated"},
      {"boot --board " + file("bad.json", "{\"gpio\": {").string(), "not valid JSON"},
      {"boot --board " + file("unknown.json", R"({"gpio": {"colour": 1}})").string(), "gpio.colour is not a known field"},
      {"boot --board " + file("range.json", R"({"bridges": [{"secondaryBus": 256}]})").string(),
       "bridges[0].secondaryBus 256 is out of range"},
      {"boot --board " + file("negative.json", R"({"gpio": {"level": "-1"}})").string(),
       "gpio.level \"-1\" is not a number"},
      {"boot --board " + file("status.json", R"({"faults": [{"service": "LocateProtocol", "status": "EFI_MAYBE"}]})").string(),
       "unknown status"},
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

TEST_F(Boardsim, JsonTraceCarriesTheKeyEventsOfABoot) {
  const Outcome r = run("boot --json --dump-script " + (dir / "script.bin").string());
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<nlohmann::json> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    events.push_back(nlohmann::json::parse(line)); // every line is one JSON object
  auto count = [&](auto predicate) { return std::count_if(events.begin(), events.end(), predicate); };
  EXPECT_GE(count([](const auto& e) { return e["type"] == "phase"; }), 6);
  EXPECT_EQ(count([](const auto& e) { return e["type"] == "call" && e["service"] == "InstallPpi"; }), 1);
  EXPECT_EQ(count([](const auto& e) {
              return e["type"] == "port" && e["port"] == 0x538 && e["direction"] == "read";
            }), 1);
  EXPECT_GE(count([](const auto& e) { return e["type"] == "mmio" && e["address"] == 0x800F8044; }), 1);
  EXPECT_EQ(count([](const auto& e) { return e["type"] == "call" && e["service"] == "Communicate"; }), 7)
      << "five saves and attributes at ready-to-lock, two updates for the runtime entry";
  std::map<std::string, nlohmann::json> summary;
  for (const auto& e : events)
    if (e["type"] == "summary")
      summary[e["key"]] = e["value"];
  EXPECT_EQ(summary["PPI board bytes"], "35 08 01 01 03");
  EXPECT_EQ(summary["board table"]["size"], 452);
  EXPECT_EQ(summary["CPU register after resume"], summary["CPU register before suspend"]);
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
  std::vector<nlohmann::json> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    events.push_back(nlohmann::json::parse(line));
  bool uninstalled = false;
  std::map<std::string, nlohmann::json> summary;
  for (const auto& e : events) {
    if (e["type"] == "call" && e["service"] == "SmmUninstallProtocolInterface" && e["status"] == "EFI_SUCCESS")
      uninstalled = e["instance"] == "dxe-smm";
    if (e["type"] == "summary")
      summary[e["key"]] = e["value"];
  }
  EXPECT_EQ(summary["DXE entry"], "EFI_SUCCESS");
  EXPECT_EQ(summary["DXE entry (SMRAM instance)"], "EFI_OUT_OF_RESOURCES");
  EXPECT_TRUE(uninstalled) << "the SMRAM instance takes its protocol back when its entry fails";
  // The caller filled its records with 0xEE: what the absent bridge and the absent function
  // would have given stays as the caller left it; the present function is read.
  const auto& macs = summary["MAC addresses"];
  ASSERT_EQ(macs.size(), 4u) << r.out;
  EXPECT_EQ(macs[0], "EE:EE:EE:EE:EE:EE");
  EXPECT_EQ(macs[1], "EE:EE:EE:EE:EE:EE");
  EXPECT_EQ(macs[2], "00:1B:21:3A:5C:14");
  EXPECT_EQ(macs[3], "EE:EE:EE:EE:EE:EE");
}

// The packaged module runs in place from its FFS file, at the flash address it was packaged for:
// the board table it hands out lies inside the file.
TEST_F(Boardsim, RunsThePeiModuleFromItsFfsFileInBothForms) {
  const fs::path images = fs::path(BOARDHOOK_PEI_IMAGE).parent_path();
  for (const char* name : {"BoardHookPei.ffs", "BoardHookPeiTe.ffs"}) {
    const Outcome r = run("boot --json --pei " + (images / name).string());
    ASSERT_EQ(r.exit, 0) << name << ": " << r.err;
    std::map<std::string, nlohmann::json> summary;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto e = nlohmann::json::parse(line);
      if (e["type"] == "summary")
        summary[e["key"]] = e["value"];
    }
    const std::uint64_t file = summary["PEI module in flash"]["address"];
    const std::uint64_t size = summary["PEI module in flash"]["size"];
    EXPECT_EQ(size, fs::file_size(images / name)) << name;
    const std::uint64_t table = summary["board table"]["address"];
    EXPECT_GE(table, file) << name;
    EXPECT_LE(table + 452, file + size) << name;
    EXPECT_EQ(summary["PPI board bytes"], "35 08 01 01 03") << name;
  }
}

} // namespace

namespace {

// The page shows each function's bytes as a bar beside whether the suites ran it: read from an
// lcov trace, where a function folded with another ran if either did, and a missing trace says so.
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
  EXPECT_NE(html.find("lines 1 of 2 (50.0%), functions 1 of 3 (33.3%)"), std::string::npos);
  EXPECT_NE(row("HookReturnFalse = HookReturnSuccess").find("bar ran"), std::string::npos);
  EXPECT_NE(row("ReadMacPairBehindBridge").find("never ran"), std::string::npos);
  EXPECT_NE(row("HookGetMacAddresses").find("bar unknown"), std::string::npos) << "not in the trace";
  EXPECT_NE(row("gBoardHookProtocol").find("bar data"), std::string::npos);
  // No trace for the PEI module in that folder.
  EXPECT_NE(html.find("No coverage record in " + coverage.string()), std::string::npos);
}

} // namespace
