#include "sim/platform/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sim/board/memory_map.h"
#include "sim/platform/recorder_record.h"
#include "sim/platform/status.h"

namespace sim {

Platform::Platform(Board board) : board_(std::move(board)) {
  bus_ = std::make_unique<Bus>(board_, [this](std::string m) { violation(std::move(m)); });
  bus_->setWindowsMoved([this] {
    windowInSmram_ = false;
    for (const auto& w : bus_->windows())
      windowInSmram_ = windowInSmram_ || (w.base != map::kMmconfigBase && guard_.isSmram(w.base, w.size));
    std::erase_if(windowListeners_, [](const auto& listener) { return !listener(); });
  });
}


// Two counts are kept for a frame: one for its name in all instances, under an empty instance, and
// one for the instance alone. The token carries what leaveModule needs to close the same frame.
Platform::FrameToken Platform::enterModule(ModuleFrame frame) {
  FrameToken token{std::nullopt, frame.name, frame.instance, 0};
  token.count = ++frames_[{frame.name, ""}];
  const unsigned mine = ++frames_[{frame.name, frame.instance}];
  // The last two flags tell the hook whether the frame is being left and whether it is a module
  // frame rather than a service call. This has to come before the name is moved into the log
  // entry.
  if (callPointHook_)
    callPointHook_({frame.name, frame.instance, token.count, mine, false, true});
  if (detailedLog_) {
    Access access;
    access.kind = Access::Kind::frame;
    access.name = std::move(frame.name);
    access.address = frame.function;
    // The kinds are sized from the arguments before those are moved away.
    access.argKinds.assign(frame.args.size(), ArgKind::uintn);
    access.args = std::move(frame.args);
    access.machine = frame.instance;
    access.resultKind = frame.result;
    access.returnsBoolean = frame.boolean;
    // A pointer-sized result that is not a BOOLEAN is taken to be an EFI_STATUS.
    access.returnsStatus = !frame.boolean && frame.result == ArgKind::uintn;
    token.logged = log_.beginCall(std::move(access));
  }
  return token;
}

void Platform::leaveModule(const FrameToken& token, std::uint64_t result) {
  if (frameObserver_)
    frameObserver_(token.instance);
  // The token has an index only if detailed logging was on at entry, so switching it in between
  // cannot unbalance the log.
  if (token.logged)
    log_.finishCall(*token.logged, result);
  if (callPointHook_)
    callPointHook_({token.name, token.instance, token.count, frames_[{token.name, token.instance}], true, true});
}

unsigned Platform::frameCount(const std::string& name, const std::string& instance) const {
  // An empty instance reads the total over all instances that enterModule keeps.
  auto it = frames_.find({name, instance});
  return it == frames_.end() ? 0 : it->second;
}

void Platform::attackActed(const std::string& name) {
  // Each attack is named once, in the order of its first action.
  if (std::find(attacksActed_.begin(), attacksActed_.end(), name) == attacksActed_.end())
    attacksActed_.push_back(name);
}

std::string Platform::blame() const {
  if (attacksActed_.empty())
    return {};
  std::string names;
  for (const auto& name : attacksActed_)
    names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name);
  // The leading space lets callers append this directly to a message. Two attacks a and b give
  // (attacks "a", "b"); none gives an empty string.
  return fmt::format(" (attack{} {})", attacksActed_.size() > 1 ? "s" : "", names);
}

// The table address of a recorder record that lies outside SMRAM, which SMM code found behind a
// PCD token that code outside SMM set: whoever owns the OS writes it at will.
std::optional<std::string> Platform::outsideRecordPointer(std::uint64_t address, std::uint64_t size) const {
  if (!tableExtent_)
    return std::nullopt;
  for (const auto& record : outsideRecords_) {
    // The table's address and its used length, side by side at the record's start: one read
    // of both fails exactly where a read of either would.
    static_assert(offsetof(RecorderRecord, scriptAddress) == 0 &&
                  offsetof(RecorderRecord, usedLength) == sizeof(std::uint64_t));
    std::uint8_t fields[sizeof(std::uint64_t) + sizeof(std::uint32_t)];
    if (guard_.isSmram(record.address, sizeof(RecorderRecord)) ||
        !peek(record.address, fields, sizeof fields))
      continue;
    std::uint64_t table = 0;
    std::uint32_t used = 0;
    std::memcpy(&table, fields, sizeof table);
    std::memcpy(&used, fields + sizeof table, sizeof used);
    // The table as far as the record says it is in use, bounded: a record from outside SMM may
    // claim any length.
    const std::uint64_t extent = std::min<std::uint64_t>(tableExtent_(used), 0x1'0000);
    if (table != 0 && address < table + extent && table < address + size && guard_.isSmram(table, extent))
      return fmt::format("the table address 0x{:X} in the record at 0x{:X}, which lies outside SMRAM "
                         "behind token {} ({})",
                         table, record.address, record.token, record.setBy);
  }
  return std::nullopt;
}

// Returns true when there is nothing to object to and false once a violation has been reported.
// Only SMM code touching SMRAM is judged; the address is then traced either to a range the guard
// knows as given from outside or to a table named by an outside record.
bool Platform::checkSmmUse(std::uint64_t address, std::uint64_t size, bool write, const std::string& what) {
  if (!inSmm_ || size == 0 || !guard_.isSmram(address, size))
    return true;
  std::string through;
  if (const auto* outside = guard_.outsideAt(address, size))
    through = outside->what;
  else if (auto record = outsideRecordPointer(address, size))
    through = *record;
  else
    return true;
  violation(fmt::format("SMM code {} {} at 0x{:X} ({} bytes) through a pointer from outside SMM: "
                        "{}{}",
                        write ? "wrote" : "read", guard_.smramName(address), address, size,
                        what.empty() ? through : what + ", " + through, blame()));
  return false;
}

// Makes the same lookups as checkSmmUse and checkSmmWindowUse without reporting anything. It tests
// neither inSmm_ nor whether the address is SMRAM, so the answer only has meaning for SMM code
// using SMRAM.
bool Platform::smmUseWouldFire(std::uint64_t address, std::uint64_t size) const {
  if (guard_.outsideAt(address, size) || outsideRecordPointer(address, size))
    return true;
  if (!windowInSmram_)
    return false;
  for (const auto& w : mmioWindows())
    if (w.base != map::kMmconfigBase && w.decoding && address < w.base + w.size && w.base < address + size)
      return true;
  return false;
}

bool Platform::checkSmmWindowUse(std::uint64_t address, std::uint64_t size, bool write) {
  // The flag spares the list of windows from being built on each access while no window lies over
  // SMRAM.
  if (!windowInSmram_)
    return true;
  for (const auto& w : mmioWindows()) {
    // A window whose device does not decode now is no window: the code cannot be using it.
    if (w.base == map::kMmconfigBase || !w.decoding || !(address < w.base + w.size && w.base < address + size))
      continue;
    violation(fmt::format("SMM code {} {} at 0x{:X} ({} bytes) through the {} window at 0x{:X}, "
                          "whose BAR code outside SMM programs{}",
                          write ? "wrote" : "read", guard_.smramName(address), address, size, w.name,
                          w.base, blame()));
    // One report is enough for an access, even if more windows overlap it; false tells the caller
    // that it has been made.
    return false;
  }
  return true;
}

void Platform::outsideTokenRead(std::uint64_t token, std::uint64_t value, const std::string& setBy) {
  if (value == 0)
    return;
  // The token names a recorder's state record.
  guard_.addOutside(
      {value, sizeof(RecorderRecord), fmt::format("token {}, set by {}", token, setBy)});
  if (!guard_.isSmram(value, sizeof(RecorderRecord)) &&
      std::none_of(outsideRecords_.begin(), outsideRecords_.end(),
                   [&](const auto& r) { return r.address == value && r.token == token; }))
    outsideRecords_.push_back({token, value, setBy});
}

void Platform::smmEntering() {
  // Entries nest, and the observer hears only of the outermost one.
  if (smmDepth_++ == 0 && smmObserver_.entering)
    smmObserver_.entering();
}

void Platform::smmLeft(bool notify) {
  // Each call must pair with an earlier smmEntering. With notify false the depth still falls, but
  // the observer is not told.
  if (--smmDepth_ == 0 && notify && smmObserver_.left)
    smmObserver_.left();
}

Platform::~Platform() = default;

void Platform::smmCallOut(std::uint64_t target, std::string reached, std::uint64_t caller) {
  if (!smmLocked())
    return; // before the lock the SMM drivers may still use what lies outside
  Access access;
  access.kind = Access::Kind::smmCallOut;
  access.address = target;
  access.name = reached;
  access.machine = running_;
  access.returnAddress = caller;
  log_.add(access);
  smmCallOuts_.push_back({target, reached, caller, running_});
  if (strictSmm_)
    violation(fmt::format("SMM call-out after SMM ready-to-lock: {} reached {} at 0x{:X} from 0x{:X}",
                          running_, reached, target, caller));
}

std::size_t Platform::imageLoaded(std::string name, std::string file, std::uint64_t base,
                                  std::uint64_t size) {
  // The id is the image's index in images_, which is what lets the other methods look it up with
  // at(). Unloading only marks the entry, so ids stay valid.
  images_.push_back({images_.size(), std::move(name), std::move(file), base, size, std::nullopt});
  return images_.back().id;
}

void Platform::imageUnloaded(std::size_t id, std::string why) { images_.at(id).unloaded = std::move(why); }

const Platform::Image* Platform::imageAt(std::uint64_t address) const {
  // Newest first, because a range can be used again after an unload: the image loaded last hides
  // older ones at the same address.
  for (auto it = images_.rbegin(); it != images_.rend(); ++it)
    if (it->contains(address))
      return &*it;
  return nullptr;
}

const Platform::Image* Platform::unloadedAt(std::uint64_t address) const {
  // An unloaded image whose range has since been taken by a loaded one is not found here, as
  // imageAt returns the newer image.
  const Image* image = imageAt(address);
  return image && image->unloaded ? image : nullptr;
}

std::optional<std::size_t> Platform::ownerOf(std::uint64_t address) const {
  // The id stays tied to this image even when its range is used again, which is why unloadedOwner
  // goes by id and not by address.
  if (const Image* image = imageAt(address))
    return image->id;
  return std::nullopt;
}

const Platform::Image* Platform::unloadedOwner(std::optional<std::size_t> owner) const {
  if (!owner)
    return nullptr;
  const Image& image = images_.at(*owner);
  return image.unloaded ? &image : nullptr;
}

// Later images are listed when their range overlaps this one. For [0x1000, 0x3000), an image at
// [0x2000, 0x5000) counts and one starting at 0x3000 does not.
std::string Platform::describeUnloaded(const Image& image) const {
  std::string text = fmt::format("{} ({}) at [0x{:X}, 0x{:X}), unloaded {}", image.file, image.name,
                                 image.base, image.base + image.size, image.unloaded.value_or("(not)"));
  // The range may hold another image by now: the code found there is not the one registered.
  for (const Image& later : images_)
    if (later.id > image.id && later.base < image.base + image.size && image.base < later.base + later.size)
      text += fmt::format("; its range now holds {} ({})", later.file, later.name);
  return text;
}

unsigned Platform::callCount(const std::string& service) const {
  auto it = calls_.find(service);
  return it == calls_.end() ? 0 : it->second.total;
}

Platform::CallCounts& Platform::countsOf(const Service& service) {
  auto [cached, first] = callsOf_.try_emplace(&service);
  if (first || cached->second->first != service.name)
    cached->second = calls_.try_emplace(service.name).first;
  CallCounts& counts = cached->second->second;
  for (; counts.faultsSeen < faults_.size(); ++counts.faultsSeen)
    if (faults_[counts.faultsSeen].service == service.name)
      counts.faults.push_back(counts.faultsSeen);
  return counts;
}

namespace {
Platform::ViolationHook& violationObserver() {
  // One observer serves all platforms in the process, and it can be set before any of them exists.
  static Platform::ViolationHook observer;
  return observer;
}
} // namespace

void Platform::observeViolations(ViolationHook observer) { violationObserver() = std::move(observer); }

void Platform::violation(std::string message) {
  if (codeSite_ && message.find("by the code at ") == std::string::npos)
    if (std::string site = codeSite_(); !site.empty())
      message += " (by the code at " + site + ")";
  if (violationObserver())
    violationObserver()(message);
  violations_.push_back(message);
  if (violationHook_)
    violationHook_(message);
}

const char* milestoneName(Milestone milestone) {
  switch (milestone) {
  case Milestone::exitBootServices:
    return "ExitBootServices";
  case Milestone::smmReadyToLock:
    return "SMM ready-to-lock";
  }
  return "?";
}

bool Platform::admits(const Service& service) {
  if (!service.handler) {
    violation(fmt::format("unexpected call of {} by {}", service.name, running_));
    return false;
  }
  for (const PhaseRule& rule : service.rules) {
    switch (rule.kind) {
    case PhaseRule::Kind::onlyInSmm:
      if (!inSmm_) {
        violation(
            fmt::format("{} called by '{}', which does not run in SMM", service.name, running_));
        return false;
      }
      break;
    case PhaseRule::Kind::notAfter:
      if (reached(rule.milestone)) {
        violation(fmt::format("{} called by {} after {}", service.name, running_,
                              milestoneName(rule.milestone)));
        return false;
      }
      break;
    }
  }
  return true;
}

std::uint64_t Platform::invoke(const void* stub, std::span<const std::uint64_t> args,
                               std::uint64_t returnAddress) {
  const ServiceStub& called = *static_cast<const ServiceStub*>(stub);
  Platform& platform = *called.platform;
  const Service& service = *called.service;
  Machine& machine = *called.machine;
  OpenCall call = platform.beginCall(machine, service, args, returnAddress);
  // A call the member's rules refuse is the module's fault whatever the platform was told to
  // answer: an injected failure does not hide it. Otherwise the fault answers in place of the
  // service, or the handler runs.
  const bool admitted = platform.admits(service);
  if (!call.faulted)
    call.result = admitted ? service.handler(service.owner, machine, args) : status::unsupported;
  platform.finishCall(service, call);
  return service.returnsStatus ? status::toMachine(call.result, called.pointerSize) : call.result;
}

Platform::OpenCall Platform::beginCall(Machine& machine, const Service& service,
                                       std::span<const std::uint64_t> args,
                                       std::uint64_t returnAddress) {
  OpenCall open;
  CallCounts& counts = countsOf(service);
  open.count = ++counts.total;
  open.caller = running_;
  auto mine = std::find_if(counts.byCaller.begin(), counts.byCaller.end(),
                           [&](const auto& caller) { return caller.first == running_; });
  if (mine == counts.byCaller.end())
    mine = counts.byCaller.insert(mine, {running_, 0});
  open.mine = ++mine->second;
  if (callPointHook_)
    callPointHook_({service.name, open.caller, open.count, open.mine, false, false});
  Access call;
  call.kind = Access::Kind::call;
  call.name = service.name;
  call.args.assign(args.begin(), args.end());
  call.machine = running_;
  call.returnsStatus = service.returnsStatus;
  call.returnAddress = returnAddress;
  if (detailedLog_) {
    call.argKinds = service.args;
    call.roles = service.roles;
    call.resultKind = service.result;
    if (argumentNamer_)
      call.argNames = argumentNamer_(machine, service, args);
  }
  if (callObserver_)
    callObserver_();
  open.entry = log_.beginCall(std::move(call));
  for (std::size_t i : counts.faults) { // the faults that name the service, in order
    const Fault& fault = faults_[i];
    if (fault.onCall == 0 || fault.onCall == open.count) {
      open.result = fault.status;
      open.faulted = true;
      ++faultsFired_[i];
      firedFaults_.push_back({i, open.entry, open.count});
      break;
    }
  }
  // A call from SMM into a service whose code lies outside SMRAM leaves SMRAM: reported before
  // the service runs, so that the trace shows it where it happened.
  if (inSmm_ && !service.inSmram)
    smmCallOut(0, service.name, returnAddress);
  return open;
}

void Platform::finishCall(const Service& service, const OpenCall& call) {
  log_.finishCall(call.entry, call.result);
  if (callPointHook_)
    callPointHook_({service.name, call.caller, call.count, call.mine, true, false});
}

namespace {
// What a read of `width` bytes returns where no device answers: all ones.
std::uint64_t floating(unsigned width) { return width == 8 ? ~0ull : (1ull << (width * 8)) - 1; }
} // namespace

// One device access: the bus names it and carries it out, and the log records it as the running
// code's (a write before it takes effect, a read with what it returned). The bus reports what the
// hardware cannot take.
std::uint64_t Platform::deviceAccess(Access access) {
  using Kind = Access::Kind;
  const bool read = access.kind == Kind::portRead || access.kind == Kind::mmioRead;
  const auto space = access.kind == Kind::portRead || access.kind == Kind::portWrite ? Bus::Space::io
                                                                                       : Bus::Space::memory;
  // Named and carried out along one route: the access changes nothing before it is carried out
  // (a write is logged first, and the log's listener only shows it).
  Route route = bus_->route(space, access.address, access.width, !read, access.value);
  access.target = std::move(route.text);
  access.registers = std::move(route.registers);
  if (read)
    access.value = bus_->read(route, space, access.address, access.width);
  access.machine = running_;
  const std::uint64_t address = access.address, value = access.value;
  const unsigned width = access.width;
  log_.add(std::move(access));
  if (!read)
    bus_->write(route, space, address, width, value);
  return value;
}

std::uint32_t Platform::portRead(std::uint16_t port, unsigned width) {
  return static_cast<std::uint32_t>(deviceAccess(Access::portRead(port, width, 0)));
}
void Platform::portWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
  deviceAccess(Access::portWrite(port, width, value));
}
std::uint64_t Platform::mmioRead(std::uint64_t address, unsigned width) {
  std::uint64_t value = 0;
  if (smramDecode(address, width, false, value))
    return value;
  return deviceAccess(Access::mmioRead(address, width, 0));
}
void Platform::mmioWrite(std::uint64_t address, unsigned width, std::uint64_t value) {
  if (smramDecode(address, width, true, value))
    return;
  deviceAccess(Access::mmioWrite(address, width, value));
}

// Returns false, with the value untouched, when the address is not SMRAM and the devices should
// answer. True means the access has been dealt with here, and for a read the value holds the
// result.
bool Platform::smramDecode(std::uint64_t address, unsigned width, bool write, std::uint64_t& value) {
  if (!guard_.isSmram(address, width))
    return false;
  if (!inSmm_) {
    violation(fmt::format("{}-bit {} at 0x{:X} by code that does not run in SMM: {} is closed to it",
                          width * 8, write ? "write" : "read", address, guard_.smramName(address)));
    // To code outside SMM a write is dropped and a read gives all ones, 0xFFFFFFFF for 4 bytes.
    value = write ? value : floating(width);
    return true;
  }
  // A device access by module code can only have come here through a device window.
  if (checkSmmWindowUse(address, width, write))
    violation(fmt::format("SMM code {} {} at 0x{:X} ({} bytes) with a device access{}",
                          write ? "wrote" : "read", guard_.smramName(address), address, width, blame()));
  // The access is still carried out after it has been reported. checkSmmWindowUse returns false
  // when it has already named a window, so an SMM access gets one violation and not two.
  if (write) {
    if (poke_)
      poke_(address, &value, width);
  } else {
    // Only width bytes are read into the value, so the others must be cleared first.
    value = 0;
    peek(address, &value, width);
  }
  return true;
}

} // namespace sim
