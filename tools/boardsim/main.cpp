// boardsim: boots the built firmware images on the simulated board and shows what they do.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/debug/coverage.h"
#include "sim/debug/gdb_server.h"
#include "sim/scenario/boot.h"
#include "sim/machine/emu/x86_emulator.h"
#include "sim/pe/pe_image.h"
#include "sim/platform/status.h"

#include "board_file.h"
#include "ffs_module.h"
#include "report.h"
#include "report_html.h"
#include "trace.h"

namespace {

// Exit codes, as --help lists them.
constexpr int kExitOk = 0;
constexpr int kExitBootFault = 1; // the boot ran, and the platform or the resume found a fault
constexpr int kExitBadInput = 2;  // a file could not be used
constexpr int kExitCrash = 3;     // an image stopped on a fault of its own under the emulator

std::string hexBytes(const std::vector<std::uint8_t>& bytes, const char* separator = " ") {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{}{:02X}", out.empty() ? "" : separator, b);
  return out;
}

std::string mac(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return hexBytes({bytes.begin() + at, bytes.begin() + at + 6}, ":");
}

// Checks an image file before the boot, so that a wrong file gets one clear message.
void checkImage(const std::filesystem::path& path, sim::pe::Machine expected, const char* slot) {
  const auto image = sim::pe::PeImage::load(path);
  if (image.machine() != expected)
    throw boardsim::InputError(fmt::format("{}: is a {} image; the {} slot takes a {} image", path.string(),
                                           image.machine() == sim::pe::Machine::i386 ? "IA-32" : "x64",
                                           slot, expected == sim::pe::Machine::i386 ? "IA-32" : "x64"));
}

struct BootOptions {
  sim::ModuleFiles files;
  std::filesystem::path board;
  std::filesystem::path dumpScript;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool strictSmm = false;
  std::optional<std::uint16_t> gdbPort;
};

int boot(const BootOptions& options) {
  sim::ModuleFiles files = options.files;
  if (files.peiImage.extension() == ".ffs")
    files.peiFlash = boardsim::peiFromFfs(files.peiImage);
  else
    checkImage(files.peiImage, sim::pe::Machine::i386, "PEI");
  checkImage(files.dxeImage, sim::pe::Machine::amd64, "DXE");
  sim::BootPlan plan = options.board.empty() ? sim::BootPlan{} : boardsim::loadBoardFile(options.board);
  plan.strictSmm = plan.strictSmm || options.strictSmm;

  const auto verbosity = options.quiet     ? boardsim::Verbosity::quiet
                         : options.verbose ? boardsim::Verbosity::verbose
                                           : boardsim::Verbosity::normal;
  boardsim::Trace trace(stdout, options.json, verbosity, isatty(STDOUT_FILENO) != 0);
  // The debugger follows the emulated CPUs that the boot makes, so it comes first.
  std::optional<sim::debug::GdbServer> gdb;
  if (options.gdbPort) {
    gdb.emplace(*options.gdbPort);
    gdb->onMessage = [](const std::string& message) { fmt::print(stderr, "boardsim: gdb: {}\n", message); };
    fmt::print(stderr, "boardsim: gdb: listening on localhost:{}\n", gdb->port());
  }
  sim::Boot boot(plan, sim::Runner::emulator, files);
  std::size_t printed = 0, messagesShown = 0;
  // A Communicate call made to fail never reaches the lock box, so its messages would no longer
  // pair with the calls.
  const bool showMessages = verbosity == boardsim::Verbosity::verbose &&
                            std::none_of(plan.faults.begin(), plan.faults.end(),
                                         [](const sim::Fault& f) { return f.service == "Communicate"; });
  auto flush = [&] {
    const auto& entries = boot.platform().log().entries();
    for (; printed < entries.size(); ++printed) {
      trace.access(entries[printed]);
      // Verbose: each lock box message as it went out, in eight-byte rows.
      if (showMessages && entries[printed].name == "Communicate") {
        const auto& messages = boot.lockBox().messages();
        if (messagesShown < messages.size()) {
          const auto& bytes = messages[messagesShown++].bytes;
          for (std::size_t row = 0; row < bytes.size(); row += 8)
            trace.note(fmt::format("             {:3}: {}", row,
                                   hexBytes({bytes.begin() + row, bytes.begin() + std::min(row + 8, bytes.size())})));
        }
      }
    }
  };
  boot.onPhase = [&](const std::string& title) {
    flush();
    trace.phase(title);
  };

  const sim::PeiResults pei = boot.runPei();
  flush();
  const auto entries = boot.startDxe();
  sim::SlotResults slots;
  if (!entries.empty() && !sim::status::isError(entries.front()))
    slots = boot.callSlots();
  boot.readyToLock();
  if (auto* smm = boot.instance(true); smm && boot.protocolOf(*smm)) {
    boot.onPhase("Runtime: an SMI handler calls the SMRAM instance, which records one more register write");
    boot.programRegister(*smm);
  }
  boot.readyToBoot();
  boot.exitBootServices();
  const std::uint32_t beforeSuspend = boot.registerValue();
  const std::vector<std::uint8_t> table = boot.scriptTable();
  boot.suspend();
  const std::uint32_t afterSuspend = boot.registerValue();
  const auto resume = boot.resume();
  flush();
  const std::uint32_t afterResume = boot.registerValue();

  trace.phase("Summary");
  const auto& peiModule = boot.pei().module();
  trace.summary("PEI module in flash", {{"address", peiModule.base}, {"size", peiModule.size}},
                fmt::format("0x{:08X}-0x{:08X} ({} bytes, {})", peiModule.base, peiModule.base + peiModule.size - 1,
                            peiModule.size, files.peiImage.filename().string()));
  trace.summary("PEI entry", sim::status::name(pei.entryStatus), sim::status::name(pei.entryStatus));
  if (pei.installed) {
    trace.summary("PPI board bytes", hexBytes(pei.bytes), hexBytes(pei.bytes));
    trace.summary("PPI GPIO level", pei.gpio, pei.gpio ? "TRUE (port 0x538 bit 15 set)" : "FALSE");
    trace.summary("board table", {{"size", pei.tableSize}, {"address", pei.tableAddress}, {"checksum", pei.tableChecksum}},
                  fmt::format("{} bytes at 0x{:08X}, byte sum 0x{:X}", pei.tableSize, pei.tableAddress, pei.tableChecksum));
  }
  for (std::size_t i = 0; i < entries.size(); ++i)
    trace.summary(i == 0 ? "DXE entry" : "DXE entry (SMRAM instance)", sim::status::name(entries[i]),
                  sim::status::name(entries[i]));
  if (!slots.macList.empty()) {
    const std::string macs = fmt::format("{} (0:3.0 fn 0), {} (0:3.0 fn 1), {} (0:3.2 fn 0), {} (0:3.2 fn 1)",
                                         mac(slots.primaryMac, 0), mac(slots.macList, 1),
                                         mac(slots.macList, 7), mac(slots.macList, 13));
    trace.summary("MAC addresses", {mac(slots.primaryMac, 0), mac(slots.macList, 1), mac(slots.macList, 7),
                                    mac(slots.macList, 13)}, macs);
    nlohmann::json writes = nlohmann::json::array();
    std::string text;
    for (auto [offset, value] : slots.policyWrites) {
      writes.push_back({offset, value});
      text += fmt::format("{}{}={}", text.empty() ? "" : " ", offset, value);
    }
    trace.summary("policy bytes written", writes, fmt::format("{} bytes: {}", slots.policyWrites.size(), text));
  }
  trace.summary("CPU register before suspend", beforeSuspend, fmt::format("0x{:08X}", beforeSuspend));
  trace.summary("CPU register after suspend", afterSuspend, fmt::format("0x{:08X}", afterSuspend));
  trace.summary("CPU register after resume", afterResume, fmt::format("0x{:08X}", afterResume));
  const auto listing = sim::decodeBootScript(table);
  nlohmann::json script = nlohmann::json::array();
  for (const auto& entry : listing.entries) {
    script.push_back(sim::describe(entry));
    if (!trace.json())
      trace.summary("boot script", {}, sim::describe(entry));
  }
  if (trace.json())
    trace.summary("boot script", script, "");
  if (!listing.ok())
    trace.error("boot script: " + listing.error);
  auto keyName = [](const sim::Guid& key) -> std::string {
    if (key == sim::Guid::parse(sim::kBootScriptDataKey))
      return "BootScriptDataKey";
    if (key == sim::Guid::parse(sim::kBootScriptBootTimeKey))
      return "BootScriptBootTimeKey";
    if (key == sim::Guid::parse(sim::kBootScriptHeaderKey))
      return "BootScriptHeaderKey";
    return key.str();
  };
  for (const auto& copy : boot.lockBox().copies())
    trace.summary("lock box " + keyName(copy.key), {{"size", copy.length}, {"attributes", copy.attributes}},
                  fmt::format("{} bytes, attributes 0x{:X}", copy.length, copy.attributes));
  if (!resume.ok())
    trace.error("resume refused the boot script: " + resume.error);
  else
    trace.summary("resume", resume.replayed.size(), fmt::format("replayed {} memory writes", resume.replayed.size()));
  if (!resume.skipped.empty())
    trace.summary("resume skipped", {{"from", resume.skippedFrom}, {"to", resume.skippedTo}, {"why", resume.skipped}},
                  resume.skipped);
  // Code in SMRAM that reached code outside it after the lock: a limit of the design, reported.
  nlohmann::json callOuts = nlohmann::json::array();
  for (const auto& callOut : boot.platform().smmCallOuts()) {
    callOuts.push_back({{"instance", callOut.instance}, {"reached", callOut.reached},
                        {"target", callOut.target}, {"caller", callOut.caller}});
    if (!trace.json())
      trace.summary("SMM call-out", {},
                    fmt::format("{} reached {} from {}", callOut.instance, callOut.reached,
                                boot.dxe().machine().describeCode(callOut.caller)));
  }
  if (trace.json())
    trace.summary("SMM call-outs", callOuts, "");
  else if (callOuts.empty())
    trace.summary("SMM call-outs", {}, "none after SMM ready-to-lock");

  if (!options.dumpScript.empty()) {
    std::ofstream out(options.dumpScript, std::ios::binary);
    out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    if (!out)
      throw boardsim::InputError(options.dumpScript.string() + ": cannot write the file");
  }
  for (const auto& violation : boot.platform().violations())
    trace.error("platform: " + violation);
  const int code = boot.platform().violations().empty() && resume.ok() ? kExitOk : kExitBootFault;
  std::fflush(stdout);
  if (gdb)
    gdb->finish(code);
  return code;
}

int script(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw boardsim::InputError(path.string() + ": cannot read the file");
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const auto listing = sim::decodeBootScript(bytes);
  for (const auto& entry : listing.entries)
    fmt::print("{}\n", sim::describe(entry));
  if (!listing.ok())
    throw boardsim::InputError(path.string() + ": " + listing.error);
  return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
  sim::debug::recordCoverageFromEnvironment("boardsim");
  CLI::App app{"boardsim: boots the board firmware images on the simulated board and traces what they do"};
  app.footer("Exit codes: 0 success; 1 the boot ran but the platform reported a fault (an unexpected call,\n"
             "an unmodelled access, a write into flash) or resume refused the boot script; 2 bad input (a\n"
             "missing or unreadable file, not a PE image, the wrong machine for its slot, a truncated image,\n"
             "malformed JSON, an unknown field or a value out of range, a malformed script blob); 3 an image\n"
             "stopped on a fault of its own under the emulator.");
  app.require_subcommand(1);
  BootOptions options;
  const std::filesystem::path images(BOARDHOOK_IMAGE_DIR);
  options.files.peiImage = images / "BoardHookPei.efi";
  options.files.dxeImage = images / "BoardHookDxe.efi";

  auto* bootCommand = app.add_subcommand("boot", "boot both images through S3 resume and trace what they do");
  bootCommand->add_option("--pei", options.files.peiImage,
                          "the PEI module image (IA-32), or its FFS file (PE32 or TE form), which runs in place "
                          "at the flash address it was packaged for");
  bootCommand->add_option("--dxe", options.files.dxeImage, "the DXE driver image (x64)");
  bootCommand->add_option("--board", options.board, "a JSON board description overriding the defaults");
  bootCommand->add_option("--dump-script", options.dumpScript, "write the boot-script table here");
  bootCommand->add_flag("--json", options.json, "write the trace as JSON lines");
  bootCommand->add_flag("-q,--quiet", options.quiet, "phases and summary only");
  bootCommand->add_flag("-v,--verbose", options.verbose, "also each lock box message, byte by byte");
  bootCommand->add_flag("--strict-smm", options.strictSmm,
                        "treat every SMM call-out after SMM ready-to-lock as a fault, as processors that "
                        "refuse such fetches do (the board file's platform.strictSmm does the same)");
  bootCommand->add_option("--gdb", options.gdbPort,
                          "serve GDB's remote protocol on localhost:PORT (0: a free port, printed) and stop before "
                          "the first instruction until a debugger connects");

  std::filesystem::path scriptFile;
  auto* scriptCommand = app.add_subcommand("script", "decode a boot-script table blob into a listing");
  scriptCommand->add_option("FILE", scriptFile, "the table, as saved in the lock box or dumped")->required();

  bool json = false;
  auto* reportCommand = app.add_subcommand("report", "footprint of the images: bytes and executed instructions");
  reportCommand->add_option("--pei", options.files.peiImage, "the PEI module image (IA-32)");
  reportCommand->add_option("--dxe", options.files.dxeImage, "the DXE driver image (x64)");
  reportCommand->add_flag("--json", json, "print the report as JSON");
  std::optional<double> testSeconds;
  reportCommand->add_option("--test-seconds", testSeconds, "the host test suite's wall time, measured by the caller");
  std::filesystem::path htmlFile;
  std::filesystem::path coverageDir = images.parent_path() / "coverage";
  reportCommand->add_option("--html", htmlFile,
                            "also write one page with each image's bytes by function as a bar chart beside its "
                            "coverage under the test suites");
  reportCommand->add_option("--coverage", coverageDir,
                            "the folder of the lcov traces that tools/coverage-report.sh writes (default: coverage/ "
                            "in the build folder)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? kExitOk : kExitBadInput;
  }
  try {
    if (*scriptCommand)
      return script(scriptFile);
    if (*reportCommand) {
      const auto report = boardsim::footprintReport(options.files, testSeconds);
      fmt::print("{}\n", json ? report.toJson().dump(2) : report.toTable());
      if (!htmlFile.empty())
        boardsim::writeHtmlReport(htmlFile, options.files, coverageDir);
      return kExitOk;
    }
    return boot(options);
  } catch (const boardsim::InputError& error) {
    fmt::print(stderr, "boardsim: {}\n", error.what());
    return kExitBadInput;
  } catch (const sim::pe::PeError& error) {
    fmt::print(stderr, "boardsim: {}\n", error.what());
    return kExitBadInput;
  } catch (const sim::debug::GdbError& error) {
    fmt::print(stderr, "boardsim: {}\n", error.what());
    return kExitBadInput;
  } catch (const sim::emu::EmuError& error) {
    fmt::print(stderr, "boardsim: the image stopped: {}\n", error.what());
    return kExitCrash;
  } catch (const std::exception& error) {
    fmt::print(stderr, "boardsim: {}\n", error.what());
    return kExitCrash;
  }
}
