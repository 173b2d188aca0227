#include "trace.h"

#include <fmt/format.h>

#include "sim/platform/status.h"

namespace boardsim {

Trace::Trace(std::FILE* out, bool json, Verbosity verbosity, bool colour)
    : out_(out), json_(json), verbosity_(verbosity), colour_(colour && !json) {}

std::string Trace::paint(const char* colour, const std::string& text) const {
  return colour_ ? fmt::format("\x1b[{}m{}\x1b[0m", colour, text) : text;
}

void Trace::emit(const nlohmann::json& event) { fmt::print(out_, "{}\n", event.dump()); }

void Trace::phase(const std::string& title) {
  if (json_)
    return emit({{"type", "phase"}, {"name", title}});
  fmt::print(out_, "\n{}\n", paint("1;36", "== " + title + " =="));
}

void Trace::access(const sim::Access& a) {
  if (verbosity_ == Verbosity::quiet)
    return;
  if (json_) {
    nlohmann::json event = {{"instance", a.machine}, {"depth", a.depth}};
    switch (a.kind) {
    case sim::Access::Kind::smmCallOut:
      event["type"] = "smm-call-out";
      event["reached"] = a.name;
      event["target"] = a.address;
      event["caller"] = a.returnAddress;
      break;
    case sim::Access::Kind::call:
      event["type"] = "call";
      event["service"] = a.name;
      event["args"] = a.args;
      event["result"] = a.value;
      if (a.returnsStatus)
        event["status"] = sim::status::name(a.value);
      break;
    default: {
      const bool port = a.kind == sim::Access::Kind::portRead || a.kind == sim::Access::Kind::portWrite;
      const bool read = a.kind == sim::Access::Kind::portRead || a.kind == sim::Access::Kind::mmioRead;
      event["type"] = port ? "port" : "mmio";
      event["direction"] = read ? "read" : "write";
      event[port ? "port" : "address"] = a.address;
      event["width"] = a.width;
      event["value"] = a.value;
      break;
    }
    }
    return emit(event);
  }
  const std::string who = fmt::format("[{}]", a.machine.empty() ? "-" : a.machine);
  std::string line = sim::describe(a);
  if (a.kind == sim::Access::Kind::call) {
    if (a.returnsStatus)
      line += fmt::format("  {}", sim::status::name(a.value));
    line = paint("33", line);
  } else if (a.kind == sim::Access::Kind::smmCallOut) {
    line = paint("35", line);
  } else {
    line = paint("32", line);
  }
  fmt::print(out_, "  {:<10} {:{}}{}\n", who, "", 2 * a.depth, line);
}

void Trace::summary(const std::string& key, const nlohmann::json& value, const std::string& text) {
  if (json_)
    return emit({{"type", "summary"}, {"key", key}, {"value", value}});
  // A value of several lines (a listing, a table) keeps to the value column.
  std::size_t start = 0;
  for (bool first = true; start <= text.size(); first = false) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (first)
      fmt::print(out_, "  {} {}\n", paint("1", fmt::format("{:<34}", key)), line);
    else
      fmt::print(out_, "  {:<34} {}\n", "", line);
    start = end + 1;
  }
}

void Trace::note(const std::string& text) {
  if (json_)
    return emit({{"type", "note"}, {"text", text}});
  if (verbosity_ != Verbosity::quiet)
    fmt::print(out_, "  {}\n", text);
}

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
