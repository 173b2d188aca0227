// The boot trace as a person reads it (text, colour only where asked) or as tools read it (JSON
// lines: one event an object, stable field names). Numbers come with the names a firmware
// engineer thinks in: GUIDs, PCD tokens, statuses, lock box operations, and for a device access
// the function and register that the bus named; in the stable form, addresses relative to their
// region.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/platform/access_log.h"
#include "sim/services/lock_box.h"

namespace boardsim {

enum class Verbosity { quiet, normal, verbose };

// A JSON number, or a hex string when a double cannot hold it exactly.
nlohmann::json jsonNumber(std::uint64_t value);

class Trace {
public:
  Trace(std::FILE* out, bool json, Verbosity verbosity, bool colour);

  // The stable form: addresses that lie in a module image, an allocation or a stack are printed
  // by `where` ("dxe+0x1A0", "nvs#2+0x0", "stack"); nothing for others.
  void setAddressNames(std::function<std::optional<std::string>(std::uint64_t)> where) {
    where_ = std::move(where);
  }
  // The absolute form: an address in a module's code keeps its number and gains the function
  // that holds it ("0x13FFD139 (OnReadyToBoot+0x5)").
  void setFunctionNames(std::function<std::optional<std::string>(std::uint64_t)> function) {
    function_ = std::move(function);
  }
  void phase(const std::string& title);
  void access(const sim::Access& access);
  // A lock box message, under the Communicate call that carried it.
  void lockBox(const sim::Access& call, const sim::LockBox::Message& message);
  // One line of the summary: a key and its value (text), or a JSON event of type "summary".
  void summary(const std::string& key, const nlohmann::json& value, const std::string& text);
  void note(const std::string& text);
  void warning(const std::string& text);
  void error(const std::string& text);
  bool json() const { return json_; }
  bool verbose() const { return verbosity_ == Verbosity::verbose; }
  // An address as the trace prints it: hex, or its region in the stable form.
  std::string address(std::uint64_t value) const;
  // The same for JSON: a number (a hex string beyond a double), or the region's name.
  nlohmann::json addressJson(std::uint64_t value) const;

private:
  void emit(const nlohmann::json& event);
  std::string paint(const char* colour, const std::string& text) const;
  void line(const sim::Access& access, unsigned depth, const std::string& text, const char* colour);
  std::string argument(const sim::Access& access, std::size_t index, nlohmann::json* json) const;
  std::string result(const sim::Access& access) const;

  std::FILE* out_;
  bool json_;
  Verbosity verbosity_;
  bool colour_;
  std::function<std::optional<std::string>(std::uint64_t)> where_;
  std::function<std::optional<std::string>(std::uint64_t)> function_;
};

} // namespace boardsim
