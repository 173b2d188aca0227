// boardsim: boots the built firmware images on the simulated board and shows what they do.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/debug/coverage.h"
#include "sim/debug/gdb_server.h"
#include "sim/scenario/attack.h"
#include "sim/scenario/boot.h"
#include "sim/scenario/platform_services.h"
#include "sim/machine/emu/x86_emulator.h"
#include "tools/cli.h"
#include "sim/pe/pe_image.h"
#include "sim/platform/status.h"

#include "board_file.h"
#include "ffs_module.h"
#include "report.h"
#include "report_html.h"
#include "summary.h"
#include "trace_diff.h"
#include "trace.h"
#include "verdict.h"

namespace {

// Exit codes, as --help lists them.
using boardsim::kExitBootFault; // a platform fault, a module that failed, or a bad resume
using boardsim::kExitOk;
// main returns this for an InputError, a PeError or a GdbError, and passes it to tools::parse for
// a command line that cannot be used.
constexpr int kExitBadInput = 2;  // a file or an option could not be used
constexpr int kExitCrash = 3;     // an image stopped on a fault of its own under the emulator
// The number means a difference for diff alone: boot's --help gives 1 to a fault, so a caller has
// to know which subcommand ran before it reads the code.
constexpr int kExitDiffers = 1;   // diff: the two traces differ

constexpr const char* kTool = "boardsim";

// Checks an image file before the boot, so that a wrong file gets one clear message.
void checkImage(const std::filesystem::path& path, sim::pe::Machine expected, const char* slot) {
  // A PeError thrown here is not caught on the way: it reaches main, which prints it and exits
  // with kExitBadInput.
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
  bool stable = false;   // addresses by region (the default in JSON)
  bool absolute = false; // addresses as numbers, in JSON too
  tools::Colour colour = tools::Colour::automatic;
  std::optional<std::uint16_t> gdbPort;
  std::string until = "resume"; // the last phase to run (sim::kBootStops)
  std::filesystem::path volume;  // both modules out of this firmware volume
};

// The reasons of a failed boot on stderr: the root cause on the first line, then what followed.
void printEnding(const boardsim::Ending& ending) {
  // For the reasons "a" and "b", printError gets "a" and the next line reads "boardsim: then: b".
  // With no reasons nothing is printed.
  for (std::size_t i = 0; i < ending.lines.size(); ++i)
    if (i == 0)
      tools::printError(kTool, ending.lines[i]);
    else
      fmt::print(stderr, "{}: then: {}\n", kTool, ending.lines[i]);
}

// Boots and writes the trace to `out`; the exit code.
int boot(const BootOptions& options, std::FILE* out) {
  const boardsim::BootInputs inputs = [&] {
    if (!options.volume.empty())
      return boardsim::BootInputs::fromVolume(options.volume, options.files);
    return boardsim::BootInputs(options.files);
  }();
  const sim::ModuleFiles& files = inputs.files();
  if (!files.peiFlash)
    checkImage(files.peiImage, sim::pe::Machine::i386, "PEI");
  checkImage(files.dxeImage, sim::pe::Machine::amd64, "DXE");
  sim::BootPlan plan = options.board.empty() ? sim::BootPlan{} : boardsim::loadBoardFile(options.board);
  plan.strictSmm = plan.strictSmm || options.strictSmm;

  const auto verbosity = options.quiet     ? boardsim::Verbosity::quiet
                         : options.verbose ? boardsim::Verbosity::verbose
                                           : boardsim::Verbosity::normal;
  boardsim::Trace trace(out, options.json, verbosity, tools::useColour(options.colour, fileno(out)));
  // The debugger follows the emulated CPUs that the boot makes, so it comes first.
  std::optional<sim::debug::GdbServer> gdb;
  if (options.gdbPort) {
    gdb.emplace(*options.gdbPort);
    gdb->onMessage = [](const std::string& message) { fmt::print(stderr, "boardsim: gdb: {}\n", message); };
    fmt::print(stderr, "boardsim: gdb: listening on localhost:{}\n", gdb->port());
  }
  // The board's own consistency (two devices at one address, say) is checked as the platform is
  // built: a board file that fails it is bad input.
  std::optional<sim::Boot> built;
  try {
    built.emplace(plan, sim::Runner::emulator, files);
  } catch (const std::invalid_argument& error) {
    throw boardsim::InputError(fmt::format("{}: {}", options.board.empty() ? "the default board"
                                                                            : options.board.string(),
                                           error.what()));
  }
  sim::Boot& boot = *built;
  boot.setDetailedLog();
  if (options.stable || (options.json && !options.absolute))
    trace.setAddressNames([&boot](std::uint64_t address) { return boot.regionOf(address); });
  else
    trace.setFunctionNames([&boot](std::uint64_t address) { return boot.functionAt(address); });
  std::size_t printed = 0, messagesShown = 0;
  auto flush = [&] {
    const auto& entries = boot.platform().log().entries();
    for (; printed < entries.size(); ++printed) {
      trace.access(entries[printed]);
      // Each lock box message under the Communicate call that carried it.
      if (!boot.dxeStarted())
        continue;
      const auto& messages = boot.lockBox().messages();
      for (; messagesShown < messages.size() && messages[messagesShown].call &&
             *messages[messagesShown].call <= printed;
           ++messagesShown)
        trace.lockBox(entries[*messages[messagesShown].call], messages[messagesShown]);
    }
  };
  boot.onPhase = [&](const std::string& title) {
    flush();
    trace.phase(title);
  };

  boardsim::BootRecord record;
  record.boardFile = options.board.string();
  record.peiFile = files.peiImage.filename().string();
  try {
    boot.runWhole(record, options.until);
    flush();
  } catch (const sim::emu::EmuError& error) {
    // A platform violation stops an emulated run too: then the platform's report is the reason.
    flush();
    trace.error("the boot stopped: " + std::string(error.what()));
    if (boot.platform().violations().empty())
      throw;
    const boardsim::Ending ending = boardsim::verdictOf(boot, record, false);
    printEnding(ending);
    return ending.code;
  }

  boardsim::printSummary(trace, boot, record);

  if (!options.dumpScript.empty()) {
    std::ofstream out(options.dumpScript, std::ios::binary);
    out.write(reinterpret_cast<const char*>(record.table.data()), static_cast<std::streamsize>(record.table.size()));
    if (!out)
      throw boardsim::InputError(options.dumpScript.string() + ": cannot write the file");
  }
  for (const auto& violation : boot.platform().violations())
    trace.error("platform: " + violation);
  for (const auto& warning : boardsim::faultsThatNeverFired(boot.platform())) {
    trace.warning(warning);
    fmt::print(stderr, "{}: warning: {}\n", kTool, warning);
  }
  const boardsim::Ending ending = boardsim::verdictOf(boot, record, record.stoppedAfter.empty());
  std::fflush(out);
  if (gdb)
    gdb->finish(ending.code);
  printEnding(ending);
  return ending.code;
}

// Reads the whole file as raw bytes. Binary mode matters because script() passes boot-script
// tables through here as well as text. An empty file gives an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw boardsim::InputError(path.string() + ": cannot read the file");
  return {std::istreambuf_iterator<char>(in), {}};
}

int script(const std::filesystem::path& path, bool rawBytes, bool json) {
  const std::string file = readFile(path);
  const std::vector<std::uint8_t> bytes(file.begin(), file.end());
  // The listing can hold entries and an error at once: whatever was decoded before the error is
  // kept and printed below.
  const auto listing = sim::decodeBootScript(bytes, false, /*listing=*/true);
  // JSON is printed even for an empty listing, so a consumer gets a document each time. The text
  // form is left out when there are no entries.
  if (json)
    fmt::print("{}\n", boardsim::scriptJson(listing, bytes).dump());
  else if (!listing.entries.empty())
    fmt::print("{}\n", boardsim::scriptListing(listing, bytes, rawBytes));
  // Tested after printing, so that a damaged table still shows its decoded entries before the
  // command ends with exit code 2.
  if (!listing.ok())
    throw boardsim::InputError(path.string() + ": " + listing.error);
  return kExitOk;
}

// The events of one side of a diff: a JSON trace read back, or the stable JSON trace of a boot of
// a board file.
std::vector<nlohmann::json> traceOf(const std::filesystem::path& path, const BootOptions& defaults) {
  const std::string text = readFile(path);
  // Parsing without exceptions: text that is not one JSON value comes back as discarded. A trace
  // with several events, one object a line, ends up there and is read as a trace further down.
  const auto whole = nlohmann::json::parse(text, nullptr, false);
  // A trace with a single event is a valid JSON object too, so the "type" member tells it from a
  // board file: an object with "type" is taken as a trace.
  if (!whole.is_discarded() && whole.is_object() && !whole.contains("type")) {
    // A copy, so that booting side A leaves nothing behind in the options used for side B.
    BootOptions options = defaults;
    options.board = path;
    options.json = true;
    options.stable = true;
    options.colour = tools::Colour::never;
    // open_memstream allocates the buffer and the caller has to free it. Pointer and size are
    // dependable after a flush or a close, which is why they are read after fclose.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    if (out == nullptr)
      throw std::runtime_error("cannot hold a trace in memory");
    try {
      // The exit code is dropped on purpose of the comparison: a boot that ends with a fault still
      // has a trace to compare. Just an exception stops the diff.
      boot(options, out);
    } catch (...) {
      // The stream is closed before the buffer is freed, because closing may still write into it.
      // The exception then goes on to main, which picks the exit code.
      std::fclose(out);
      std::free(buffer);
      throw;
    }
    std::fclose(out);
    // Built with the explicit size, so the copy does not depend on finding a terminating zero.
    const std::string trace(buffer, size);
    std::free(buffer);
    // This text was written by boot() itself, so a failure to read it back is a runtime_error and
    // not an InputError: main reports it as a platform fault, not as bad input.
    if (auto events = boardsim::parseTrace(trace))
      return *events;
    throw std::runtime_error(path.string() + ": the boot gave no trace");
  }
  std::string why;
  if (auto events = boardsim::parseTrace(text, &why))
    return *events;
  throw boardsim::InputError(path.string() + ": neither a board file (a JSON object) nor a JSON trace "
                             "(boardsim boot --json: one event object a line): " + why);
}

// What a board file's attacks may say: triggers, the services and frames they name, actions,
// places; read from the one list the reader checks against.
int listAttacks() {
  // Generic, because the three lists may have different types; it needs just a name and a meaning
  // in each term. A name longer than 26 characters pushes its meaning to the right and is not cut.
  auto print = [](const char* title, const auto& terms) {
    fmt::print("{}\n", title);
    for (const auto& term : terms)
      fmt::print("  {:<26} {}\n", term.name, term.meaning);
  };
  print("Triggers (\"when\"):", sim::kAttackTriggers);
  print("Actions (\"action\"):", sim::kAttackActions);
  print("Places (\"place\", with \"offset\"; or \"address\"):", sim::kAttackPlaces);
  fmt::print("Module frames a trigger's \"service\" may name (besides the platform services `boardsim faults` "
             "lists):\n");
  for (const auto& name : sim::moduleFrameNames())
    fmt::print("  {}\n", name);
  fmt::print("Pointer arguments of the slots, at the sizes the slots define:\n");
  for (const auto& p : sim::kSlotPointers)
    fmt::print("  slot {} argument {}: {}, {} bytes\n", p.slot, p.argument, p.what, p.size);
  return kExitOk;
}

// The services a board file's faults may name, and the statuses they may give.
int listFaults() {
  fmt::print("Platform services that a board file's faults[] can make fail, by the table that "
             "holds them, each with the statuses a real firmware core fails a valid call with (the "
             "first is the default when \"status\" is absent):\n");
  // The table named by the last heading. A heading is printed when the name changes, so services
  // of one table have to be adjacent in the list; otherwise its heading would appear again.
  std::string table;
  for (const auto& service : sim::platformServices()) {
    // A service is listed when it is served, returns a status and has at least one failure to
    // give; lacking one of these it is left out.
    if (!service.served || !service.returnsStatus || service.failures.empty())
      continue;
    if (service.table != table)
      fmt::print("  {}\n", table = service.table);
    std::string statuses;
    // Keeps the order of the failures, which matters because the text above promises that the
    // first is the default. The separator is empty for the first name, giving "A, B" for two.
    for (const auto failure : service.failures)
      statuses += (statuses.empty() ? "" : ", ") + sim::status::name(failure);
    fmt::print("    {:<32} {}\n", service.name, statuses);
  }
  fmt::print("Statuses are given by name or as a number:\n");
  for (const auto& [value, name] : sim::status::named())
    fmt::print("    {:<24} 0x{:X}\n", name, value);
  fmt::print("\"call\": the k-th call of the service, counted from 1 over the whole boot; 0 or "
             "absent: every call.\n");
  return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
  sim::debug::recordCoverageFromEnvironment("boardsim");
  CLI::App app{"boardsim: boots the board firmware images on the simulated board and traces what they do"};
  app.footer("Exit codes: each subcommand's --help lists its own; 2 is bad input for all of them\n"
             "(a misspelt subcommand included).");
  app.require_subcommand(1);
  tools::addVersion(app, kTool);
  BootOptions options;
  const std::filesystem::path images(BOARDHOOK_IMAGE_DIR);
  options.files.peiImage = images / "BoardHookPei.efi";
  options.files.dxeImage = images / "BoardHookDxe.efi";

  auto* bootCommand = app.add_subcommand("boot", "boot both images through S3 resume and trace what they do");
  bootCommand->add_option("--pei", options.files.peiImage,
                          "the PEI module image (IA-32), its TE image or its FFS file (PE32 or TE form); a TE "
                          "image or an FFS file runs in place at the flash address it was made for");
  bootCommand->add_option("--dxe", options.files.dxeImage,
                          "the DXE driver image (x64), or its FFS file (PE32 section, also inside an LZMA "
                          "section)");
  bootCommand
      ->add_option("--fv", options.volume,
                   "boot both modules out of a firmware volume, as they would be flashed: its PEIM file runs "
                   "in place where the volume puts it, its DRIVER file is loaded as the DXE core loads it")
      ->excludes("--pei")
      ->excludes("--dxe");
  bootCommand->add_option("--board", options.board, "a JSON board description overriding the defaults");
  bootCommand->add_option("--dump-script", options.dumpScript, "write the boot-script table here");
  bootCommand->add_flag("--json", options.json, "write the trace as JSON lines");
  auto* quiet = bootCommand->add_flag("-q,--quiet", options.quiet, "phases and summary only");
  bootCommand->add_flag("-v,--verbose", options.verbose, "also the bytes of each lock box message and of each boot-script entry")
      ->excludes(quiet);
  bootCommand->add_flag("--stable", options.stable,
                        "print addresses relative to their region (dxe+0x1A0, nvs#2+0x0, stack), so "
                        "that traces of two builds or two boards compare line by line");
  bootCommand->add_flag("--strict-smm", options.strictSmm,
                        "treat every SMM call-out after SMM ready-to-lock as a fault, as processors that "
                        "refuse such fetches do (the board file's platform.strictSmm does the same)");
  tools::addColourOption(*bootCommand, options.colour);
  bootCommand->add_flag("--absolute", options.absolute,
                        "print addresses as numbers, in JSON too (where the stable form is the default)")
      ->excludes("--stable");
  bootCommand
      ->add_option("--until", options.until,
                   "stop after this phase: pei, dxe (the entries and the slots), ready-to-lock, runtime, "
                   "ready-to-boot, exit-boot-services, suspend or resume (the default: the whole boot); "
                   "the summary then shows the board as it was, and no S3 verdict")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(sim::kBootStops), std::end(sim::kBootStops))));
  bootCommand->add_option("--gdb", options.gdbPort,
                          "serve GDB's remote protocol on localhost:PORT (0: a free port, printed) and stop before "
                          "the first instruction until a debugger connects");
  bootCommand->footer(
      "Exit codes: 0 every phase did what the board expects; 1 a module entry that failed, a\n"
      "platform fault (an unexpected call, an unmodelled access, a write into flash, a board entry\n"
      "the modules needed and did not find, an attack that succeeded) or an S3 resume that refused\n"
      "the boot script, wrote what the boot did not program or did not restore a register; 2 bad\n"
      "input (a missing or unreadable file, not a PE image, the wrong machine for its slot, a\n"
      "truncated image, malformed JSON, an unknown field or a value out of range, a fault a real\n"
      "core cannot produce, a bad option); 3 an image stopped on a fault of its own under the\n"
      "emulator. A non-zero exit prints the reason on stderr, the root cause first.");

  std::filesystem::path scriptFile;
  auto* scriptCommand = app.add_subcommand("script", "decode a boot-script table blob into a listing");
  scriptCommand->add_option("FILE", scriptFile, "the table, as saved in the lock box or dumped")->required();
  bool scriptBytes = false, scriptJson = false;
  scriptCommand->add_flag("-v,--verbose", scriptBytes, "also each entry's raw bytes");
  scriptCommand->add_flag("--json", scriptJson, "print the listing as JSON: one object an entry, its bytes as an array");
  scriptCommand->footer("Exit codes: 0 the table was listed; 2 bad input (a missing or unreadable file, a blob\n"
                        "that is no boot-script table).");

  std::filesystem::path diffA, diffB;
  tools::Colour diffColour = tools::Colour::automatic;
  auto* diffCommand = app.add_subcommand(
      "diff", "compare two boots: two board files (each booted, addresses by region) or two JSON traces; "
              "exit 0 when they show the same events, 1 when they differ");
  diffCommand->add_option("A", diffA, "a board file, or a trace saved with boot --json")->required();
  diffCommand->add_option("B", diffB, "a board file, or a trace saved with boot --json")->required();
  tools::addColourOption(*diffCommand, diffColour);
  diffCommand->footer("Exit codes: 0 the two show the same events; 1 they differ; 2 bad input (a missing file,\n"
                      "neither a board file nor a JSON trace, a trace line that is no event, a board file\n"
                      "boot refuses); 3 an image stopped on a fault of its own while a board file was booted.");

  bool json = false;
  auto* reportCommand = app.add_subcommand("report", "footprint of the images: bytes and executed instructions");
  reportCommand->add_option("--pei", options.files.peiImage, "the PEI module image (IA-32)");
  reportCommand->add_option("--dxe", options.files.dxeImage, "the DXE driver image (x64)");
  reportCommand->add_flag("--json", json, "print the report as JSON");
  std::optional<double> testSeconds;
  reportCommand->add_option("--test-seconds", testSeconds, "the host test suite's wall time, measured by the caller");
  std::filesystem::path htmlFile;
  std::optional<std::filesystem::path> coverageDir;
  reportCommand->add_option("--html", htmlFile,
                            "also write one page with each image's bytes by function as a bar chart beside its "
                            "coverage under the test suites");
  reportCommand
      ->add_option("--coverage", coverageDir,
                   "the folder of the lcov traces that tools/coverage-report.sh writes (default: coverage/ in this "
                   "build folder, then build/dev/coverage, where the coverage command writes them)")
      ->check(CLI::ExistingDirectory);
  reportCommand->footer("Exit codes: 0 the report was printed; 2 bad input (a missing or unreadable image, a\n"
                        "--coverage folder that does not exist, an --html file that cannot be written); 3 an\n"
                        "image stopped on a fault of its own while its instructions were counted.");

  std::filesystem::path boardFile;
  auto* boardCommand = app.add_subcommand(
      "board", "print the board in effect as a board file: the defaults, with --board FILE over them");
  boardCommand->add_option("--board", boardFile, "a JSON board description overriding the defaults");
  boardCommand->footer("Exit codes: 0 the board was printed; 2 bad input (the board file, as boot reads it).");

  auto* faultsCommand =
      app.add_subcommand("faults", "list the services a board file's faults can make fail, and the statuses");
  auto* attacksCommand = app.add_subcommand(
      "attacks", "list the triggers, actions and places a board file's attacks can name");
  faultsCommand->footer("Exit codes: 0 the list was printed; 2 a bad option.");
  attacksCommand->footer("Exit codes: 0 the list was printed; 2 a bad option.");

  if (const auto code = tools::parse(app, argc, argv, kTool, kExitBadInput))
    return *code;
  try {
    if (*scriptCommand)
      return script(scriptFile, scriptBytes, scriptJson);
    if (*diffCommand) {
      const auto a = traceOf(diffA, options), b = traceOf(diffB, options);
      return boardsim::printDiff(stdout, diffA.string(), a, diffB.string(), b,
                                 tools::useColour(diffColour, STDOUT_FILENO))
                 ? kExitDiffers
                 : kExitOk;
    }
    if (*faultsCommand)
      return listFaults();
    if (*attacksCommand)
      return listAttacks();
    if (*boardCommand) {
      const sim::BootPlan plan = boardFile.empty() ? sim::BootPlan{} : boardsim::loadBoardFile(boardFile);
      fmt::print("{}\n", boardsim::boardDescription(plan).dump(2));
      return kExitOk;
    }
    if (*reportCommand) {
      const auto report = boardsim::footprintReport(options.files, testSeconds);
      fmt::print("{}\n", json ? report.toJson().dump(2) : report.toTable());
      if (!htmlFile.empty()) {
        const std::string missing = boardsim::writeHtmlReport(
            htmlFile, options.files, coverageDir ? std::vector{*coverageDir} : boardsim::defaultCoverageFolders(images));
        if (!missing.empty())
          fmt::print(stderr, "{}: {}\n", kTool, missing);
      }
      return kExitOk;
    }
    return boot(options, stdout);
  } catch (const boardsim::InputError& error) {
    tools::printError(kTool, error.what());
    return kExitBadInput;
  } catch (const sim::pe::PeError& error) {
    tools::printError(kTool, error.what());
    return kExitBadInput;
  } catch (const sim::debug::GdbError& error) {
    tools::printError(kTool, error.what());
    return kExitBadInput;
  } catch (const sim::emu::EmuError& error) {
    tools::printError(kTool, "the image stopped on a fault of its own: " + std::string(error.what()));
    return kExitCrash;
  } catch (const std::exception& error) {
    // Anything else comes from the platform model (out of room for an image, say): not the
    // image's fault.
    tools::printError(kTool, "platform fault: " + std::string(error.what()));
    return kExitBootFault;
  }
}
