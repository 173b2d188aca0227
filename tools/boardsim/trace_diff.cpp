#include "trace_diff.h"

#include <sstream>

#include <fmt/format.h>

#include "sim/platform/access_log.h"

namespace boardsim {

namespace {

// A number as the trace prints it (hex), a string as it is (a name, a region, a hex string).
std::string value(const nlohmann::json& v) {
  if (v.is_number_unsigned())
    return fmt::format("0x{:X}", v.get<std::uint64_t>());
  if (v.is_string())
    return v.get<std::string>();
  return v.dump();
}

std::string who(const nlohmann::json& e) {
  const std::string instance = e.value("instance", "");
  const unsigned depth = e.value("depth", 0u);
  return fmt::format("[{}] {:{}}", instance.empty() ? "-" : instance, "", 2 * depth);
}

} // namespace

std::optional<std::vector<nlohmann::json>> parseTrace(const std::string& text) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("type") || !event["type"].is_string())
      return std::nullopt;
    try {
      eventLine(event); // fields of the types it must have
    } catch (const std::exception&) {
      return std::nullopt;
    }
    events.push_back(std::move(event));
  }
  if (events.empty())
    return std::nullopt;
  return events;
}

std::string eventLine(const nlohmann::json& e) {
  const std::string type = e["type"];
  if (type == "phase")
    return "== " + e.value("name", "") + " ==";
  if (type == "summary")
    return fmt::format("summary: {} = {}", e.value("key", ""), e.contains("value") ? e["value"].dump() : "");
  if (type == "call" || type == "frame") {
    std::string args;
    if (e.contains("args"))
      for (const auto& arg : e["args"])
        args += (args.empty() ? "" : ", ") + value(arg);
    const std::string result = e.contains("status") ? value(e["status"]) : value(e.value("result", nlohmann::json()));
    return fmt::format("{}{}{}({}) -> {}", who(e), type == "frame" ? "=> " : "", e.value("service", ""), args,
                       result);
  }
  if (type == "port" || type == "mmio") {
    // As the text trace prints it; numbers beyond a double come as hex strings.
    auto number = [](const nlohmann::json& v) {
      return v.is_string() ? std::stoull(v.get<std::string>(), nullptr, 16) : v.get<std::uint64_t>();
    };
    const bool read = e.value("direction", "") == "read";
    const std::uint64_t where = number(e[type == "port" ? "port" : "address"]), data = number(e["value"]);
    const unsigned width = e.value("width", 0u);
    const sim::Access access = type == "port" ? (read ? sim::Access::portRead(where, width, data)
                                                      : sim::Access::portWrite(where, width, data))
                                              : (read ? sim::Access::mmioRead(where, width, data)
                                                      : sim::Access::mmioWrite(where, width, data));
    return who(e) + sim::describe(access) + (e.contains("target") ? "  " + value(e["target"]) : "");
  }
  nlohmann::json rest = e;
  rest.erase("type");
  rest.erase("instance");
  rest.erase("depth");
  return fmt::format("{}{}: {}", e.contains("instance") ? who(e) : "", type, rest.dump());
}

bool printDiff(std::FILE* out, const std::string& nameA, const std::vector<nlohmann::json>& a,
               const std::string& nameB, const std::vector<nlohmann::json>& b, bool colour) {
  std::vector<std::string> la, lb;
  for (const auto& e : a)
    la.push_back(eventLine(e));
  for (const auto& e : b)
    lb.push_back(eventLine(e));
  // The longest common subsequence of the two, from the end: lcs[i][j] for la[i..], lb[j..].
  const std::size_t n = la.size(), m = lb.size();
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      at(i, j) = la[i] == lb[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

  auto paint = [colour](const char* sgr, const std::string& text) {
    return colour ? fmt::format("\033[{}m{}\033[0m", sgr, text) : text;
  };
  fmt::print(out, "--- {}\n+++ {}\n", nameA, nameB);
  std::string phase;       // the phase the walk is in (of trace a)
  bool phaseShown = false; // its title was printed
  std::size_t onlyA = 0, onlyB = 0;
  auto show = [&](const char* sign, const char* sgr, const std::string& line) {
    if (!phaseShown && !phase.empty())
      fmt::print(out, "{}\n", paint("1;36", phase));
    phaseShown = true;
    fmt::print(out, "{}\n", paint(sgr, sign + line));
  };
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && la[i] == lb[j]) {
      if (a[i]["type"] == "phase") {
        phase = la[i];
        phaseShown = false;
      }
      ++i, ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      show("- ", "31", la[i++]);
      ++onlyA;
    } else {
      show("+ ", "32", lb[j++]);
      ++onlyB;
    }
  }
  if (onlyA + onlyB == 0)
    fmt::print(out, "the traces show the same {} events\n", n);
  else
    fmt::print(out, "{} event{} only in {}, {} only in {}\n", onlyA, onlyA == 1 ? "" : "s", nameA, onlyB,
               nameB);
  return onlyA + onlyB != 0;
}

} // namespace boardsim
