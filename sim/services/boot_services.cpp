/*
 * Models the UEFI boot services for guest code: the constructor lays out both tables in guest
 * memory, and calls through the members served here land in the private handlers below. Installing
 * a protocol, from a module or from the platform's side, adds to one database and signals the
 * events registered for it. Signals queue event handles, and dispatchPending runs the notify
 * functions by priority level. Those functions may call back into the same handlers, so lists and
 * event fields are copied before a signal. Memory handed out here is granted in the sentinel, and
 * freeing pages or leaving boot services revokes it.
 */
#include "sim/services/boot_services.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sim/board/memory_map.h"
#include "sim/platform/platform.h"
#include "sim/platform/status.h"

namespace sim {

namespace {

// The common EFI table header: an 8-byte signature, then four dwords, of which the one at offset
// 12 holds the size. The service pointers start right behind it.
constexpr std::uint64_t kTableHeaderSize = 24;
constexpr std::uint64_t kSystemTableSize = 0x78;
constexpr std::uint64_t kSystemTableBootServices = 0x60;
constexpr std::uint64_t kAllocateAnyPages = 0, kAllocateMaxAddress = 1, kAllocateAddress = 2;
// Handles and events are opaque to drivers; the model hands out values from a range that holds
// no memory, so that a driver dereferencing one shows up as an unmapped access.
constexpr std::uint64_t kHandleBase = 0xE000'0000;
// Numbering starts at one and steps by 0x10, so the first event is 0xE8000010 and no event handle
// equals the bare base.
constexpr std::uint64_t kEventBase = 0xE800'0000;
constexpr std::uint64_t kRegistrationBase = 0xEC00'0000;

} // namespace

// A row's position decides its offset in the guest's table, so rows must not be added, dropped or
// reordered. With 8-byte pointers AllocatePages, the third row, lies at 24 + 2 * 8 = 0x28. Rows
// with only a name, and the reserved data slot, still have to be there to keep later members in
// place.
BootServices::BootServices(Machine& machine)
    : machine_(machine), firmwareData_("firmware data", map::kFirmwareDataBase, map::kFirmwareDataSize),
      callerData_("caller data", map::kCallerDataBase, map::kCallerDataSize),
      acpiNvs_("ACPI NVS", map::kAcpiNvsBase, map::kAcpiNvsSize),
      dram_("boot-services memory", map::kDramPagesBase, map::kDramPagesSize) {
  using B = BootServices;
  // EFI_BOOT_SERVICES after its header, in table order.
  services_ = serviceTable<B>(*this, {
      "RaiseTPL", "RestoreTPL",
      {"AllocatePages", serve<&B::allocatePages>, {status::outOfResources, status::notFound}},
      {"FreePages", serve<&B::freePages>},
      "GetMemoryMap", "AllocatePool", "FreePool",
      {"CreateEvent", serve<&B::createEvent>, {status::outOfResources}}, "SetTimer", "WaitForEvent",
      {"SignalEvent", serve<&B::signalEvent>}, {"CloseEvent", serve<&B::closeEvent>}, "CheckEvent",
      {"InstallProtocolInterface", serve<&B::installProtocolInterface>, {status::outOfResources}},
      "ReinstallProtocolInterface",
      // A driver that has the interface open, and will not let it go, keeps it installed.
      {"UninstallProtocolInterface", serve<&B::uninstallProtocolInterface>,
       {status::accessDenied}},
      "HandleProtocol", Member<B>::data("Reserved"),
      {"RegisterProtocolNotify", serve<&B::registerProtocolNotify>, {status::outOfResources}},
      "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage",
      "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
      "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
      "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
      // Not found: the protocol is not installed at that moment.
      {"LocateProtocol", serve<&B::locateProtocol>, {status::notFound}},
      "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32",
      "CopyMem", "SetMem", {"CreateEventEx", serve<&B::createEventEx>, {status::outOfResources}},
  }, {PhaseRule::notAfter(Milestone::exitBootServices)}); // then the table belongs to the OS

  auto& memory = machine.memory();
  const unsigned ptr = machine.pointerSize();
  // The 44 rows give 24 + 44 * 8 = 0x178 bytes with 8-byte pointers and 24 + 44 * 4 = 200 with
  // 4-byte ones.
  const std::uint64_t size = kTableHeaderSize + services_.size() * ptr;
  table_ = allocateFirmwareData(size);
  memory.store<std::uint64_t>(table_, 0x56524553544f4f42ull); // "BOOTSERV"
  // Only the signature and the size are filled in; the rest of the header keeps the zeros that
  // allocateFirmwareData wrote.
  memory.store<std::uint32_t>(table_ + 12, static_cast<std::uint32_t>(size));
  machine.placeServices(table_ + kTableHeaderSize, services_);

  // The boot services table must exist by now, since its address is stored here. Apart from
  // signature, size and that pointer the System Table stays zero, so a driver that follows another
  // of its pointers starts from null.
  systemTable_ = allocateFirmwareData(kSystemTableSize);
  memory.store<std::uint64_t>(systemTable_, 0x5453595320494249ull); // "IBI SYST"
  memory.store<std::uint32_t>(systemTable_ + 12, static_cast<std::uint32_t>(kSystemTableSize));
  memory.storePointer(systemTable_ + kSystemTableBootServices, table_, ptr);
}

// Throws when the pool is exhausted instead of returning a status, because the request comes from
// the model and not from a module that could handle EFI_OUT_OF_RESOURCES.
std::uint64_t BootServices::allocateFirmwareData(std::uint64_t size) {
  auto address = firmwareData_.allocate(size);
  if (!address)
    throw std::runtime_error("the platform is out of firmware data memory");
  // The model fills the block through the memory object itself, so the read-only grant below does
  // not hinder later stores such as the table signatures.
  std::vector<std::uint8_t> zero(size, 0);
  machine_.memory().write(*address, zero.data(), size);
  // Tables and interfaces that modules read and never write.
  machine_.sentinel().grant(*address, size, Sentinel::read, "platform data");
  return *address;
}

// Unlike firmware data, these records are granted for writing too, because services return results
// in them. A non-zero fill lets the caller tell bytes a service wrote from bytes it left alone.
std::uint64_t BootServices::allocateCallerData(std::uint64_t size, std::uint8_t fill) {
  auto address = callerData_.allocate(size);
  if (!address)
    throw std::runtime_error("out of caller memory");
  std::vector<std::uint8_t> bytes(size, fill);
  machine_.memory().write(*address, bytes.data(), size);
  machine_.sentinel().grant(*address, size, Sentinel::readWrite,
                            fmt::format("a caller's {}-byte record", size));
  return *address;
}

std::uint64_t BootServices::buildInterface(const std::vector<Service>& members) {
  const unsigned ptr = machine_.pointerSize();
  // An empty member list still gets one pointer's worth of memory, so the interface has an address
  // of its own. Three members on a 64-bit machine take 24 bytes.
  const std::uint64_t address = allocateFirmwareData(std::max<std::size_t>(members.size(), 1) * ptr);
  machine_.placeServices(address, members);
  return address;
}

// --- Protocol database --------------------------------------------------------------------

std::uint64_t BootServices::newHandle() { return kHandleBase + 0x10 * ++nextHandle_; }

// The platform's entry has no instance name and no image. It goes into the database before the
// events are signalled, so a notify function that calls LocateProtocol at once finds it.
std::uint64_t BootServices::install(const Guid& guid, std::uint64_t interface) {
  const std::uint64_t handle = newHandle();
  database_.push_back({handle, guid, interface, {}, std::nullopt});
  notifyInstalled(guid);
  return handle;
}

// Matches on handle and protocol alone, whereas the service that modules call also wants the
// interface address to agree. Returns false when nothing matches, and signals no event either way.
bool BootServices::uninstall(std::uint64_t handle, const Guid& guid) {
  auto it = std::find_if(database_.begin(), database_.end(),
                         [&](const Installed& i) { return i.handle == handle && i.guid == guid; });
  if (it == database_.end())
    return false;
  database_.erase(it);
  return true;
}

// When several handles carry the protocol, the earliest installation still present wins, since
// entries are appended and erasing keeps their order. The result is a copy and stays valid when
// the database changes.
std::optional<BootServices::Installed> BootServices::locate(const Guid& guid) const {
  for (const auto& entry : database_)
    if (entry.guid == guid)
      return entry;
  return std::nullopt;
}

// Copies in installation order, for callers that need every handle carrying the protocol; the
// result is empty when there is none.
std::vector<BootServices::Installed> BootServices::installed(const Guid& guid) const {
  std::vector<Installed> out;
  for (const auto& entry : database_)
    if (entry.guid == guid)
      out.push_back(entry);
  return out;
}

// Each installation signals the events registered for the protocol, as the DXE core does.
void BootServices::notifyInstalled(const Guid& guid) {
  // The handles are gathered first because a notify function may register or close events, which
  // changes registrations_ and would break a loop still running over it.
  std::vector<std::uint64_t> toSignal;
  for (const auto& registration : registrations_)
    if (registration.guid == guid)
      toSignal.push_back(registration.event);
  signalEach(toSignal);
}

// The handle pointer is both input and output: a stored zero asks for a new handle, anything else
// names the handle to add the protocol to. Only interface type 0, the native interface, is
// accepted.
Status BootServices::installProtocolInterface(Machine&, Native handlePointer, GuidPointer guidAddress,
                                              std::uint32_t type, Native interface) {
  auto& memory = machine_.memory();
  const unsigned ptr = machine_.pointerSize();
  if (handlePointer.value == 0 || guidAddress.value == 0 || type != 0)
    return {status::invalidParameter};
  const Guid guid = readGuid(memory, guidAddress.value);
  std::uint64_t handle = memory.loadPointer(handlePointer.value, ptr);
  if (handle != 0) {
    // A handle counts as known only while the database has an entry on it, so one whose last
    // protocol was uninstalled is refused.
    const bool known = std::any_of(database_.begin(), database_.end(),
                                   [&](const Installed& i) { return i.handle == handle; });
    if (!known)
      return {status::invalidParameter};
    // A handle carries a protocol at most once; the same protocol on another handle is fine.
    for (const auto& entry : database_)
      if (entry.handle == handle && entry.guid == guid)
        return {status::invalidParameter};
  } else {
    // Written back before the events are signalled, so a notify function already sees the new
    // handle in the caller's variable.
    handle = newHandle();
    memory.storePointer(handlePointer.value, handle, ptr);
  }
  // The owning image is looked up now, while the interface is known to lie in it. Later the
  // address alone would not tell, since another image may have been loaded there.
  database_.push_back({handle, guid, interface.value, machine_.platform().running(),
                       machine_.platform().ownerOf(interface.value)});
  notifyInstalled(guid);
  return {status::success};
}

// Goes by the image recorded at installation, not by the address. It only reports and returns
// true; the entry stays in the database, and the caller decides what to do with it.
bool BootServices::stale(Platform& platform, const Installed& entry, const std::string& use) {
  const auto* gone = platform.unloadedOwner(entry.image);
  if (!gone)
    return false;
  platform.violation(fmt::format(
      "protocol {} (installed by {} on handle 0x{:X}) is {}, and its interface 0x{:X} lies in {}",
      guidText(entry.guid), entry.instance.empty() ? "the platform" : entry.instance, entry.handle, use,
      entry.interface, platform.describeUnloaded(*gone)));
  return true;
}

Status BootServices::uninstallProtocolInterface(Machine&, Native handle, GuidPointer guidAddress,
                                                Native interface) {
  if (guidAddress.value == 0)
    return {status::invalidParameter};
  const Guid guid = readGuid(machine_.memory(), guidAddress.value);
  // Handle, protocol and interface must all agree. The right handle and protocol with another
  // interface address gives not found and leaves the entry in place.
  auto it = std::find_if(database_.begin(), database_.end(), [&](const Installed& i) {
    return i.handle == handle.value && i.guid == guid && i.interface == interface.value;
  });
  if (it == database_.end())
    return {status::notFound};
  database_.erase(it);
  return {status::success};
}

// Only later installations signal the event. A protocol already in the database causes no signal
// here, so a driver that wants it must look for it itself.
Status BootServices::registerProtocolNotify(Machine&, GuidPointer guidAddress, Native event,
                                            Native registration) {
  if (guidAddress.value == 0 || registration.value == 0 || !findEvent(event.value))
    return {status::invalidParameter};
  const std::uint64_t key = kRegistrationBase + 0x10 * (registrations_.size() + 1);
  registrations_.push_back({readGuid(machine_.memory(), guidAddress.value), event.value, key});
  machine_.memory().storePointer(registration.value, key, machine_.pointerSize());
  return {status::success};
}

Status BootServices::locateProtocol(Machine&, GuidPointer guidAddress, Native registration,
                                    Native interface) {
  auto& memory = machine_.memory();
  if (guidAddress.value == 0 || interface.value == 0)
    return {status::invalidParameter};
  // The key plays no part in the search that follows, which goes by protocol alone.
  if (registration.value != 0)
    machine_.platform().violation("LocateProtocol with a registration key: not modelled");
  const auto found = locate(readGuid(memory, guidAddress.value));
  // A real core hands out what is installed, dangling or not; the caller is stopped here, where
  // the fault is plain, rather than in the freed image.
  if (found)
    stale(machine_.platform(), *found, "handed to " + machine_.platform().running() + " by LocateProtocol");
  // On a miss the caller's pointer is set to null, so it does not keep an old value beside the
  // not-found status.
  memory.storePointer(interface.value, found ? found->interface : 0, machine_.pointerSize());
  return {found ? status::success : status::notFound};
}

// --- The end of boot services -----------------------------------------------------------------

void BootServices::exitBootServices() {
  // The milestone comes first because the service table's phase rule is tied to it. No event is
  // signalled here.
  machine_.platform().reach(Milestone::exitBootServices);
  // Notifications still waiting for the priority level to drop are discarded; left in the queue,
  // the next dispatch would run them after the end of boot services.
  pending_.clear();
  // Boot-services code and data (loaded images, the platform's tables and interfaces, pool,
  // boot-services pages) now belong to the OS.
  machine_.sentinel().revokeRange(map::kDramBase, map::kDramSize, "ExitBootServices");
}

bool BootServices::exited() const {
  return machine_.platform().reached(Milestone::exitBootServices);
}

// --- Events ---------------------------------------------------------------------------------

BootServices::Event* BootServices::findEvent(std::uint64_t handle) {
  for (auto& event : events_)
    if (event.handle == handle)
      return &event;
  return nullptr;
}

Status BootServices::createEvent(Machine& machine, std::uint32_t type, Native tpl, Native notify,
                                 Native context, Native event) {
  // An empty group pointer makes an ungrouped event, so both services share one set of checks and
  // one way of recording.
  return createEventEx(machine, type, tpl, notify, context, GuidPointer{}, event);
}

Status BootServices::createEventEx(Machine&, std::uint32_t type, Native tpl, Native notify,
                                   Native context, GuidPointer group, Native eventPointer) {
  if (eventPointer.value == 0)
    return {status::invalidParameter};
  if (type != kEvtNotifySignal && type != 0)
    return {status::unsupported}; // timers and wait events are not part of this board's model
  // Level and notify function matter only for notify-signal events. Such an event at level 31 is
  // refused as an invalid parameter, while an event of type 0 is accepted with any level and a
  // null function.
  const bool tplKnown =
      tpl.value == kTplApplication || tpl.value == kTplCallback || tpl.value == kTplNotify;
  if (type == kEvtNotifySignal && (notify.value == 0 || !tplKnown))
    return {status::invalidParameter};
  // The creating instance and the notify function's image are recorded now, because
  // dispatchPending needs both when the event fires, perhaps long after the image was unloaded.
  Event event{kEventBase + 0x10 * (events_.size() + 1), type, tpl.value, notify.value,
              context.value, std::nullopt, machine_.platform().running(), 0,
              machine_.platform().ownerOf(notify.value)};
  if (group.value != 0)
    event.group = readGuid(machine_.memory(), group.value);
  events_.push_back(event);
  machine_.memory().storePointer(eventPointer.value, event.handle, machine_.pointerSize());
  return {status::success};
}

Status BootServices::closeEvent(Machine&, Native handle) {
  auto it = std::find_if(events_.begin(), events_.end(),
                         [&](const Event& event) { return event.handle == handle.value; });
  if (it == events_.end())
    return {status::invalidParameter};
  // Closing an event also ends the protocol notifications registered with it.
  std::erase_if(registrations_, [&](const Registration& r) { return r.event == handle.value; });
  // The handle must leave the queue before the event goes, since dispatchPending looks up each
  // queued handle and uses the result without a null check.
  std::erase(pending_, handle.value);
  // Kept for closedEvents(), so the count of notifications survives the closing.
  closed_.push_back(*it);
  events_.erase(it);
  return {status::success};
}

Status BootServices::signalEvent(Machine&, Native handle) {
  Event* event = findEvent(handle.value);
  if (!event)
    return {status::invalidParameter};
  // Signalling one member of a group signals the whole group, itself included. The identifier is
  // copied because a notify function may close this event or create others, and either can move or
  // destroy the record it came from.
  if (event->group) {
    const Guid group = *event->group;
    signalGroup(group);
  } else {
    signal(*event);
  }
  return {status::success};
}

// Ungrouped events never match, as an empty optional equals no identifier. A group without members
// does nothing.
void BootServices::signalGroup(const Guid& group) {
  std::vector<std::uint64_t> members;
  for (const auto& event : events_)
    if (event.group == group)
      members.push_back(event.handle);
  signalEach(members);
}

// By handle, since a notify function may close an event that was to be signalled after it.
void BootServices::signalEach(const std::vector<std::uint64_t>& handles) {
  for (std::uint64_t handle : handles)
    if (Event* event = findEvent(handle))
      signal(*event);
}

// A notify function runs at once when its level is above the current one, and otherwise when
// the level drops below it again: a TPL_CALLBACK notify signalled from TPL_APPLICATION runs
// before SignalEvent returns; one signalled from inside another TPL_CALLBACK notify waits.
void BootServices::signal(Event& event) {
  // An event of type 0 has no notify function to run, so signalling it succeeds without effect.
  if (event.type != kEvtNotifySignal)
    return;
  // A handle is queued at most once: an event signalled twice while it waits is notified once.
  if (std::find(pending_.begin(), pending_.end(), event.handle) == pending_.end())
    pending_.push_back(event.handle);
  dispatchPending();
}

// What the event waits for, as the trace names its notify function's frame.
std::string BootServices::notificationName(const Event& event) const {
  std::vector<Guid> awaited;
  if (event.group)
    awaited.push_back(*event.group);
  for (const auto& registration : registrations_)
    if (registration.event == event.handle)
      awaited.push_back(registration.guid);
  // The frame table is the outer loop, so its order picks the name when an event waits for several
  // things, whatever the order of registration.
  for (const auto& known : kNotificationFrames)
    for (const auto& guid : awaited)
      if (guid == Guid::parse(known.guid))
        return known.name;
  return kOtherEventNotify;
}

// Takes the highest level first and, among equals, the one queued first, because max_element
// returns the first maximum. The loop looks at the queue afresh each time, since the function just
// run may have added to it or closed events.
void BootServices::dispatchPending() {
  for (;;) {
    auto next = std::max_element(pending_.begin(), pending_.end(), [&](std::uint64_t a, std::uint64_t b) {
      return findEvent(a)->tpl < findEvent(b)->tpl;
    });
    // The level must be strictly above the current one. From level 4 a level 8 event runs; if it
    // signals another of level 8, the nested call returns here, and the outer loop runs that one
    // once the level is back to 4. One of level 16 would run inside the first.
    if (next == pending_.end() || findEvent(*next)->tpl <= tpl_)
      return;
    Event& event = *findEvent(*next);
    // Dequeued before the call, so a notify function that signals its own event queues it again
    // instead of being taken for a duplicate.
    pending_.erase(next);
    // The image the notify function lay in when the event was created may be gone, even if
    // another image lies there now.
    if (const auto* gone = machine_.platform().unloadedOwner(event.notifyImage)) {
      machine_.platform().violation(fmt::format(
          "event 0x{:X} (created by {}{}) fires, and its notify function 0x{:X} lies in {}",
          event.handle, event.instance, event.group ? ", group " + event.group->str() : "",
          event.notify, machine_.platform().describeUnloaded(*gone)));
      // The notification is already off the queue, so it is dropped and the remaining ones still
      // get their turn.
      continue;
    }
    const std::uint64_t outerTpl = std::exchange(tpl_, event.tpl);
    const std::string outerInstance = machine_.platform().running();
    // Whatever the notify function installs, creates or allocates is booked to the instance that
    // created the event, not to the one whose call set it off.
    machine_.platform().setRunning(event.instance);
    ++event.notified;
    // Copied out because the notify function may create or close events, which can move or erase
    // the record that the reference points to.
    const std::uint64_t handle = event.handle, context = event.context, notify = event.notify;
    auto frame = machine_.platform().enterModule(
        {notificationName(event), event.instance, notify, {handle, context}, ArgKind::u8, false});
    machine_.call(notify, {handle, context}, ArgKind::u8);
    machine_.platform().leaveModule(frame, 0);
    // The interrupted instance and level come back before the loop looks again; without the old
    // level, waiting events of the same level would not run.
    machine_.platform().setRunning(outerInstance);
    tpl_ = outerTpl;
  }
}

// --- Pages ----------------------------------------------------------------------------------

Status BootServices::allocatePages(Machine&, std::uint32_t type, std::uint32_t memoryType,
                                   Native pageCount, Native addressPointer) {
  auto& memory = machine_.memory();
  const std::uint64_t pages = pageCount.value;
  if (addressPointer.value == 0 || pages == 0 || memoryType >= 15)
    return {status::invalidParameter};
  // All ones means no upper limit. For the maximum-address type the caller's variable carries the
  // limit in and the result out, and it is a 64-bit physical address even on 32-bit machines,
  // hence the fixed width here and at the store below.
  std::uint64_t maxAddress = ~0ull;
  if (type == kAllocateMaxAddress)
    maxAddress = memory.load<std::uint64_t>(addressPointer.value);
  else if (type == kAllocateAddress)
    return {status::unsupported}; // nothing on this board asks for a fixed address
  else if (type != kAllocateAnyPages)
    return {status::invalidParameter};
  // ACPI NVS pages have a region of their own; every other accepted memory type shares the
  // boot-services one.
  PageAllocator& region = memoryType == kEfiAcpiMemoryNvs ? acpiNvs_ : dram_;
  const auto address = region.allocate(pages, maxAddress, static_cast<int>(memoryType));
  if (!address)
    return {status::outOfResources};
  // New pages hold the platform's fill byte, as the service promises no zeroed memory. On the
  // failure paths above the caller's address variable stays as it was.
  const std::vector<std::uint8_t> fresh(pages * map::kPage, machine_.platform().freshMemoryFill());
  memory.write(*address, fresh.data(), fresh.size());
  memory.store<std::uint64_t>(addressPointer.value, *address);
  machine_.sentinel().grant(*address, pages * map::kPage, Sentinel::readWrite,
                            fmt::format("AllocatePages ({} pages of type {}) by {}", pages,
                                        memoryType, machine_.platform().running()));
  return {status::success};
}

Status BootServices::freePages(Machine&, std::uint64_t address, Native pageCount) {
  const std::uint64_t pages = pageCount.value;
  // Only the two page regions are searched, so the pools behind platform tables and caller records
  // cannot be freed this way. An address inside a region whose allocator refuses it ends the
  // search with not found.
  for (PageAllocator* region : {&acpiNvs_, &dram_}) {
    if (region->contains(address)) {
      if (!region->free(address, pages))
        return {status::notFound};
      // Recorded and revoked only once the allocator has accepted the request, so a failed free
      // leaves the grant in force.
      freed_.push_back({address, pages});
      machine_.sentinel().revoke(address, "FreePages by " + machine_.platform().running());
      return {status::success};
    }
  }
  return {status::notFound};
}

} // namespace sim
