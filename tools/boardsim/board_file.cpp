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

template <class Each> void array(Fields& parent, const char* key, std::size_t maxSize, Each each) {
  const json* value = parent.find(key);
  if (!value)
    return;
  if (!value->is_array() || value->size() > maxSize)
    parent.fail(parent.at(key), fmt::format("must be a list of at most {} entries", maxSize));
  for (std::size_t i = 0; i < value->size(); ++i) {
    Fields entry((*value)[i], parent.origin(), fmt::format("{}[{}]", parent.at(key), i));
    each(entry, i);
  }
}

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
void checkFaultService(Fields& f, const std::string& name) {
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
    f.fail(f.at("service"), fmt::format("\"{}\" returns a value, not a status: no fault can stand in "
                                        "for it (`boardsim faults` lists those that can fail)",
                                        name));
  if (named)
    f.fail(f.at("service"), fmt::format("\"{}\" is a member the modules are not expected to call: a "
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
  f.fail(f.at("service"),
         fmt::format("\"{}\" is no platform service (`boardsim faults` lists those that can fail){}",
                     name, hint));
}

void nic(Fields& f, sim::NicFunctionBoard& n) {
  f.flag("present", n.present);
  f.number("command", n.command);
  f.number("bar0", n.bar0);
  f.mac("mac", n.mac);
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
  auto& board = plan.board;
  if (const json* gpio = root.find("gpio")) {
    Fields f(*gpio, origin, "gpio");
    f.number("enable0", board.gpio.enable0);
    f.number("enable1", board.gpio.enable1);
    f.number("level", board.gpio.level);
  }
  if (const json* chipset = root.find("chipset")) {
    Fields f(*chipset, origin, "chipset");
    f.number("baseRegister", board.chipset.baseRegister);
    f.number("controlRegister", board.chipset.controlRegister);
  }
  array(root, "bridges", 2, [&](Fields& f, std::size_t i) {
    auto& bridge = board.bridges[i];
    f.flag("present", bridge.present);
    f.number("secondaryBus", bridge.secondaryBus);
    f.number("subordinateBus", bridge.subordinateBus);
    array(f, "nic", 2, [&](Fields& n, std::size_t fn) { nic(n, bridge.nic[fn]); });
  });
  if (const json* cpu = root.find("cpuRegisters")) {
    Fields f(*cpu, origin, "cpuRegisters");
    f.flag("protocolInstalled", board.cpuRegisters.protocolInstalled);
    if (f.find("registers"))
      board.cpuRegisters.registers.clear();
    array(f, "registers", 64, [&](Fields& r, std::size_t) {
      sim::CpuRegisterBoard::Register reg;
      r.number("socket", reg.socket);
      r.number("instance", reg.instance);
      r.number("offset", reg.offset);
      r.number("address", reg.address);
      r.number("powerOn", reg.powerOn);
      r.flag("functionPresent", reg.functionPresent);
      if (reg.address < 0x8000'0000 || reg.address >= 0x9000'0000)
        r.fail(r.at("address"), "must lie in the configuration space 0x80000000-0x8FFFFFFF");
      board.cpuRegisters.registers.push_back(reg);
    });
  }
  if (const json* memory = root.find("memory")) {
    Fields f(*memory, origin, "memory");
    f.number("fill", board.memory.fill);
  }
  if (const json* platform = root.find("platform")) {
    Fields f(*platform, origin, "platform");
    f.flag("pcd", plan.pcdInstalled);
    f.flag("smmBase2", plan.smmBase2Installed);
    f.flag("smmCommunication", plan.smmCommunicationInstalled);
    f.flag("smramInstance", plan.smramInstance);
    f.flag("dxeSmmReadyToLockBeforeStart", plan.dxeSmmReadyToLockBeforeStart);
    f.flag("smmReadyToLockFirst", plan.smmReadyToLockFirst);
    f.flag("strictSmm", plan.strictSmm);
    f.number("slot9Calls", plan.slot9Calls);
    if (plan.slot9Calls > 10'000)
      f.fail(f.at("slot9Calls"), "is out of range (at most 10000)");
  }
  array(root, "faults", 64, [&](Fields& f, std::size_t) {
    sim::Fault fault;
    const json* service = f.find("service");
    if (!service || !service->is_string() || service->get<std::string>().empty())
      f.fail(f.at("service"), "must name a platform service, such as \"CreateEventEx\"");
    fault.service = service->get<std::string>();
    checkFaultService(f, fault.service);
    if (const json* status = f.find("status")) {
      // Only a scalar is turned back into text: printing a list or object recurses once per
      // nesting level, and a file nested deeply enough overflows the stack.
      if (status->is_structured())
        f.fail(f.at("status"), "must be a status name such as \"EFI_NOT_FOUND\" or a number");
      try {
        fault.status = sim::status::parse(status->is_string() ? status->get<std::string>() : status->dump());
      } catch (const std::invalid_argument& error) {
        f.fail(f.at("status"), error.what());
      }
    } else {
      fault.status = sim::status::deviceError;
    }
    f.number("call", fault.onCall);
    plan.faults.push_back(fault);
  });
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
