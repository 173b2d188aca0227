#include "board_file.h"

#include <fstream>
#include <algorithm>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/board/bus.h"
#include "sim/board/memory_map.h"
#include "sim/platform/parse_number.h"
#include "sim/platform/status.h"
#include "sim/scenario/attack.h"
#include "sim/scenario/platform_services.h"
#include "tools/nearest.h"

namespace boardsim {

namespace {

using nlohmann::json;

// A fault must name a service that the platform serves and whose result is a status: any other
// name would never fire, and the boot would seem to have tried a failure path it never took.
template <class Fields> void checkFaultService(Fields& f, const char* key, const std::string& name) {
  const auto& services = sim::platformServices();
  // The same name may stand in the table more than once, so each flag is gathered over all its
  // entries. One entry that is served, returns a status and has failures is enough to accept the
  // name.
  bool served = false, named = false, status = false, fails = false;
  for (const auto& s : services)
    if (s.name == name) {
      named = true;
      served = served || s.served;
      status = status || (s.served && s.returnsStatus);
      fails = fails || (s.served && s.returnsStatus && !s.failures.empty());
    }
  // The flags are tested from the strongest to the weakest. Fields::fail does not return, so each
  // message below is reached only when the earlier conditions did not hold; reordering them would
  // give a misleading reason.
  if (fails)
    return;
  // A failure that no real core produces would test a path that no board ever takes.
  if (status)
    f.fail(f.at(key), fmt::format("\"{}\" cannot fail: a real firmware core answers every valid "
                                  "call of it with EFI_SUCCESS (`boardsim faults` lists those "
                                  "that can fail)",
                                  name));
  if (served)
    f.fail(f.at(key), fmt::format("\"{}\" returns a value, not a status: no fault can stand in "
                                        "for it (`boardsim faults` lists those that can fail)",
                                        name));
  if (named)
    f.fail(f.at(key), fmt::format("\"{}\" is a member the modules are not expected to call: a "
                                        "call to it is a fault of its own (`boardsim faults` lists "
                                        "those that can fail)",
                                        name));
  // Only a name that matched no entry gets this far, so a near match is worth offering. The
  // candidates are limited to served services that return a status.
  std::vector<std::string> candidates;
  for (const auto& s : services)
    if (s.served && s.returnsStatus)
      candidates.push_back(s.name);
  f.fail(f.at(key),
         fmt::format("\"{}\" is no platform service (`boardsim faults` lists those that can fail){}",
                     name, tools::didYouMean(name, candidates)));
}


// One of `names`, or a refusal that names the nearest.
template <class Fields>
void checkName(Fields& f, const char* key, const std::string& name, const std::vector<std::string>& names,
               const char* lister) {
  if (std::find(names.begin(), names.end(), name) != names.end())
    return;
  f.fail(f.at(key), fmt::format("\"{}\" is no {}{}", name, lister, tools::didYouMean(name, names)));
}

// Taking the array by reference lets N be deduced, so a table can grow without a count being kept
// in step here.
template <std::size_t N> std::vector<std::string> termNames(const sim::AttackTerm (&terms)[N]) {
  std::vector<std::string> names;
  for (const auto& term : terms)
    names.push_back(term.name);
  return names;
}

// What a trigger may name: every platform service the modules may call, and the modules' own
// frames.
std::vector<std::string> triggerServices() {
  // Module frames come first, and a served service is added only if its name is not in the list
  // yet, so no service repeats a name already collected.
  std::vector<std::string> names = sim::moduleFrameNames();
  for (const auto& s : sim::platformServices())
    if (s.served && std::find(names.begin(), names.end(), s.name) == names.end())
      names.push_back(s.name);
  return names;
}

// Walks one JSON object, refusing fields it does not know, values of the wrong type and values
// out of range; every message names the file and the field's path.
class Fields {
public:
  // Only a reference to the JSON object is kept, so the document must outlive this reader. If the
  // value is not an object, the throw leaves the constructor and the destructor with its
  // unknown-key check does not run.
  Fields(const json& object, std::string origin, std::string path)
      : object_(object), origin_(std::move(origin)), path_(std::move(path)) {
    if (!object_.is_object())
      fail(path_.empty() ? "the description" : path_, "must be an object");
  }
  // The check for unknown keys sits in the destructor because only then have all the keys been
  // asked for. Destructors are noexcept by default, so without noexcept(false) the throw would end
  // the program.
  ~Fields() noexcept(false) {
    // When another refusal is already unwinding the stack, a second throw from here would call
    // std::terminate and the first message would be lost. Many keys would also look unknown merely
    // because reading stopped early.
    if (std::uncaught_exceptions())
      return;
    for (auto it = object_.begin(); it != object_.end(); ++it)
      if (!known_.count(it.key()))
        fail(at(it.key()), "is not a known field");
  }

  template <class T> void number(const char* key, T& out) {
    // An absent key leaves the output as it was; this is how defaults survive in most of the
    // readers below.
    const json* value = find(key);
    if (!value)
      return;
    std::uint64_t parsed = 0;
    // The JSON library stores a non-negative integer as unsigned, so a negative number or a
    // fraction falls through to the refusal in the last branch.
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
    // The comparison is made on the 64-bit value before the cast, which would otherwise cut off
    // high bits: for an 8-bit field, 0x100 is refused as 256 rather than stored as 0.
    if (parsed > std::numeric_limits<T>::max())
      fail(at(key), fmt::format("{} is out of range (at most {})", parsed, std::numeric_limits<T>::max()));
    out = static_cast<T>(parsed);
  }

  // Reads the same input as number. The two names differ for Writer, which prints a number as hex
  // and a count as decimal.
  template <class T> void count(const char* key, T& out) { number(key, out); }

  void flag(const char* key, bool& out) {
    if (const json* value = find(key)) {
      if (!value->is_boolean())
        fail(at(key), "must be true or false");
      out = value->get<bool>();
    }
  }

  // A PCI function as "bb:dd.f" (hex bus and device).
  void pciFunction(const char* key, sim::PciAddress& out) {
    const json* value = find(key);
    if (!value)
      return;
    const std::string text = value->is_string() ? value->get<std::string>() : "";
    unsigned bus = 0, device = 0, fn = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x.%1u%c", &bus, &device, &fn, &tail) != 3 || device > 31 || fn > 7)
      fail(at(key), "must be a PCI function such as \"02:00.0\"");
    out = {static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(fn)};
  }

  void mac(const char* key, std::array<std::uint8_t, 6>& out) {
    const json* value = find(key);
    if (!value)
      return;
    // A value that is not a string becomes empty text, which sscanf cannot match, so it ends in
    // the same refusal as a malformed address.
    const std::string text = value->is_string() ? value->get<std::string>() : "";
    unsigned b[6];
    char tail = 0;
    // The final %c catches trailing text. "00:1B:21:3A:5C:10" fills six fields and passes, while
    // the same text with an "x" behind it fills seven and is refused.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
      fail(at(key), "must be a MAC address such as \"00:1B:21:3A:5C:10\"");
    for (int i = 0; i < 6; ++i)
      out[i] = static_cast<std::uint8_t>(b[i]);
  }

  template <class F> void object(const char* key, F each) {
    if (const json* value = find(key)) {
      // The nested reader is destroyed at the end of this block, after the callback, and that is
      // when unknown keys inside the object are refused. If the key is absent the callback does
      // not run, so required fields inside it are not demanded.
      Fields f(*value, origin_, at(key));
      each(f);
    }
  }
  // A list of up to `size` entries, each applied over the one at its index.
  template <class F> void fixedList(const char* key, std::size_t size, F each) {
    const json* value = find(key);
    if (!value)
      return;
    // A list shorter than size is accepted, and the elements past its end keep their values.
    if (!value->is_array() || value->size() > size)
      fail(at(key), fmt::format("must be a list of at most {} entries", size));
    for (std::size_t i = 0; i < value->size(); ++i) {
      // The index becomes part of the path, so a message can read "bridges[1].nic[0].mac". The
      // entry is destroyed on each round, so its unknown keys are refused before the next entry is
      // read.
      Fields entry((*value)[i], origin_, fmt::format("{}[{}]", at(key), i));
      each(entry, i);
    }
  }
  // A list that replaces `out` when given: each entry starts from a default element.
  // A list whose length the file sets: an entry over an element the defaults have changes only
  // the fields it names, as a fixed list's do; an entry beyond them starts from a fresh element.
  template <class T, class F> void list(const char* key, std::size_t max, std::vector<T>& out, F each) {
    const json* value = find(key);
    if (!value)
      return;
    // The old elements are set aside and out is rebuilt, so its new length is that of the JSON
    // list. With three defaults and one entry given, one element remains, made of the first
    // default with the entry's fields laid over it; an empty list leaves none.
    std::vector<T> defaults = std::move(out);
    out.clear();
    fixedList(key, max, [&](Fields& entry, std::size_t i) {
      T element = i < defaults.size() ? defaults[i] : T{};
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
  // A fault's status: a name or a number, one that a real core returns when `service` fails a
  // valid call; the first of those when absent.
  void status(const char* key, std::uint64_t& out, const std::string& service) {
    const std::vector<std::uint64_t>& failures = sim::serviceFailures(service);
    out = failures.front();
    const json* value = find(key);
    if (!value)
      return;
    // Only a scalar is turned back into text: printing a list or object recurses once per
    // nesting level, and a file nested deeply enough overflows the stack.
    if (value->is_structured())
      fail(at(key), "must be a status name such as \"EFI_NOT_FOUND\" or a number");
    const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
    try {
      out = sim::status::parse(text);
    } catch (const std::invalid_argument& error) {
      std::vector<std::string> names;
      for (const auto& [number, name] : sim::status::named())
        names.push_back(name);
      fail(at(key), error.what() + tools::didYouMean(text, names));
    }
    if (std::find(failures.begin(), failures.end(), out) == failures.end()) {
      std::string names;
      for (const auto failure : failures)
        names += (names.empty() ? "" : ", ") + sim::status::name(failure);
      fail(at(key), fmt::format("{} is no status a real firmware core gives when {} fails a valid "
                                "call: it gives {}",
                                sim::status::name(out), service, names));
    }
  }
  // A string field; `required` refuses its absence.
  void text(const char* key, std::string& out, bool required = false) {
    const json* value = find(key);
    if (!value) {
      if (required)
        fail(at(key), "is missing");
      return;
    }
    if (!value->is_string() || value->get<std::string>().empty())
      fail(at(key), "must be a non-empty string");
    out = value->get<std::string>();
  }
  // A signed offset: a JSON integer or a string such as "-0x5400".
  void offset(const char* key, std::int64_t& out) {
    const json* value = find(key);
    if (!value)
      return;
    if (value->is_number_integer()) {
      out = value->get<std::int64_t>();
      return;
    }
    std::string textValue = value->is_string() ? value->get<std::string>() : "";
    const bool negative = textValue.starts_with("-");
    const auto number = sim::parseUnsigned(negative ? textValue.substr(1) : textValue);
    if (!number || *number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(at(key), "must be a number or a string such as \"-0x5400\"");
    out = negative ? -static_cast<std::int64_t>(*number) : static_cast<std::int64_t>(*number);
  }
  void byteList(const char* key, std::vector<std::uint8_t>& out) {
    const json* value = find(key);
    if (!value)
      return;
    out.clear();
    if (value->is_string()) {
      std::istringstream in(value->get<std::string>());
      for (std::string word; in >> word;) {
        const auto b = word.size() <= 2 ? sim::parseUnsigned("0x" + word) : std::nullopt;
        if (!b)
          fail(at(key), fmt::format("\"{}\" is not a hex byte", word));
        out.push_back(static_cast<std::uint8_t>(*b));
      }
    } else if (value->is_array()) {
      for (const auto& b : *value) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 0xFF)
          fail(at(key), "must list numbers from 0 to 255");
        out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
      }
    } else {
      fail(at(key), "must be a list of bytes or a string of hex bytes such as \"02 00 03\"");
    }
    if (out.empty() || out.size() > 4096)
      fail(at(key), "must hold 1 to 4096 bytes");
  }
  void place(sim::AttackPlace& p) {
    const json* name = find("place");
    const json* address = find("address");
    if ((name == nullptr) == (address == nullptr))
      fail(path_, fmt::format("must name either a \"place\" ({}) or an \"address\"", placeList()));
    if (address) {
      p.kind = "absolute";
      number("address", p.address);
    } else {
      text("place", p.kind);
      checkName(*this, "place", p.kind, termNames(sim::kAttackPlaces), "place (`boardsim attacks` lists them)");
    }
    offset("offset", p.offset);
    if (p.kind == "image") {
      text("instance", p.instance, true);
      checkName(*this, "instance", p.instance, {"pei", "dxe", "dxe-smm"}, "module instance");
      text("section", p.section);
    }
    if (p.kind == "buffer") {
      number("size", p.size);
      require(p.size <= 0x10000, "size", "is out of range (at most 65536)");
      number("fill", p.fill);
    }
  }
  static std::string placeList() {
    std::string names;
    for (const auto& term : sim::kAttackPlaces)
      names += (names.empty() ? "" : ", ") + std::string(term.name);
    return names;
  }
  void placeObject(const char* key, std::optional<sim::AttackPlace>& out, bool required) {
    const json* value = find(key);
    if (!value) {
      if (required)
        fail(at(key), "is missing");
      return;
    }
    Fields f(*value, origin_, at(key));
    out.emplace();
    f.place(*out);
  }
  // A number, or a place (an object) by its address.
  void attackValue(const json& value, const std::string& where, sim::AttackValue& out) {
    if (value.is_object()) {
      Fields f(value, origin_, where);
      out.place.emplace();
      f.place(*out.place);
      return;
    }
    const auto number = value.is_number_unsigned() ? std::optional(value.get<std::uint64_t>())
                        : value.is_string()        ? sim::parseUnsigned(value.get<std::string>())
                                                   : std::nullopt;
    if (!number)
      fail(where, "must be a number, a string such as \"0x80\", or a place such as {\"place\": \"smram-record\"}");
    out.number = *number;
  }
  void attackValue(const char* key, sim::AttackValue& out, bool required = true) {
    const json* value = find(key);
    if (!value) {
      if (required)
        fail(at(key), "is missing");
      return;
    }
    attackValue(*value, at(key), out);
  }
  void attack(sim::Attack& a) {
    text("name", a.name);
    text("when", a.when, true);
    checkName(*this, "when", a.when, termNames(sim::kAttackTriggers), "trigger (`boardsim attacks` lists them)");
    if (a.when == "before" || a.when == "after") {
      text("service", a.service, true);
      checkName(*this, "service", a.service, triggerServices(),
                "platform service or module frame (`boardsim attacks` lists them)");
      text("instance", a.instance);
      if (!a.instance.empty())
        checkName(*this, "instance", a.instance, {"pei", "dxe", "dxe-smm"}, "module instance");
    }
    if (a.when == "before" || a.when == "after" || a.when == "before-smi")
      count("call", a.call);
    text("action", a.action, true);
    checkName(*this, "action", a.action, termNames(sim::kAttackActions), "action (`boardsim attacks` lists them)");
    if (a.action == "write") {
      std::optional<sim::AttackPlace> target;
      placeObject("at", target, true);
      a.target = *target;
      byteList("bytes", a.bytes);
      placeObject("pointer", a.pointer, false);
      if (a.bytes.empty() == !a.pointer.has_value())
        fail(path_, "a write needs either \"bytes\" or a \"pointer\"");
    } else if (a.action == "pcd") {
      number("token", a.token);
      require(find("token") != nullptr, "token", "is missing");
      attackValue("value", a.value);
    } else if (a.action == "pci") {
      require(find("function") != nullptr, "function", "is missing");
      pciFunction("function", a.function);
      require(find("register") != nullptr, "register", "is missing");
      number("register", a.reg);
      count("width", a.width);
      require(a.width == 1 || a.width == 2 || a.width == 4 || a.width == 8, "width", "must be 1, 2, 4 or 8");
      require(a.reg % std::min(a.width, 4u) == 0 && a.reg + a.width <= 0x1000, "register",
              "must be aligned to the width and lie in the function's 4 KiB");
      attackValue("value", a.value);
    } else {
      text("of", a.slotInstance);
      checkName(*this, "of", a.slotInstance, {"dxe", "dxe-smm"}, "driver instance");
      require(find("slot") != nullptr, "slot", "is missing");
      count("slot", a.slot);
      require(a.slot < 10, "slot", "must be 0 to 9");
      if (const json* args = find("args")) {
        if (!args->is_array() || args->size() > 6)
          fail(at("args"), "must be a list of at most 6 arguments");
        for (std::size_t i = 0; i < args->size(); ++i)
          attackValue((*args)[i], fmt::format("{}[{}]", at("args"), i), a.args.emplace_back());
      }
    }
  }
  template <class F> void attackList(const char* key, std::vector<sim::Attack>& out) {
    const json* value = find(key);
    if (!value)
      return;
    out.clear();
    fixedList(key, 64, [&](Fields& entry, std::size_t i) {
      sim::Attack a;
      entry.attack(a);
      if (a.name.empty())
        a.name = fmt::format("attack {}", i + 1);
      out.push_back(std::move(a));
    });
  }

  const json* find(const char* key) {
    // The key is recorded even when it is absent. Asking is what makes a key acceptable, so a
    // lookup that bypasses find would get its field refused in the destructor.
    known_.insert(key);
    auto it = object_.find(key);
    // A key whose value is JSON null still counts as present and goes on to the caller's type
    // checks. The pointer leads into the document and is valid only as long as that lives.
    return it == object_.end() ? nullptr : &*it;
  }
  // The root has an empty path, so its keys stand alone: "gpio" at the top, "gpio.level" one step
  // down.
  std::string at(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
  const std::string& origin() const { return origin_; }
  // Callers rely on this not returning: several dereference an optional or a pointer right after
  // the test that calls it, with no return of their own.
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
  // Starting from an empty object makes a section without fields come out as {} rather than null.
  explicit Writer(json& out) : out_(out) { out_ = json::object(); }

  template <class T> void number(const char* key, T& value) {
    out_[key] = fmt::format("0x{:0{}X}", value, std::min<std::size_t>(2 * sizeof(T), 8));
  }
  template <class T> void count(const char* key, T& value) { out_[key] = value; }
  void flag(const char* key, bool& value) { out_[key] = value; }
  void pciFunction(const char* key, sim::PciAddress& function) { out_[key] = function.str(); }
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
  void status(const char* key, std::uint64_t& value, const std::string&) {
    out_[key] = sim::status::name(value);
  }
  static json place(const sim::AttackPlace& p) {
    json out = json::object();
    if (p.kind == "absolute")
      out["address"] = fmt::format("0x{:X}", p.address);
    else
      out["place"] = p.kind;
    if (p.kind == "image") {
      out["instance"] = p.instance;
      if (!p.section.empty())
        out["section"] = p.section;
    }
    if (p.kind == "buffer") {
      if (p.size)
        out["size"] = p.size;
      out["fill"] = fmt::format("0x{:02X}", p.fill);
    }
    if (p.offset)
      out["offset"] = p.offset < 0 ? fmt::format("-0x{:X}", -static_cast<std::uint64_t>(p.offset))
                                   : fmt::format("0x{:X}", p.offset);
    return out;
  }
  static json value(const sim::AttackValue& v) {
    return v.place ? place(*v.place) : json(fmt::format("0x{:X}", v.number));
  }
  template <class F> void attackList(const char* key, std::vector<sim::Attack>& in) {
    json& list = out_[key] = json::array();
    for (const auto& a : in) {
      json e = json::object();
      e["name"] = a.name;
      e["when"] = a.when;
      if (a.when == "before" || a.when == "after") {
        e["service"] = a.service;
        if (!a.instance.empty())
          e["instance"] = a.instance;
      }
      if (a.when == "before" || a.when == "after" || a.when == "before-smi")
        e["call"] = a.call;
      e["action"] = a.action;
      if (a.action == "write") {
        e["at"] = place(a.target);
        if (a.pointer)
          e["pointer"] = place(*a.pointer);
        else {
          std::string bytes;
          for (auto b : a.bytes)
            bytes += fmt::format("{}{:02X}", bytes.empty() ? "" : " ", b);
          e["bytes"] = bytes;
        }
      } else if (a.action == "pcd") {
        e["token"] = a.token;
        e["value"] = value(a.value);
      } else if (a.action == "pci") {
        e["function"] = a.function.str();
        e["register"] = fmt::format("0x{:02X}", a.reg);
        e["width"] = a.width;
        e["value"] = value(a.value);
      } else {
        e["of"] = a.slotInstance;
        e["slot"] = a.slot;
        json args = json::array();
        for (const auto& arg : a.args)
          args.push_back(value(arg));
        e["args"] = args;
      }
      list.push_back(e);
    }
  }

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
    f.number("port", board.gpio.port);
    f.require(board.gpio.port % 4 == 0, "port", "must be a multiple of 4: the registers are dwords");
  });
  root.object("chipset", [&](V& f) {
    f.pciFunction("function", board.chipset.function);
    f.number("baseRegister", board.chipset.baseRegister);
    f.number("controlRegister", board.chipset.controlRegister);
  });
  root.fixedList("bridges", board.bridges.size(), [&](V& f, std::size_t i) {
    auto& bridge = board.bridges[i];
    f.flag("present", bridge.present);
    sim::PciAddress at{0, bridge.device, bridge.function};
    f.pciFunction("function", at);
    f.require(at.bus == 0, "function", "must lie on bus 0: the bridges sit on the root bus");
    bridge.device = at.device;
    bridge.function = at.function;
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
      r.require(sim::pci::fromMmconfig(reg.address).has_value(), "address",
                fmt::format("must lie in the configuration space 0x{:X}-0x{:X}", sim::map::kMmconfigBase,
                            sim::map::kMmconfigBase + sim::map::kMmconfigSize - 1));
    });
  });
  root.object("memory", [&](V& f) { f.number("fill", board.memory.fill); });
  root.object("platform", [&](V& f) {
    f.flag("pcd", plan.pcdInstalled);
    f.flag("smmBase2", plan.smmBase2Installed);
    f.flag("smmCommunication", plan.smmCommunicationInstalled);
    f.flag("smmAccess2", plan.smmAccess2Installed);
    f.flag("lockBoxOpenAfterLock", plan.lockBoxOpenAfterLock);
    f.flag("smramInstance", plan.smramInstance);
    f.flag("dxeSmmReadyToLockBeforeStart", plan.dxeSmmReadyToLockBeforeStart);
    f.flag("smmReadyToLockFirst", plan.smmReadyToLockFirst);
    f.flag("strictSmm", plan.strictSmm);
    f.count("slot9Calls", plan.slot9Calls);
    f.require(plan.slot9Calls <= 10'000, "slot9Calls", "is out of range (at most 10000)");
  });
  root.list("faults", 64, plan.faults, [&](V& f, sim::Fault& fault) {
    f.service("service", fault.service);
    f.status("status", fault.status, fault.service);
    f.count("call", fault.onCall);
  });
  root.template attackList<void>("attacks", plan.attacks);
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
  // What the attack library expects of a board file: read by its test, checked here for shape.
  root.object("expect", [](Fields& f) {
    std::string verdict;
    f.text("verdict", verdict, true);
    f.require(verdict == "holds" || verdict == "fails", "verdict", "must be \"holds\" or \"fails\"");
    bool knownFault = false;
    f.flag("knownFault", knownFault);
    std::string why;
    f.text("why", why);
    // An attack that takes over the driver's own data leaves the host runner, which sees it
    // only afterwards, inside a corrupted module: only the emulator stops it as it happens.
    bool emulatorOnly = false;
    f.flag("emulatorOnly", emulatorOnly);
  });
  describe(root, plan);
  // The topology as a whole: two devices at one place, a BAR over memory or another window.
  try {
    sim::Bus check(plan.board, [](std::string) {});
  } catch (const std::invalid_argument& error) {
    throw InputError(fmt::format("{}: {}", origin, error.what()));
  }
}

nlohmann::ordered_json boardDescription(const sim::BootPlan& plan) {
  // describe needs a plan it could modify, so it is given a copy and the caller's plan stays
  // const.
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
  // Reading starts from a default plan, so a file needs to state only what differs from it. The
  // path is passed on as the origin and heads each refusal.
  sim::BootPlan plan;
  applyBoardDescription(text.str(), path.string(), plan);
  return plan;
}

} // namespace boardsim
