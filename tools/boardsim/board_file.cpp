#include "board_file.h"

#include <fstream>
#include <algorithm>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/platform/parse_number.h"
#include "sim/platform/status.h"
#include "sim/scenario/platform_services.h"

namespace boardsim {

namespace {

using nlohmann::json;

// Edits that turn one name into the other, for a suggestion when a name is misspelt.
std::size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A fault must name a service that the platform serves and whose result is a status: any other
// name would never fire, and the boot would seem to have tried a failure path it never took.
template <class Fields> void checkFaultService(Fields& f, const char* key, const std::string& name) {
  const auto& services = sim::platformServices();
  bool served = false, named = false, status = false;
  for (const auto& s : services)
    if (s.name == name) {
      named = true;
      served = served || s.served;
      status = status || (s.served && s.returnsStatus);
    }
  if (status)
    return;
  if (served)
    f.fail(f.at(key), fmt::format("\"{}\" returns a value, not a status: no fault can stand in "
                                        "for it (`boardsim faults` lists those that can fail)",
                                        name));
  if (named)
    f.fail(f.at(key), fmt::format("\"{}\" is a member the modules are not expected to call: a "
                                        "call to it is a fault of its own (`boardsim faults` lists "
                                        "those that can fail)",
                                        name));
  const sim::PlatformService* closest = nullptr;
  for (const auto& s : services)
    if (s.served && s.returnsStatus && (!closest || distance(s.name, name) < distance(closest->name, name)))
      closest = &s;
  std::string hint;
  if (closest && distance(closest->name, name) <= 3)
    hint = fmt::format("; did you mean \"{}\"?", closest->name);
  f.fail(f.at(key),
         fmt::format("\"{}\" is no platform service (`boardsim faults` lists those that can fail){}",
                     name, hint));
}


// Walks one JSON object, refusing fields it does not know, values of the wrong type and values
// out of range; every message names the file and the field's path.
class Fields {
public:
  Fields(const json& object, std::string origin, std::string path)
      : object_(object), origin_(std::move(origin)), path_(std::move(path)) {
    if (!object_.is_object())
      fail(path_.empty() ? "the description" : path_, "must be an object");
  }
  ~Fields() noexcept(false) {
    if (std::uncaught_exceptions())
      return;
    for (auto it = object_.begin(); it != object_.end(); ++it)
      if (!known_.count(it.key()))
        fail(at(it.key()), "is not a known field");
  }

  template <class T> void number(const char* key, T& out) {
    const json* value = find(key);
    if (!value)
      return;
    std::uint64_t parsed = 0;
    if (value->is_number_unsigned()) {
      parsed = value->get<std::uint64_t>();
    } else if (value->is_string()) {
      const std::string text = value->get<std::string>();
      const auto number = sim::parseUnsigned(text);
      if (!number)
        fail(at(key), fmt::format("\"{}\" is not a number", text));
      parsed = *number;
    } else {
      fail(at(key), "must be a non-negative number or a string such as \"0x80\"");
    }
    if (parsed > std::numeric_limits<T>::max())
      fail(at(key), fmt::format("{} is out of range (at most {})", parsed, std::numeric_limits<T>::max()));
    out = static_cast<T>(parsed);
  }

  template <class T> void count(const char* key, T& out) { number(key, out); }

  void flag(const char* key, bool& out) {
    if (const json* value = find(key)) {
      if (!value->is_boolean())
        fail(at(key), "must be true or false");
      out = value->get<bool>();
    }
  }

  void mac(const char* key, std::array<std::uint8_t, 6>& out) {
    const json* value = find(key);
    if (!value)
      return;
    const std::string text = value->is_string() ? value->get<std::string>() : "";
    unsigned b[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
      fail(at(key), "must be a MAC address such as \"00:1B:21:3A:5C:10\"");
    for (int i = 0; i < 6; ++i)
      out[i] = static_cast<std::uint8_t>(b[i]);
  }

  template <class F> void object(const char* key, F each) {
    if (const json* value = find(key)) {
      Fields f(*value, origin_, at(key));
      each(f);
    }
  }
  // A list of up to `size` entries, each applied over the one at its index.
  template <class F> void fixedList(const char* key, std::size_t size, F each) {
    const json* value = find(key);
    if (!value)
      return;
    if (!value->is_array() || value->size() > size)
      fail(at(key), fmt::format("must be a list of at most {} entries", size));
    for (std::size_t i = 0; i < value->size(); ++i) {
      Fields entry((*value)[i], origin_, fmt::format("{}[{}]", at(key), i));
      each(entry, i);
    }
  }
  // A list that replaces `out` when given: each entry starts from a default element.
  template <class T, class F> void list(const char* key, std::size_t max, std::vector<T>& out, F each) {
    const json* value = find(key);
    if (!value)
      return;
    out.clear();
    fixedList(key, max, [&](Fields& entry, std::size_t) {
      T element{};
      each(entry, element);
      out.push_back(element);
    });
  }
  void require(bool holds, const char* key, const std::string& what) const {
    if (!holds)
      fail(at(key), what);
  }

  // A fault's service: a platform service that can fail.
  void service(const char* key, std::string& out) {
    const json* value = find(key);
    if (!value || !value->is_string() || value->get<std::string>().empty())
      fail(at(key), "must name a platform service, such as \"CreateEventEx\"");
    out = value->get<std::string>();
    checkFaultService(*this, key, out);
  }
  // A fault's status: a name or a number, EFI_DEVICE_ERROR when absent.
  void status(const char* key, std::uint64_t& out) {
    out = sim::status::deviceError;
    const json* value = find(key);
    if (!value)
      return;
    // Only a scalar is turned back into text: printing a list or object recurses once per
    // nesting level, and a file nested deeply enough overflows the stack.
    if (value->is_structured())
      fail(at(key), "must be a status name such as \"EFI_NOT_FOUND\" or a number");
    try {
      out = sim::status::parse(value->is_string() ? value->get<std::string>() : value->dump());
    } catch (const std::invalid_argument& error) {
      fail(at(key), error.what());
    }
  }
  const json* find(const char* key) {
    known_.insert(key);
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  std::string at(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
  const std::string& origin() const { return origin_; }
  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw InputError(fmt::format("{}: {} {}", origin_, where, what));
  }

private:
  const json& object_;
  std::string origin_, path_;
  std::set<std::string> known_;
};

// Writes a description, field by field as Fields reads it: numbers that are register contents or
// addresses as hex strings of their width, counts as numbers.
class Writer {
public:
  using json = nlohmann::ordered_json; // the fields in the order a reader expects them
  explicit Writer(json& out) : out_(out) { out_ = json::object(); }

  template <class T> void number(const char* key, T& value) {
    out_[key] = fmt::format("0x{:0{}X}", value, std::min<std::size_t>(2 * sizeof(T), 8));
  }
  template <class T> void count(const char* key, T& value) { out_[key] = value; }
  void flag(const char* key, bool& value) { out_[key] = value; }
  void mac(const char* key, std::array<std::uint8_t, 6>& m) {
    out_[key] = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  template <class F> void object(const char* key, F each) {
    Writer w(out_[key]);
    each(w);
  }
  template <class F> void fixedList(const char* key, std::size_t size, F each) {
    json& list = out_[key] = json::array();
    for (std::size_t i = 0; i < size; ++i) {
      Writer entry(list.emplace_back());
      each(entry, i);
    }
  }
  template <class T, class F> void list(const char* key, std::size_t, std::vector<T>& in, F each) {
    json& list = out_[key] = json::array();
    for (auto& element : in) {
      Writer entry(list.emplace_back());
      each(entry, element);
    }
  }
  void require(bool, const char*, const std::string&) const {}
  void service(const char* key, std::string& name) { out_[key] = name; }
  void status(const char* key, std::uint64_t& value) { out_[key] = sim::status::name(value); }

private:
  json& out_;
};

void nic(auto& f, sim::NicFunctionBoard& n) {
  f.flag("present", n.present);
  f.number("command", n.command);
  f.number("bar0", n.bar0);
  f.mac("mac", n.mac);
}

// Every field of a description, in one place for reading and writing.
template <class V> void describe(V& root, sim::BootPlan& plan) {
  auto& board = plan.board;
  root.object("gpio", [&](V& f) {
    f.number("enable0", board.gpio.enable0);
    f.number("enable1", board.gpio.enable1);
    f.number("level", board.gpio.level);
  });
  root.object("chipset", [&](V& f) {
    f.number("baseRegister", board.chipset.baseRegister);
    f.number("controlRegister", board.chipset.controlRegister);
  });
  root.fixedList("bridges", board.bridges.size(), [&](V& f, std::size_t i) {
    auto& bridge = board.bridges[i];
    f.flag("present", bridge.present);
    f.count("secondaryBus", bridge.secondaryBus);
    f.count("subordinateBus", bridge.subordinateBus);
    f.fixedList("nic", bridge.nic.size(), [&](V& n, std::size_t fn) { nic(n, bridge.nic[fn]); });
  });
  root.object("cpuRegisters", [&](V& f) {
    f.flag("protocolInstalled", board.cpuRegisters.protocolInstalled);
    f.list("registers", 64, board.cpuRegisters.registers, [&](V& r, sim::CpuRegisterBoard::Register& reg) {
      r.count("socket", reg.socket);
      r.count("instance", reg.instance);
      r.number("offset", reg.offset);
      r.number("address", reg.address);
      r.number("powerOn", reg.powerOn);
      r.flag("functionPresent", reg.functionPresent);
      r.require(reg.address >= 0x8000'0000 && reg.address < 0x9000'0000, "address",
                "must lie in the configuration space 0x80000000-0x8FFFFFFF");
    });
  });
  root.object("memory", [&](V& f) { f.number("fill", board.memory.fill); });
  root.object("platform", [&](V& f) {
    f.flag("pcd", plan.pcdInstalled);
    f.flag("smmBase2", plan.smmBase2Installed);
    f.flag("smmCommunication", plan.smmCommunicationInstalled);
    f.flag("smramInstance", plan.smramInstance);
    f.flag("dxeSmmReadyToLockBeforeStart", plan.dxeSmmReadyToLockBeforeStart);
    f.flag("smmReadyToLockFirst", plan.smmReadyToLockFirst);
    f.flag("strictSmm", plan.strictSmm);
    f.count("slot9Calls", plan.slot9Calls);
    f.require(plan.slot9Calls <= 10'000, "slot9Calls", "is out of range (at most 10000)");
  });
  root.list("faults", 64, plan.faults, [&](V& f, sim::Fault& fault) {
    f.service("service", fault.service);
    f.status("status", fault.status);
    f.count("call", fault.onCall);
  });
}

} // namespace

void applyBoardDescription(const std::string& text, const std::string& origin, sim::BootPlan& plan) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& error) {
    // Not only parse_error: a number too large for a double (1e400) comes out as out_of_range.
    throw InputError(fmt::format("{}: not valid JSON: {}", origin, error.what()));
  }
  Fields root(document, origin, "");
  describe(root, plan);
}

nlohmann::ordered_json boardDescription(const sim::BootPlan& plan) {
  sim::BootPlan copy = plan;
  Writer::json out;
  Writer root(out);
  describe(root, copy);
  return out;
}

sim::BootPlan loadBoardFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in)
    throw InputError(fmt::format("{}: cannot read the file", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  sim::BootPlan plan;
  applyBoardDescription(text.str(), path.string(), plan);
  return plan;
}

} // namespace boardsim
