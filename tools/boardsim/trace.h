// The boot trace as a person reads it (text, colour only on a terminal) or as tools read it
// (JSON lines: one event an object, stable field names).
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/platform/access_log.h"

namespace boardsim {

enum class Verbosity { quiet, normal, verbose };

class Trace {
public:
  Trace(std::FILE* out, bool json, Verbosity verbosity, bool colour);

  void phase(const std::string& title);
  void access(const sim::Access& access);
  // One line of the summary: a key and its value (text), or a JSON event of type "summary".
  void summary(const std::string& key, const nlohmann::json& value, const std::string& text);
  void note(const std::string& text);
  void warning(const std::string& text);
  void error(const std::string& text);
  bool json() const { return json_; }

private:
  void emit(const nlohmann::json& event);
  std::string paint(const char* colour, const std::string& text) const;

  std::FILE* out_;
  bool json_;
  Verbosity verbosity_;
  bool colour_;
};

} // namespace boardsim
