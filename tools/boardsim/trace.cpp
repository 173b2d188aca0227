#include "trace.h"

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/platform/guid.h"
#include "sim/platform/status.h"
#include "sim/s3/boot_script.h"
#include "sim/services/pcd.h"

namespace boardsim {

namespace {

using Kind = sim::Access::Kind;

// Colours (SGR codes) by what a line is.
constexpr const char* kPhase = "1;36";
constexpr const char* kFrame = "1;34";
constexpr const char* kCall = "33";
constexpr const char* kFailed = "31";
constexpr const char* kDevice = "32";
constexpr const char* kEvent = "36";
constexpr const char* kCallOut = "35";
constexpr const char* kAttack = "1;31";

// Doubles have a 53-bit significand, so 2^53 + 1 is the first whole number they cannot hold; a
// JSON reader that stores numbers as doubles would silently turn it into 2^53.
constexpr std::uint64_t kLargestExactDouble = 1ull << 53;

// Without the returnsStatus test, an ordinary result that happens to look like an error code would
// be painted as a failure.
bool failed(const sim::Access& a) { return a.returnsStatus && sim::status::isError(a.value); }

} // namespace

// 0x20000000000000 still goes out as a number, 0x20000000000001 as a hex string, so a reader must
// accept both kinds for the same field, as need() in trace_diff.cpp does.
nlohmann::json jsonNumber(std::uint64_t value) {
  if (value <= kLargestExactDouble)
    return value;
  return fmt::format("0x{:X}", value);
}

// JSON wins over colour, so paint() adds no escape codes in that mode. The stream is borrowed:
// Trace does not close it, and it must outlive this object.
Trace::Trace(std::FILE* out, bool json, Verbosity verbosity, bool colour)
    : out_(out), json_(json), verbosity_(verbosity), colour_(colour && !json) {}

std::string Trace::paint(const char* colour, const std::string& text) const {
  return colour_ ? fmt::format("\x1b[{}m{}\x1b[0m", colour, text) : text;
}

// dump() without an indent writes no line breaks and escapes those inside strings, so an event
// stays on one line, as parseTrace() needs. It throws on a string that is not valid UTF-8.
void Trace::emit(const nlohmann::json& event) { fmt::print(out_, "{}\n", event.dump()); }

std::string Trace::address(std::uint64_t value) const {
  if (where_)
    if (auto name = where_(value))
      return *name;
  if (function_)
    if (auto name = function_(value))
      return fmt::format("0x{:X} ({})", value, *name);
  return fmt::format("0x{:X}", value);
}

void Trace::phase(const std::string& title) {
  if (json_)
    return emit({{"type", "phase"}, {"name", title}});
  fmt::print(out_, "\n{}\n", paint(kPhase, "== " + title + " =="));
}

// One argument of a call or frame as text, and into `json` as the JSON trace gives it: a GUID
// pointer by the GUID's name, a PCD token by number and name, an address by its region in the
// stable form, anything else as a number.
std::string Trace::argument(const sim::Access& a, std::size_t i, nlohmann::json* json) const {
  const std::uint64_t value = a.args[i];
  // `roles` and `argNames` may be shorter than `args`; an argument past their end counts as a
  // plain value without a name.
  const auto role = i < a.roles.size() ? a.roles[i] : sim::ArgRole::value;
  const std::string name = i < a.argNames.size() ? a.argNames[i] : "";
  // A GUID pointer without a known name falls through and is shown like any other address.
  if (role == sim::ArgRole::guid && !name.empty()) {
    *json = "&" + name;
    return "&" + name;
  }
  if (role == sim::ArgRole::pcdToken) {
    *json = value;
    const auto token = sim::pcdTokenName(value);
    return token ? fmt::format("{} ({})", value, *token) : std::to_string(value);
  }
  // Pointer-sized and 64-bit arguments go through the region lookup. Narrower ones stay plain
  // numbers, so a small flag or count is not printed as a region's name. An argument without a
  // kind is treated as wide.
  const bool wide = i >= a.argKinds.size() || a.argKinds[i] == sim::ArgKind::uintn ||
                    a.argKinds[i] == sim::ArgKind::u64;
  *json = wide ? addressJson(value) : jsonNumber(value);
  return wide ? address(value) : fmt::format("0x{:X}", value);
}

// access() inspects the text this returns: for a result that is neither status nor Boolean, a
// leading "0x" tells it that no region name was found.
std::string Trace::result(const sim::Access& a) const {
  if (a.returnsStatus)
    return sim::status::name(a.value);
  if (a.returnsBoolean)
    return a.value ? "TRUE" : "FALSE";
  if (a.resultKind == sim::ArgKind::uintn || a.resultKind == sim::ArgKind::u64)
    return address(a.value);
  return fmt::format("0x{:X}", a.value);
}

nlohmann::json Trace::addressJson(std::uint64_t value) const {
  const std::string text = address(value);
  // The text decides the kind: a leading "0x" means that no region was found, so the value goes
  // out as a number. Region names must therefore not begin with "0x".
  return text.rfind("0x", 0) == 0 ? jsonNumber(value) : nlohmann::json(text);
}

void Trace::line(const sim::Access& a, unsigned depth, const std::string& text, const char* colour) {
  // The text moves two columns a level, so depth 3 puts six blanks before it. The padding stays
  // outside paint(), where escape codes cannot upset the columns.
  const std::string who = fmt::format("[{}]", a.machine.empty() ? "-" : a.machine);
  fmt::print(out_, "  {:<10} {:{}}{}\n", who, "", 2 * depth, paint(colour, text));
}

void Trace::access(const sim::Access& a) {
  if (verbosity_ == Verbosity::quiet)
    return;
  nlohmann::json event = {{"instance", a.machine}, {"depth", a.depth}};
  std::string text;
  const char* colour = kDevice;
  switch (a.kind) {
  case Kind::smmCallOut:
    event["type"] = "smm-call-out";
    event["reached"] = a.name;
    event["target"] = addressJson(a.address);
    event["caller"] = a.returnAddress ? addressJson(a.returnAddress) : nlohmann::json();
    text = a.address == 0 ? fmt::format("SMM call-out to {}, from {}", a.name, address(a.returnAddress))
                          : fmt::format("SMM call-out to {} at {}, from {}", a.name, address(a.address),
                                        address(a.returnAddress));
    colour = kCallOut;
    break;
  case Kind::attack:
    event["type"] = "attack";
    event["name"] = a.name;
    event["trigger"] = a.argNames.at(0);
    event["applied"] = a.value != 0;
    event["detail"] = a.argNames.at(1);
    text = fmt::format("!! attack \"{}\" ({}): {}", a.name, a.argNames.at(0), a.argNames.at(1));
    colour = a.value ? kAttack : kCallOut;
    break;
  case Kind::resumeStep:
    event["type"] = "resume";
    event["step"] = a.name;
    if (a.address != 0)
      event["at"] = addressJson(a.address);
    text = "resume: " + a.name + (a.address != 0 ? " at " + address(a.address) : "");
    colour = kEvent;
    break;
  case Kind::call:
  case Kind::frame: {
    const bool frame = a.kind == Kind::frame;
    event["type"] = frame ? "frame" : "call";
    event["service"] = a.name;
    nlohmann::json args = nlohmann::json::array();
    std::string list;
    for (std::size_t i = 0; i < a.args.size(); ++i) {
      nlohmann::json arg;
      list += (i ? ", " : "") + argument(a, i, &arg);
      args.push_back(arg);
    }
    event["args"] = args;
    event["result"] = a.returnsBoolean                                  ? nlohmann::json(a.value != 0)
                      : result(a).rfind("0x", 0) == 0 || a.returnsStatus ? jsonNumber(a.value)
                                                                         : nlohmann::json(result(a));
    if (a.returnsStatus)
      event["status"] = sim::status::name(a.value);
    if (frame)
      event["function"] = addressJson(a.address);
    text = fmt::format("{}{}({}) -> {}", frame ? "=> " : "", a.name, list, result(a));
    colour = failed(a) ? kFailed : frame ? kFrame : kCall;
    break;
  }
  case Kind::scriptEntry: {
    event["type"] = "script-entry";
    event["offset"] = a.args.at(0);
    event["opcode"] = a.args.at(1);
    event["name"] = a.name;
    const auto opcode = a.args.at(1);
    if (opcode == sim::script::kMemWriteOpcode) {
      event["address"] = jsonNumber(a.address);
      event["width"] = a.width;
      event["value"] = jsonNumber(a.value);
      text = fmt::format("boot script: entry at {}, memory write, {} bytes, 0x{:08X} <- 0x{:0{}X}", a.args[0],
                         a.width, a.address, a.value, 2 * std::max(a.width, 1u));
    } else if (opcode == sim::script::kTerminatorOpcode) {
      event["totalLength"] = a.value;
      text = fmt::format("boot script: terminator at {}, total length {}", a.args[0], a.value);
    } else if (opcode == sim::script::kHeaderOpcode) {
      text = fmt::format("boot script: table created, header at {}", a.args[0]);
    } else {
      text = fmt::format("boot script: entry at {}, {}", a.args[0], a.name);
    }
    colour = kEvent;
    break;
  }
  default: {
    const bool port = a.kind == Kind::portRead || a.kind == Kind::portWrite;
    const bool read = a.kind == Kind::portRead || a.kind == Kind::mmioRead;
    event["type"] = port ? "port" : "mmio";
    event["direction"] = read ? "read" : "write";
    event[port ? "port" : "address"] = jsonNumber(a.address);
    event["width"] = a.width;
    event["value"] = jsonNumber(a.value);
    text = sim::describe(a);
    if (!a.target.empty()) {
      event["target"] = a.target;
      text += "  " + a.target;
    }
    if (!a.registers.empty())
      event["register"] = a.registers;
    break;
  }
  }
  if (json_)
    return emit(event);
  line(a, a.depth, text, colour);
}

void Trace::lockBox(const sim::Access& call, const sim::LockBox::Message& message) {
  if (verbosity_ == Verbosity::quiet)
    return;
  const auto request = sim::lock_box::decode(message.bytes);
  if (!request)
    return;
  if (json_) {
    nlohmann::json operands = nlohmann::json::object();
    for (const auto& [name, value] : request->operands)
      operands[name] = name == "DataAddress" ? addressJson(value) : jsonNumber(value);
    nlohmann::json event = {{"type", "lock-box"},
                            {"instance", call.machine},
                            {"depth", call.depth + 1},
                            {"operation", request->operation},
                            {"key", sim::guidText(request->key)},
                            {"operands", operands},
                            {"status", sim::status::name(message.answer)}};
    if (verbose()) {
      nlohmann::json bytes = nlohmann::json::array();
      for (auto b : message.bytes)
        bytes.push_back(b);
      event["bytes"] = bytes;
    }
    return emit(event);
  }
  std::string operands;
  for (const auto& [name, value] : request->operands)
    operands += fmt::format(", {} {}", name,
                            name == "DataAddress" ? address(value)
                            : name == "DataSize"  ? std::to_string(value)
                                                  : fmt::format("0x{:X}", value));
  line(call, call.depth + 1,
       fmt::format("lock box: {} {}{} -> {}", request->operation, sim::guidText(request->key),
                   operands, sim::status::name(message.answer)),
       sim::status::isError(message.answer) ? kFailed : kEvent);
  // Verbose: the message as it went out, in eight-byte rows.
  if (verbose())
    for (std::size_t row = 0; row < message.bytes.size(); row += 8) {
      std::string bytes;
      for (std::size_t i = row; i < std::min(row + 8, message.bytes.size()); ++i)
        bytes += fmt::format("{}{:02X}", i == row ? "" : " ", message.bytes[i]);
      line(call, call.depth + 2, fmt::format("{:3}: {}", row, bytes), kEvent);
    }
}

void Trace::summary(const std::string& key, const nlohmann::json& value, const std::string& text) {
  if (json_)
    return emit({{"type", "summary"}, {"key", key}, {"value", value}});
  // A value of several lines (a listing, a table) keeps to the value column.
  std::size_t start = 0;
  // The `<=` lets an empty text still print its key, with a blank value. std::min turns "no
  // further line break" into the end of the text, which makes the last line end the loop.
  for (bool first = true; start <= text.size(); first = false) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    // The key is padded before it is painted, since escape codes would count towards the 34
    // columns.
    if (first)
      fmt::print(out_, "  {} {}\n", paint("1", fmt::format("{:<34}", key)), line);
    else
      fmt::print(out_, "  {:<34} {}\n", "", line);
    start = end + 1;
  }
}

// Quiet drops notes from the text but keeps them in JSON, unlike accesses, which it drops from
// both.
void Trace::note(const std::string& text) {
  if (json_)
    return emit({{"type", "note"}, {"text", text}});
  if (verbosity_ != Verbosity::quiet)
    fmt::print(out_, "  {}\n", text);
}

// Printed at whatever verbosity, as errors are.
void Trace::warning(const std::string& text) {
  if (json_)
    return emit({{"type", "warning"}, {"text", text}});
  fmt::print(out_, "  {}\n", paint("1;33", "warning: " + text));
}

void Trace::error(const std::string& text) {
  if (json_)
    return emit({{"type", "error"}, {"text", text}});
  fmt::print(out_, "  {}\n", paint("1;31", text));
}

} // namespace boardsim
