#include "summary.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nettle/sha2.h>

#include "sim/platform/guid.h"
#include "sim/platform/guids.h"
#include "sim/platform/status.h"
#include "sim/scenario/attacker.h"

namespace boardsim {

namespace {

// The fill the simulated caller gives the MAC records before slot 4 (an untouched byte keeps it).
constexpr std::uint8_t kCallerFill = 0xEE;

// The separator goes before each byte but the first, which the still empty string reveals: 0A and
// FF with ":" give "0A:FF", and no bytes give an empty string.
std::string hexBytes(const std::vector<std::uint8_t>& bytes, const char* separator = " ") {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{}{:02X}", out.empty() ? "" : separator, b);
  return out;
}

// Starting from an explicit array makes an empty input come out as [] and not as null.
nlohmann::json byteArray(const std::vector<std::uint8_t>& bytes) {
  nlohmann::json out = nlohmann::json::array();
  for (auto b : bytes)
    out.push_back(b);
  return out;
}

// One controller function's MAC as the caller found it: the address, or "absent" when the board
// has nothing there and the module rightly left the caller's bytes alone.
std::string macText(const sim::Board& board, unsigned bridge, unsigned function,
                    const std::vector<std::uint8_t>& bytes, std::size_t at) {
  const std::vector<std::uint8_t> mac(bytes.begin() + at, bytes.begin() + at + 6);
  const auto& b = board.bridges[bridge];
  const bool reachable = b.present && b.secondaryBus != 0 && b.nic[function].present;
  const bool untouched = std::all_of(mac.begin(), mac.end(), [](auto x) { return x == kCallerFill; });
  if (untouched)
    return reachable ? "not read (the caller's bytes " + hexBytes(mac, ":") + " are left)" : "absent";
  return hexBytes(mac, ":");
}

// Reads 6 bytes at each place, so once called it needs at least 6 bytes in `primaryMac` and 19 in
// `macList` (13 + 6); the slices are not checked.
void macAddresses(Trace& trace, const sim::Board& board, const sim::SlotResults& slots) {
  struct Place {
    unsigned bridge, function;
    const std::vector<std::uint8_t>& bytes;
    std::size_t at;
  };
  // The first controller function has a buffer of its own; the other three share the list, whose
  // addresses start at byte 1 and lie 6 apart. Byte 0 of the list is not shown.
  const Place places[] = {{0, 0, slots.primaryMac, 0},
                          {0, 1, slots.macList, 1},
                          {1, 0, slots.macList, 7},
                          {1, 1, slots.macList, 13}};
  nlohmann::json json = nlohmann::json::array();
  std::string text;
  for (const auto& p : places) {
    const std::string mac = macText(board, p.bridge, p.function, p.bytes, p.at);
    json.push_back(mac);
    text += fmt::format("{}{} fn {} {}", text.empty() ? "" : ", ", p.bridge == 0 ? "0:3.0" : "0:3.2",
                        p.function, mac);
  }
  trace.summary("MAC addresses", json, text);
}

// Bytes and fields are counted separately, since one field can cover several written bytes.
void policyRecord(Trace& trace, const sim::SlotResults& slots) {
  nlohmann::json json = nlohmann::json::array();
  std::string text = fmt::format("{} bytes written, in {} fields:\n  offset  size  value",
                                 slots.policyWrites.size(), slots.policyFields.size());
  for (const auto& field : slots.policyFields) {
    json.push_back({{"offset", field.offset}, {"size", field.size}, {"value", field.value}});
    // The inner braces take the following argument as the width, two hex digits for each byte: a
    // field of size 2 with the value 0x1F prints as 0x001F.
    text += fmt::format("\n  0x{:04X}  {:4}  0x{:0{}X}", field.offset, field.size, field.value,
                        2 * field.size);
  }
  trace.summary("policy record", json, text);
}

// Gives the address together with the socket, instance and offset it belongs to, since the same
// offset can occur in more than one instance.
std::string registerName(const sim::CpuRegisterBoard::Register& reg) {
  return fmt::format("0x{:08X} (socket {}, instance {}, offset 0x{:08X})", reg.address, reg.socket,
                     reg.instance, reg.offset);
}

// Every address resume wrote and every register programmed before suspend: its value before
// suspend, after suspend and after resume, and the entry that wrote it.
void s3Verdict(Trace& trace, const std::vector<sim::S3AddressVerdict>& verdict) {
  nlohmann::json json = nlohmann::json::array();
  std::string text;
  for (const auto& v : verdict) {
    // `entry` is null when no script entry wrote the address, so a reader can tell that from an
    // entry at offset 0. `restored` and the text's FAILED both come from failed(), so the two
    // forms agree.
    nlohmann::json line = {{"address", jsonNumber(v.address)},
                           {"programmed", v.programmed},
                           {"beforeSuspend", v.beforeSuspend},
                           {"afterSuspend", v.afterSuspend},
                           {"afterResume", v.afterResume},
                           {"entry", v.entry ? nlohmann::json(*v.entry) : nlohmann::json()},
                           {"restored", !v.failed()},
                           {"why", v.why}};
    // The register keys are added only for an address that belongs to a known CPU register; other
    // addresses have no such keys at all.
    if (v.reg)
      line.update({{"socket", v.reg->socket}, {"instance", v.reg->instance}, {"offset", v.reg->offset}});
    json.push_back(line);
    text += fmt::format("{}{}: 0x{:08X} before suspend, 0x{:08X} after suspend, 0x{:08X} after resume, {}: {}",
                        text.empty() ? "" : "\n", v.reg ? registerName(*v.reg) : fmt::format("0x{:08X}", v.address),
                        v.beforeSuspend, v.afterSuspend, v.afterResume,
                        v.entry ? fmt::format("written by the entry at {}", *v.entry) : "written by no entry",
                        v.failed() ? "FAILED (" + v.why + ")" : "as before suspend");
  }
  // Replaces only the text; the JSON stays an empty array.
  if (verdict.empty())
    text = "resume wrote nothing, and no CPU register was programmed before suspend";
  trace.summary("S3 verdict", json, text);
}

// Without an attacker in the boot there is no "attacks" line at all, rather than an empty one.
void attacks(Trace& trace, const sim::Boot& boot) {
  const auto* attacker = boot.attacker();
  if (!attacker)
    return;
  nlohmann::json json = nlohmann::json::array();
  std::string text;
  for (const auto& attack : attacker->attacks()) {
    // Records are tied to an attack by name alone, so attacks need different names to be counted
    // apart. An attack with three records, one of them not applied, shows applied 2 and blocked 1.
    unsigned applied = 0, blocked = 0;
    for (const auto& r : attacker->records())
      if (r.attack == attack.name)
        ++(r.applied ? applied : blocked);
    json.push_back({{"name", attack.name}, {"trigger", sim::describeTrigger(attack)}, {"action", attack.action},
                    {"applied", applied}, {"blocked", blocked}});
    text += fmt::format("{}\"{}\" ({}, {}): applied {} time{}, blocked {}", text.empty() ? "" : "\n", attack.name,
                        sim::describeTrigger(attack), attack.action, applied, applied == 1 ? "" : "s", blocked);
  }
  trace.summary("attacks", json, text);
}

} // namespace

std::string scriptListing(const sim::ScriptListing& listing, std::span<const std::uint8_t> table,
                          bool rawBytes) {
  std::string text;
  for (const auto& entry : listing.entries) {
    text += (text.empty() ? "" : "\n") + sim::describe(entry);
    // The header's reserved bytes: what the fresh page held, or what someone wrote there.
    if (entry.opcode == sim::script::kHeaderOpcode && entry.offset == 0 &&
        table.size() >= sim::script::kHeaderLength) {
      std::vector<std::string> reserved;
      for (const auto [at, length] : sim::script::kHeaderReserved)
        reserved.push_back(hexBytes({table.begin() + at, table.begin() + at + length}));
      text += fmt::format(", reserved {}", fmt::join(reserved, " and "));
    }
    // An entry whose fields are not decoded shows its bytes always.
    if ((rawBytes || !sim::fieldsDecoded(entry)) && entry.offset + entry.length <= table.size())
      text += "\n        " +
              hexBytes({table.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                        table.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.length)});
  }
  return text;
}

nlohmann::json scriptJson(const sim::ScriptListing& listing, std::span<const std::uint8_t> table) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : listing.entries) {
    const char* name = sim::opcodeName(entry.opcode);
    nlohmann::json e = {{"offset", entry.offset},
                        {"opcode", entry.opcode},
                        {"name", name ? name : "unknown"},
                        {"length", entry.length}};
    if (!sim::fieldsDecoded(entry)) {
      e["decoded"] = false;
    } else if (!entry.fields.empty()) {
      for (const auto& field : entry.fields) {
        nlohmann::json values = nlohmann::json::array();
        for (std::uint64_t value : field.values)
          values.push_back(jsonNumber(value));
        e[field.name] = field.values.size() == 1 && field.name != "data" && field.name != "bytes"
                            ? values.front() : values;
      }
    } else if (entry.opcode == sim::script::kHeaderOpcode) {
      e["totalLength"] = entry.value;
    } else if (entry.opcode == sim::script::kMemWriteOpcode) {
      e["width"] = sim::widthBytes(entry.width);
      e["address"] = jsonNumber(entry.address);
      e["count"] = entry.count;
      e["value"] = jsonNumber(entry.value);
    }
    if (entry.offset + entry.length <= table.size())
      e["bytes"] = byteArray({table.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                              table.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.length)});
    entries.push_back(e);
  }
  return entries;
}

namespace {

// The SHA-256 of a file, in hex as sha256sum prints it; empty when it cannot be read.
std::string sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (!in.good() && !in.eof())
    return {};
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), bytes.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  std::string hex;
  for (std::uint8_t byte : digest)
    hex += fmt::format("{:02x}", byte);
  return hex;
}

// Which file ran in a slot, and its SHA-256, so that a saved trace says which binaries it shows.
void imageLine(Trace& trace, const char* key, const std::filesystem::path& path) {
  // Hashes the file as it is on disk when the summary is printed. If it cannot be read, the JSON
  // holds an empty string and the text says so.
  const std::string digest = sha256(path);
  trace.summary(key, {{"file", path.filename().string()}, {"sha256", digest}},
                fmt::format("{}, SHA-256 {}", path.filename().string(),
                            digest.empty() ? "(the file could not be read)" : digest));
}

} // namespace

void printSummary(Trace& trace, sim::Boot& boot, const BootRecord& record) {
  trace.phase("Summary");
  trace.summary("board", record.boardFile.empty() ? nlohmann::json() : nlohmann::json(record.boardFile),
                record.boardFile.empty() ? "the default board (no --board file)" : record.boardFile);
  imageLine(trace, "PEI image", boot.files().peiImage);
  imageLine(trace, "DXE image", boot.files().dxeImage);
  const auto& pei = record.pei;
  const auto& peiModule = boot.pei().module();
  trace.summary("PEI module in flash", {{"address", peiModule.base}, {"size", peiModule.size}},
                fmt::format("0x{:08X}-0x{:08X} ({} bytes, {})", peiModule.base,
                            peiModule.base + peiModule.size - 1, peiModule.size, record.peiFile));
  trace.summary("PEI entry", sim::status::name(pei.entryStatus), sim::status::name(pei.entryStatus));
  if (!pei.installed)
    trace.summary("BOARD_HOOK_PPI", "not installed",
                  "not installed, so its consumer was skipped");
  if (pei.installed) {
    trace.summary("PPI board bytes", byteArray(pei.bytes), hexBytes(pei.bytes));
    trace.summary("PPI GPIO level", pei.gpio, pei.gpio ? "TRUE (port 0x538 bit 15 set)" : "FALSE");
    const std::string table = trace.address(pei.tableAddress);
    trace.summary("board table",
                  {{"size", pei.tableSize},
                   {"address", trace.addressJson(pei.tableAddress)},
                   {"checksum", pei.tableChecksum}},
                  fmt::format("{} bytes at {}, byte sum 0x{:X}", pei.tableSize, table, pei.tableChecksum));
  }
  if (!record.stoppedAfter.empty())
    trace.summary("stopped", record.stoppedAfter,
                  fmt::format("after the {} phase (--until): what follows is the board as it was then",
                              record.stoppedAfter));
  if (!boot.dxeStarted())
    return;
  for (std::size_t i = 0; i < record.entries.size(); ++i)
    trace.summary(i == 0 ? "DXE entry" : "DXE entry (SMRAM instance)",
                  sim::status::name(record.entries[i]), sim::status::name(record.entries[i]));
  if (!record.slots.macList.empty()) {
    macAddresses(trace, boot.plan().board, record.slots);
    policyRecord(trace, record.slots);
  }

  const auto listing = sim::decodeBootScript(record.table);
  const std::string scriptText = scriptListing(listing, record.table, trace.verbose());
  trace.summary("boot script", scriptJson(listing, record.table),
                scriptText.empty() ? "none recorded" : scriptText);
  if (!listing.ok())
    trace.error("boot script: " + listing.error);
  for (const auto& copy : boot.lockBox().copies())
    trace.summary("lock box " + sim::guidText(copy.key), {{"size", copy.length}, {"attributes", copy.attributes}},
                  fmt::format("{} bytes, attributes 0x{:X}", copy.length, copy.attributes));
  const auto& resume = record.resume;
  const bool resumed = record.stoppedAfter.empty() || record.stoppedAfter == "resume";
  if (resumed) {
    if (!resume.ok())
      trace.error("resume refused the boot script: " + resume.error);
    else
      trace.summary("resume", resume.replayed.size(),
                    fmt::format("replayed {} memory writes", resume.replayed.size()));
    if (!resume.skipped.empty())
      trace.summary("resume skipped",
                    {{"from", resume.skippedFrom}, {"to", resume.skippedTo}, {"why", resume.skipped}},
                    resume.skipped);
    s3Verdict(trace, boot.s3Verdict());
  }
  attacks(trace, boot);

  // Code in SMRAM that reached code outside it after the lock: a limit of the design, reported.
  nlohmann::json callOuts = nlohmann::json::array();
  std::string callOutText;
  for (const auto& callOut : boot.platform().smmCallOuts()) {
    callOuts.push_back({{"instance", callOut.instance}, {"reached", callOut.reached},
                        {"target", trace.addressJson(callOut.target)}, {"caller", trace.addressJson(callOut.caller)}});
    callOutText += fmt::format("{}{} reached {} from {}", callOutText.empty() ? "" : "\n",
                               callOut.instance, callOut.reached,
                               boot.dxe().machine().describeCode(callOut.caller));
  }
  trace.summary("SMM call-outs", callOuts,
                callOutText.empty() ? "none after SMM ready-to-lock" : callOutText);

  const auto& platform = boot.platform();
  nlohmann::json faults = nlohmann::json::array();
  std::string faultText;
  for (std::size_t i = 0; i < platform.faults().size(); ++i) {
    const auto& fault = platform.faults()[i];
    faults.push_back({{"service", fault.service},
                      {"status", sim::status::name(fault.status)},
                      {"call", fault.onCall},
                      {"fired", platform.timesFired(i)}});
    faultText += fmt::format("{}{} {} with {}: answered {} of {} calls",
                             faultText.empty() ? "" : "\n", fault.service,
                             fault.onCall ? fmt::format("call {}", fault.onCall) : "every call",
                             sim::status::name(fault.status), platform.timesFired(i),
                             platform.callCount(fault.service));
  }
  trace.summary("faults", faults, faultText.empty() ? "none injected" : faultText);
}

// Gives one sentence for each injected fault that had no effect, and an empty list when each one
// fired, so the caller can tell that a scenario did not test what it set out to.
std::vector<std::string> faultsThatNeverFired(const sim::Platform& platform) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < platform.faults().size(); ++i) {
    const auto& fault = platform.faults()[i];
    if (platform.timesFired(i) != 0)
      continue;
    const unsigned calls = platform.callCount(fault.service);
    // A fault on call 3 of a service called twice reports "called it 2 times", which shows how far
    // off the number was. A fault on every call would fire on the first one, so its silence is
    // reported as no call at all.
    out.push_back(fault.onCall
                      ? fmt::format("the fault on call {} of {} never fired: the boot called it {} "
                                    "time{}",
                                    fault.onCall, fault.service, calls, calls == 1 ? "" : "s")
                      : fmt::format("the fault on {} never fired: the boot never called it",
                                    fault.service));
  }
  return out;
}

} // namespace boardsim
