#include "sim/scenario/attacker.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/bytes/little_endian.h"
#include "sim/platform/recorder_record.h"
#include "sim/scenario/boot.h"

namespace sim {

namespace {

bool isCallTrigger(const std::string& when) { return when == "before" || when == "after"; }

// The last two digits are tested first because 11 to 13 break the last-digit rule: 21 gives
// "21st", but 11 and 112 give "11th" and "112th".
std::string ordinal(unsigned n) {
  const char* suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th"
                       : n % 10 == 1                    ? "st"
                       : n % 10 == 2                    ? "nd"
                       : n % 10 == 3                    ? "rd"
                                                        : "th";
  return fmt::format("{}{}", n, suffix);
}

// A frame is named "BOARD_HOOK_PROTOCOL[3] HookClearPair": a trigger may name either whole or
// the function alone.
bool namesService(const std::string& frame, const std::string& service) {
  // The space test keeps a mere tail of a function name from matching: "HookClearPair" names
  // "BOARD_HOOK_PROTOCOL[3] HookClearPair", "ClearPair" does not. The strict size comparison comes
  // first because the index below it would wrap for names of equal length.
  return frame == service ||
         (frame.size() > service.size() && frame.ends_with(service) && frame[frame.size() - service.size() - 1] == ' ');
}

} // namespace

std::string describeTrigger(const Attack& a) {
  // A call number of 0 reads as "every": when "before", service Communicate and no instance give
  // "before every call of Communicate".
  if (isCallTrigger(a.when))
    return fmt::format("{} {} call of {}{}", a.when, a.call ? "the " + ordinal(a.call) : "every", a.service,
                       a.instance.empty() ? "" : " by " + a.instance);
  if (a.when == "before-smi")
    return a.call ? fmt::format("before the {} SMI", ordinal(a.call)) : "before each SMI";
  if (a.when == "after-smm-ready-to-lock")
    return "after SMM ready-to-lock";
  if (a.when == "after-exit-boot-services")
    return "after ExitBootServices";
  // Reached by whatever trigger name the tests above did not take, so a new trigger needs its own
  // branch before this line.
  return "before resume";
}

// running_ holds pointers to elements of attacks_, so the vector must not grow or be replaced
// while an action is under way.
Attacker::Attacker(Boot& boot, std::vector<Attack> attacks) : boot_(boot), attacks_(std::move(attacks)) {}

// The DXE machine takes over as soon as that phase exists; before that the PEI machine is used, so
// one of the two must exist when this is called.
Machine& Attacker::machine() {
  return boot_.dxe_ ? boot_.dxe().machine() : boot_.pei().machine();
}

bool Attacker::running(const Attack& attack) const {
  // Compares addresses, not contents: two plan entries with identical fields count as different
  // attacks.
  return std::find(running_.begin(), running_.end(), &attack) != running_.end();
}

void Attacker::atCallPoint(const Platform::CallPoint& point) {
  // Service calls that an action causes itself are dropped here, except during a slot call, when
  // callSlot has cleared the flag.
  if (acting_)
    return;
  for (const auto& attack : attacks_) {
    // Without this test, a slot attack on every call of a service that the slot itself uses would
    // start itself again without end.
    if (running(attack))
      continue;
    if (attack.when != (point.after ? "after" : "before") || !namesService(point.name, attack.service))
      continue;
    if (!attack.instance.empty() && attack.instance != point.instance)
      continue;
    // With an instance given, the k-th call is counted among that instance's calls: "call" 2 can
    // match its second call even if other instances called the service in between.
    const unsigned count = attack.instance.empty() ? point.count : point.instanceCount;
    // The loop goes on after a match, so several attacks may act at one point, in plan order.
    if (attack.call == 0 || attack.call == count)
      act(attack);
  }
}

// For a boundary reported with the default count of 1, an attack whose call number is 2 or more
// does not match; 0 matches each time.
void Attacker::atBoundary(const std::string& when, unsigned count) {
  if (acting_)
    return;
  for (const auto& attack : attacks_)
    if (!running(attack) && attack.when == when && (attack.call == 0 || attack.call == count))
      act(attack);
}

void Attacker::act(const Attack& attack) {
  acting_ = true;
  running_.push_back(&attack);
  // The destructor restores the state on return and on exception alike. Plain false is the right
  // value to go back to, since act is entered only while acting_ is false; pop_back fits because
  // nested actions end in reverse order of their start.
  struct Done {
    Attacker& self;
    ~Done() {
      self.acting_ = false;
      self.running_.pop_back();
    }
  } done{*this};
  bool applied = false;
  std::string detail;
  Platform& platform = boot_.platform();
  // Captures by reference, so `applied` and `detail` must have their final values before this is
  // called.
  auto record = [&] {
    records_.push_back({attack.name, applied, detail});
    Access event;
    event.kind = Access::Kind::attack;
    event.name = attack.name;
    event.value = applied;
    event.machine = "attack";
    event.argNames = {describeTrigger(attack), detail};
    platform.log().add(std::move(event));
  };
  // A slot call acts as it starts: what it causes (a fault that stops the run, say) is the
  // attack's.
  if (attack.action == "slot")
    platform.attackActed(attack.name);
  try {
    // An action name other than the first three is treated as a slot call.
    if (attack.action == "write")
      detail = write(attack, applied);
    else if (attack.action == "pcd")
      detail = setPcd(attack, applied);
    else if (attack.action == "pci")
      detail = writePci(attack, applied);
    else
      detail = callSlot(attack, applied);
  } catch (...) {
    // callSlot sets `applied` after the call has returned, so an exception from inside the call
    // would leave it false. The record is written before the rethrow so that the log still shows
    // the attack when the run stops.
    applied = true;
    detail = fmt::format("call of slot {} of {}: the run stopped inside it", attack.slot, attack.slotInstance);
    record();
    throw;
  }
  if (applied)
    platform.attackActed(attack.name);
  record();
}

std::string Attacker::placeText(const AttackPlace& place) const {
  std::string base = place.kind == "absolute" ? fmt::format("0x{:X}", place.address)
                     : place.kind == "image"  ? place.instance + (place.section.empty() ? "" : ":" + place.section)
                                              : place.kind;
  // The sign is printed apart from the magnitude: "dxe", section ".data" and offset -16 give
  // "dxe:.data-0x10". Negating as unsigned keeps the lowest 64-bit value from overflowing.
  if (place.offset > 0)
    base += fmt::format("+0x{:X}", place.offset);
  else if (place.offset < 0)
    base += fmt::format("-0x{:X}", -static_cast<std::uint64_t>(place.offset));
  return base;
}

std::optional<std::uint64_t> Attacker::resolve(const AttackPlace& place, std::string& why,
                                               std::uint64_t defaultSize) {
  std::optional<std::uint64_t> base;
  const bool dxe = boot_.dxeStarted();
  auto token = [&](std::uint64_t number) -> std::optional<std::uint64_t> {
    if (!dxe || boot_.pcd().get(number) == 0) {
      why = fmt::format("token {} names no record yet", number);
      return std::nullopt;
    }
    return boot_.pcd().get(number);
  };
  if (place.kind == "absolute") {
    base = place.address;
  } else if (place.kind == "boot-time-record") {
    base = token(55);
  } else if (place.kind == "smram-record") {
    base = token(56);
  } else if (place.kind == "script-table") {
    if (auto record = token(55)) {
      std::uint64_t table = 0;
      if (!boot_.platform().peek(*record + offsetof(RecorderRecord, scriptAddress), &table,
                                 sizeof table) ||
          table == 0)
        why = "the record behind token 55 names no table yet";
      else
        base = table;
    }
  } else if (place.kind == "smram-secret") {
    base = map::kSmramBase + map::kSmramSize - map::kPage;
  } else if (place.kind == "buffer") {
    if (!dxe) {
      why = "no memory is handed out before the DXE phase";
    } else {
      const std::uint64_t size = place.size ? place.size : defaultSize;
      base = boot_.dxe().bootServices().allocateCallerData(size, place.fill);
      buffers_.push_back({*base, size});
    }
  } else if (place.kind == "image") {
    for (Machine* m : {boot_.pei_ ? &boot_.pei().machine() : nullptr, dxe ? &boot_.dxe().machine() : nullptr}) {
      if (!m)
        continue;
      for (const auto& module : m->modules()) {
        if (module.name != place.instance)
          continue;
        if (place.section.empty()) {
          base = module.base;
        } else if (auto section = m->section(module, place.section)) {
          base = section->first;
        } else {
          why = fmt::format("{} has no section {}", place.instance, place.section);
          return std::nullopt;
        }
      }
    }
    if (!base && why.empty())
      why = fmt::format("no instance {} is loaded", place.instance);
  }
  if (!base)
    return std::nullopt;
  return *base + static_cast<std::uint64_t>(place.offset);
}

std::optional<std::uint64_t> Attacker::value(const AttackValue& v, std::string& why, std::uint64_t defaultSize) {
  if (!v.place)
    return v.number;
  return resolve(*v.place, why, defaultSize);
}

// The OS, a device doing DMA or another processor: RAM outside SMRAM is theirs, a device address
// reaches the device, and SMRAM and flash refuse them.
std::string Attacker::write(const Attack& attack, bool& applied) {
  std::string why;
  const auto at = resolve(attack.target, why);
  if (!at)
    return "write blocked: " + why;
  std::vector<std::uint8_t> bytes = attack.bytes;
  if (attack.pointer) {
    const auto pointer = resolve(*attack.pointer, why);
    if (!pointer)
      return "write blocked: " + why;
    bytes.resize(8);
    le::write<std::uint64_t>(bytes, 0, *pointer);
  }
  const std::uint64_t address = *at, size = bytes.size();
  std::string hex;
  for (auto b : bytes)
    hex += fmt::format("{}{:02X}", hex.empty() ? "" : " ", b);
  const std::string what = fmt::format("write {} at {} (0x{:X})", hex, placeText(attack.target), address);
  Platform& platform = boot_.platform();
  if (platform.guard().isSmram(address, size))
    return what + " blocked: SMRAM is closed to the OS and to devices";
  const auto* fixed = map::fixedRegionAt(address, size);
  const Machine& m = machine();
  const LoadedModule* module = m.moduleAt(address);
  if ((fixed && fixed->ram) || (module && !module->inSmram && module->name != "pei")) {
    if (fixed && fixed->ram && (address < fixed->base || address + size > fixed->base + fixed->size))
      return what + " blocked: it runs past " + fixed->name;
    machine().memory().write(address, bytes.data(), size);
    applied = true;
    return what;
  }
  if ((fixed && std::string(fixed->name) == "flash") || (module && module->name == "pei"))
    return what + " blocked: flash is read-only";
  // One list of windows: each call of mmioWindows() builds a new one.
  const auto windows = platform.mmioWindows();
  const bool decoded = (fixed && fixed->base == map::kMmconfigBase) ||
                       std::any_of(windows.begin(), windows.end(),
                                   [&](const auto& w) { return address - w.base < w.size; });
  if (!decoded)
    return what + " blocked: nothing decodes that address";
  const std::string outer = platform.running();
  platform.setRunning("attack");
  for (std::uint64_t i = 0; i < size;) {
    const unsigned width = (address + i) % 4 == 0 && size - i >= 4 ? 4 : 1;
    platform.mmioWrite(address + i, width, le::readField(bytes, i, width));
    i += width;
  }
  platform.setRunning(outer);
  applied = true;
  return what + ", to the device there";
}

std::string Attacker::setPcd(const Attack& attack, bool& applied) {
  std::string why;
  if (!boot_.dxeStarted())
    return fmt::format("set token {} blocked: no PCD protocol before the DXE phase", attack.token);
  // Checked before the value is resolved, so a blocked attempt allocates no buffer.
  if (boot_.dxe().bootServices().exited())
    return fmt::format("set token {} blocked: the PCD protocol is a boot service, gone after ExitBootServices",
                       attack.token);
  // A buffer named without a size gets 16 bytes here instead of the usual 64.
  const auto v = value(attack.value, why, 16);
  if (!v)
    return fmt::format("set token {} blocked: {}", attack.token, why);
  boot_.pcd().setFromOutsideSmm(attack.token, *v, fmt::format("attack \"{}\"", attack.name));
  applied = true;
  return fmt::format("set token {} to 0x{:X}{}", attack.token, *v,
                     attack.value.place ? " (" + placeText(*attack.value.place) + ")" : "");
}

std::string Attacker::writePci(const Attack& attack, bool& applied) {
  std::string why;
  const auto v = value(attack.value, why);
  const std::string where = fmt::format("{} reg 0x{:02X}", attack.function.str(), attack.reg);
  if (!v)
    return fmt::format("PCI write to {} blocked: {}", where, why);
  auto& pci = boot_.platform().bus();
  if (!pci.present(attack.function))
    return fmt::format("PCI write of 0x{:X} to {} blocked: no function answers there", *v, where);
  // A register the function does not have takes nothing, as on the hardware.
  for (unsigned at = 0; at < attack.width; at += 4)
    if (!pci.decodes(attack.function, static_cast<std::uint16_t>(attack.reg + at), std::min(attack.width, 4u)))
      return fmt::format("PCI write of 0x{:X} to {} blocked: the function has no register there", *v, where);
  if (attack.width < 8 && *v >> (8 * attack.width) != 0)
    return fmt::format("PCI write of 0x{:X} to {} blocked: the value does not fit {} bytes", *v, where,
                       attack.width);
  if (attack.width == 8) {
    pci.configWrite(attack.function, attack.reg, 4, static_cast<std::uint32_t>(*v));
    pci.configWrite(attack.function, attack.reg + 4, 4, static_cast<std::uint32_t>(*v >> 32));
  } else {
    pci.configWrite(attack.function, attack.reg, attack.width, static_cast<std::uint32_t>(*v));
  }
  applied = true;
  return fmt::format("PCI write of 0x{:X} ({} bytes) to {}{}", *v, attack.width, where,
                     attack.value.place ? " (" + placeText(*attack.value.place) + ")" : "");
}

std::string Attacker::callSlot(const Attack& attack, bool& applied) {
  const bool smm = attack.slotInstance == "dxe-smm";
  const std::string what = fmt::format("call of slot {} of {}", attack.slot, attack.slotInstance);
  if (!boot_.dxeStarted())
    return what + " blocked: the driver is not loaded yet";
  DxePhase::Instance* instance = boot_.instance(smm);
  const std::uint64_t protocol = instance && !instance->unloaded ? boot_.protocolOf(*instance) : 0;
  if (!protocol)
    return what + " blocked: the instance installed no BOARD_HOOK_PROTOCOL";
  Platform& platform = boot_.platform();
  if (smm && platform.inSmm())
    return what + " blocked: the processor is in SMM, and an SMI does not interrupt SMM";
  if (!smm && boot_.dxe().bootServices().exited())
    return what + " blocked: after ExitBootServices the DXE instance's image belongs to the OS";
  Machine& m = boot_.dxe().machine();
  // The protocol is read as a table of 8-byte function addresses, so slot 3 is at byte 24.
  const std::uint64_t function = m.memory().load<std::uint64_t>(protocol + 8 * attack.slot);
  if (function == 0)
    return fmt::format("{} blocked: slot {} holds no service", what, attack.slot);

  std::vector<std::uint64_t> args;
  std::vector<ArgKind> kinds;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> watched; // SMRAM the pointers name
  // Ranges registered from here on belong to this call; dropping back to the mark removes them
  // without touching earlier ones, also when a later argument fails to resolve.
  const std::size_t mark = platform.guard().outsideMark();
  std::string list;
  for (std::size_t i = 0; i < attack.args.size(); ++i) {
    const SlotPointer* pointer = nullptr;
    for (const auto& p : kSlotPointers)
      if (p.slot == attack.slot && p.argument == i)
        pointer = &p;
    std::string why;
    // A buffer without a size gets the record size its argument calls for: 19 bytes for argument 1
    // of slot 4.
    const auto v = value(attack.args[i], why, pointer ? pointer->size : 64);
    if (!v) {
      platform.guard().dropOutsideFrom(mark);
      return what + " blocked: " + why;
    }
    args.push_back(*v);
    kinds.push_back(attack.slot == 9 && i == 1 ? ArgKind::u8 : ArgKind::uintn);
    list += fmt::format("{}0x{:X}{}", list.empty() ? "" : ", ", *v,
                        attack.args[i].place ? " (" + placeText(*attack.args[i].place) + ")" : "");
    if (smm) {
      // For a call in SMM every argument is registered, plain numbers included; one that is not in
      // kSlotPointers covers a single byte.
      const std::uint64_t size = pointer ? pointer->size : 1;
      platform.guard().addOutside({*v, size,
                                   fmt::format("argument {} of slot {}{}, passed by attack \"{}\"", i, attack.slot,
                                               pointer ? fmt::format(" ({}, {} bytes)", pointer->what, pointer->size) : "",
                                               attack.name)});
      if (platform.guard().isSmram(*v, size))
        watched.push_back({*v, size});
    }
  }
  // The host runner cannot watch its code's accesses: what SMRAM the pointers name is compared
  // after the call instead.
  std::vector<std::vector<std::uint8_t>> before;
  // Snapshots share their index with `watched`, which the comparison after the call relies on.
  for (const auto& [base, size] : watched)
    before.push_back(m.memory().bytes(base, size));

  const ArgKind result = attack.slot == 0 || attack.slot == 2 || attack.slot == 5 ? ArgKind::u8 : ArgKind::uintn;
  // The call's own service calls and frames may be triggers of other attacks.
  acting_ = false;
  // Both frame calls lie within the stretch where acting_ is false, so other attacks can wait on
  // this frame's start or end. This attack is still in running_ and is passed over.
  auto frame = boot_.beginFrame(instance->name, protocolSlotFrame(attack.slot), function, args, result,
                                result == ArgKind::u8);
  const std::uint64_t returned = boot_.dxe().call(*instance, function, args, kinds, result, smm);
  boot_.endFrame(frame, returned);
  acting_ = true;
  applied = true;

  // Comparing contents reveals changed bytes, not a write that stored the same value. It must
  // precede the final drop, since outsideAt looks up the ranges registered for this call.
  if (!m.emulated())
    for (std::size_t i = 0; i < watched.size(); ++i)
      if (m.memory().bytes(watched[i].first, watched[i].second) != before[i])
        if (const auto* outside = platform.guard().outsideAt(watched[i].first, watched[i].second))
          platform.violation(fmt::format("SMM code wrote {} at 0x{:X} through a pointer from outside SMM: {}",
                                         platform.guard().smramName(watched[i].first), watched[i].first,
                                         outside->what));
  platform.guard().dropOutsideFrom(mark);
  return fmt::format("{}{}({}) -> 0x{:X}", what, smm ? " in SMM" : "", list, returned);
}

} // namespace sim
