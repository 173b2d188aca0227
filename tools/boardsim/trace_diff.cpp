/*
 * Reads JSON traces back and reports how two of them differ. parseTrace() accepts a trace only if
 * eventLine() can render its events; printDiff() renders both traces with that same function,
 * compares the lines through lineDiff() and walks the edits in order. Events thus count as equal
 * when their lines are equal: a field that eventLine() leaves out, such as a frame's "function",
 * cannot show up as a difference. Pass printDiff() events that parseTrace() accepted, since
 * eventLine() throws on malformed ones and printDiff() does not catch that.
 */
#include "trace_diff.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/platform/access_log.h"

#include "line_diff.h"

namespace boardsim {

namespace {

// A number as the trace prints it (hex), a string as it is (a name, a region, a hex string).
std::string value(const nlohmann::json& v) {
  // The parser stores non-negative integers as unsigned, so those print in hex; a Boolean, a null
  // or a negative number keeps its JSON form.
  if (v.is_number_unsigned())
    return fmt::format("0x{:X}", v.get<std::uint64_t>());
  if (v.is_string())
    return v.get<std::string>();
  return v.dump();
}

// No boot nests calls deeper than this; a trace that says otherwise was not written by one.
constexpr unsigned kMaxDepth = 64;

// A field an event of its type must have, of the kind it must be.
const nlohmann::json& need(const nlohmann::json& e, const char* key, nlohmann::json::value_t kind) {
  const auto it = e.find(key);
  const bool number = kind == nlohmann::json::value_t::number_unsigned;
  // A number may also come as text, because jsonNumber() writes values above 2^53 as hex strings.
  // The reference returned points into `e` and lives no longer than the event.
  if (it == e.end() || (number ? !(it->is_number_unsigned() || it->is_string()) : it->type() != kind))
    throw std::invalid_argument(fmt::format("a \"{}\" event without {} \"{}\"",
                                            e["type"].get<std::string>(),
                                            number ? "the number" : "the text", key));
  return *it;
}

// How deeply a line's arrays and objects nest, read without recursion: an event nests a few
// levels at most, and printing one nested far deeper would recurse once a level.
std::size_t nesting(const std::string& line) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : line) {
    // Brackets inside strings do not count, and a backslash keeps the next character from ending
    // the string. An object that holds one flat array gives 2.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return deepest;
}
constexpr std::size_t kMaxNesting = 8;

std::string who(const nlohmann::json& e) {
  const auto instance = e.find("instance");
  if (instance != e.end() && !instance->is_string())
    throw std::invalid_argument("an \"instance\" that is no text");
  const auto depth = e.find("depth");
  // The depth becomes a padding width below, so without a limit a huge number in the trace would
  // ask for a line of that many blanks. A missing depth counts as 0.
  if (depth != e.end() && !(depth->is_number_unsigned() && depth->get<std::uint64_t>() <= kMaxDepth))
    throw std::invalid_argument(fmt::format("a \"depth\" that is no number from 0 to {}", kMaxDepth));
  const std::string name = instance == e.end() ? "" : instance->get<std::string>();
  const unsigned indent = depth == e.end() ? 0u : depth->get<unsigned>();
  return fmt::format("[{}] {:{}}", name.empty() ? "-" : name, "", 2 * indent);
}

} // namespace

std::optional<std::vector<nlohmann::json>> parseTrace(const std::string& text, std::string* why) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(text);
  std::size_t number = 0;
  auto refuse = [&](const std::string& reason) {
    if (why)
      *why = fmt::format("line {}: {}", number, reason);
    return std::nullopt;
  };
  for (std::string line; std::getline(lines, line);) {
    // Blank lines are counted although they are skipped, so the number in a refusal matches the
    // line in the text.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    if (nesting(line) > kMaxNesting)
      return refuse(fmt::format("nested deeper than {} levels", kMaxNesting));
    // With exceptions switched off, bad syntax comes back as a discarded value.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object())
      return refuse("not a JSON object");
    if (!event.contains("type") || !event["type"].is_string())
      return refuse("an event without the text \"type\"");
    try {
      // The rendered line is thrown away. This trial run turns a missing or mistyped field into a
      // refusal with its line number, before printDiff() renders the same event.
      eventLine(event); // fields of the types it must have
    } catch (const std::exception& error) {
      return refuse(error.what());
    }
    events.push_back(std::move(event));
  }
  if (events.empty())
    return refuse("no event");
  return events;
}

std::string eventLine(const nlohmann::json& e) {
  const std::string type = e["type"];
  using kind = nlohmann::json::value_t;
  if (type == "phase")
    return "== " + need(e, "name", kind::string).get<std::string>() + " ==";
  if (type == "summary")
    return fmt::format("summary: {} = {}", e.value("key", ""), e.contains("value") ? e["value"].dump() : "");
  if (type == "call" || type == "frame") {
    std::string args;
    if (e.contains("args"))
      for (const auto& arg : e["args"])
        args += (args.empty() ? "" : ", ") + value(arg);
    // Where there is a status, its name is shown and the number in "result" is ignored; a call
    // with neither prints null.
    const std::string result = e.contains("status") ? value(e["status"]) : value(e.value("result", nlohmann::json()));
    return fmt::format("{}{}{}({}) -> {}", who(e), type == "frame" ? "=> " : "",
                       need(e, "service", kind::string).get<std::string>(), args, result);
  }
  if (type == "port" || type == "mmio") {
    // As the text trace prints it; numbers beyond a double come as hex strings.
    auto number = [&](const char* key) {
      const auto& v = need(e, key, kind::number_unsigned);
      // stoull() in base 16 takes the "0x" prefix. Text it cannot read makes it throw, which
      // parseTrace() reports as a refusal.
      return v.is_string() ? std::stoull(v.get<std::string>(), nullptr, 16) : v.get<std::uint64_t>();
    };
    const bool read = need(e, "direction", kind::string) == "read";
    const std::uint64_t where = number(type == "port" ? "port" : "address"), data = number("value");
    const auto width = number("width");
    // Tested before the cast to unsigned, which would cut 0x100000001 down to a plausible 1.
    if (width != 1 && width != 2 && width != 4 && width != 8)
      throw std::invalid_argument("an access whose \"width\" is not 1, 2, 4 or 8 bytes");
    const auto bytes = static_cast<unsigned>(width);
    // Rebuilding the access lets sim::describe() word it just as Trace::access() does.
    const sim::Access access = type == "port" ? (read ? sim::Access::portRead(where, bytes, data)
                                                      : sim::Access::portWrite(where, bytes, data))
                                              : (read ? sim::Access::mmioRead(where, bytes, data)
                                                      : sim::Access::mmioWrite(where, bytes, data));
    return who(e) + sim::describe(access) + (e.contains("target") ? "  " + value(e["target"]) : "");
  }
  // Any other type prints its remaining fields as JSON. The object keeps its keys sorted, so the
  // order of fields in the trace makes no difference.
  nlohmann::json rest = e;
  rest.erase("type");
  rest.erase("instance");
  rest.erase("depth");
  return fmt::format("{}{}: {}", e.contains("instance") ? who(e) : "", type, rest.dump());
}

bool printDiff(std::FILE* out, const std::string& nameA, const std::vector<nlohmann::json>& a,
               const std::string& nameB, const std::vector<nlohmann::json>& b, bool colour) {
  // The board file's name says which file was booted, not what the boot did: the two sides
  // always differ there, so it is left out.
  auto lines = [](const std::vector<nlohmann::json>& events, std::vector<bool>& phases) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e["type"] == "summary" && e.value("key", "") == "board")
        continue;
      out.push_back(eventLine(e));
      // One flag for each line kept: `phases` and the lines share their indexes, so an event left
      // out must be left out of both.
      phases.push_back(e["type"] == "phase");
    }
    return out;
  };
  std::vector<bool> phasesA, phasesB;
  const std::vector<std::string> la = lines(a, phasesA), lb = lines(b, phasesB);
  const std::vector<Edit> edits = lineDiff(la, lb);
  auto paint = [colour](const char* sgr, const std::string& text) {
    return colour ? fmt::format("\033[{}m{}\033[0m", sgr, text) : text;
  };
  fmt::print(out, "--- {}\n+++ {}\n", nameA, nameB);
  std::string phase;       // the phase the walk is in (of trace a)
  bool phaseShown = false; // its title was printed
  std::size_t onlyA = 0, onlyB = 0;
  auto show = [&](const char* sign, const char* sgr, const std::string& line) {
    // The title is held back until the first difference in its phase, so phases without one print
    // nothing. Differences before the first shared phase get no title.
    if (!phaseShown && !phase.empty())
      fmt::print(out, "{}\n", paint("1;36", phase));
    phaseShown = true;
    fmt::print(out, "{}\n", paint(sgr, sign + line));
  };
  std::size_t i = 0, j = 0;
  // `i` and `j` are the next lines of `a` and `b`: a shared line advances both, a one-sided line
  // its own. The edits must therefore cover both lists in order.
  for (const Edit edit : edits) {
    if (edit == Edit::same) {
      // A title becomes the heading when both traces have it; one found in a single trace is
      // printed as a difference.
      if (phasesA[i]) {
        phase = la[i];
        phaseShown = false;
      }
      ++i, ++j;
    } else if (edit == Edit::onlyA) {
      show("- ", "31", la[i++]);
      ++onlyA;
    } else {
      show("+ ", "32", lb[j++]);
      ++onlyB;
    }
  }
  if (onlyA + onlyB == 0)
    fmt::print(out, "the traces show the same {} events\n", la.size());
  else
    fmt::print(out, "{} event{} only in {}, {} only in {}\n", onlyA, onlyA == 1 ? "" : "s", nameA, onlyB,
               nameB);
  return onlyA + onlyB != 0;
}

} // namespace boardsim
