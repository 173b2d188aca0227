/*
 * Models the UEFI boot services that emulated modules call: a table of stubs in simulated memory
 * leads a call to a handler that works on host-side lists of protocols, events and pages.
 * Installing a protocol signals the events registered for its GUID, and a signal puts an event in
 * a pending list that is drained by task priority level. A notify function may call back into
 * these services, so handles are copied out of a list before anything is signalled. Once boot
 * services have ended, a call to a modelled service is reported and refused.
 */
#include "sim/boot_services.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sim/memory_map.h"
#include "sim/platform.h"
#include "sim/status.h"

namespace sim {

namespace {

// The standard EFI table header: signature (8 bytes), revision (4), header size (4), CRC32 (4) and
// a reserved dword.
constexpr std::uint64_t kTableHeaderSize = 24;
constexpr std::uint64_t kSystemTableSize = 0x78;
constexpr std::uint64_t kSystemTableBootServices = 0x60;
constexpr std::uint64_t kAllocateAnyPages = 0, kAllocateMaxAddress = 1, kAllocateAddress = 2;
// Handles and events are opaque to drivers; the model hands out values from a range that holds
// no memory, so that a driver dereferencing one shows up as an unmapped access.
constexpr std::uint64_t kHandleBase = 0xE000'0000;
// Events and registration keys have ranges of their own above the handles, and values within a
// range are 0x10 apart, so the range a value lies in tells what it is.
constexpr std::uint64_t kEventBase = 0xE800'0000;
constexpr std::uint64_t kRegistrationBase = 0xEC00'0000;

// The members of EFI_BOOT_SERVICES after its header, in table order.
constexpr std::array<const char*, 44> kMembers = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
    "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent",
    "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify",
    "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage",
    "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
    "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
    "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx"};

} // namespace

// Builds the host-side service list first and then writes the guest's tables from it. The handlers
// capture this, so the object has to stay where it was constructed for as long as a stub can be
// called.
BootServices::BootServices(Machine& machine)
    : machine_(machine), firmwareData_("firmware data", map::kFirmwareDataBase, map::kFirmwareDataSize),
      callerData_("caller data", map::kCallerDataBase, map::kCallerDataSize),
      acpiNvs_("ACPI NVS", map::kAcpiNvsBase, map::kAcpiNvsSize),
      dram_("boot-services memory", map::kDramPagesBase, map::kDramPagesSize) {
  using K = ArgKind;
  // Turns a member function into a service handler. The Machine argument is dropped because the
  // methods work on machine_.
  auto bind = [this](auto method) {
    return [this, method](Machine&, const std::vector<std::uint64_t>& args) { return (this->*method)(args); };
  };
  services_.reserve(kMembers.size());
  for (const char* member : kMembers) {
    const std::string name = member;
    // The default is a member without a model: six pointer-sized arguments and no handler. The
    // exit check below wraps just the entries that have a handler, because a wrapper around an
    // empty one would itself test as set.
    Service service{name, std::vector<K>(6, K::uintn), K::uintn, true, {}};
    if (name == "AllocatePages")
      service = {name, {K::u32, K::u32, K::uintn, K::uintn}, K::uintn, true, bind(&BootServices::allocatePages)};
    else if (name == "FreePages")
      service = {name, {K::u64, K::uintn}, K::uintn, true, bind(&BootServices::freePages)};
    else if (name == "CreateEvent")
      service = {name, {K::u32, K::uintn, K::uintn, K::uintn, K::uintn}, K::uintn, true,
                 [this](Machine&, const auto& args) { return createEvent(args, false); }};
    else if (name == "CreateEventEx")
      service = {name, {K::u32, K::uintn, K::uintn, K::uintn, K::uintn, K::uintn}, K::uintn, true,
                 [this](Machine&, const auto& args) { return createEvent(args, true); }};
    else if (name == "SignalEvent")
      service = {name, {K::uintn}, K::uintn, true, bind(&BootServices::signalEvent)};
    else if (name == "CloseEvent")
      service = {name, {K::uintn}, K::uintn, true, bind(&BootServices::closeEvent)};
    else if (name == "InstallProtocolInterface")
      service = {name, {K::uintn, K::uintn, K::u32, K::uintn}, K::uintn, true,
                 bind(&BootServices::installProtocolInterface)};
    else if (name == "UninstallProtocolInterface")
      service = {name, {K::uintn, K::uintn, K::uintn}, K::uintn, true,
                 bind(&BootServices::uninstallProtocolInterface)};
    else if (name == "RegisterProtocolNotify")
      service = {name, {K::uintn, K::uintn, K::uintn}, K::uintn, true,
                 bind(&BootServices::registerProtocolNotify)};
    else if (name == "LocateProtocol")
      service = {name, {K::uintn, K::uintn, K::uintn}, K::uintn, true, bind(&BootServices::locateProtocol)};
    // After ExitBootServices the table belongs to the OS: a call through it is a violation.
    if (service.handler)
      service.handler = [this, name, handler = std::move(service.handler)](Machine& m, const std::vector<std::uint64_t>& args) {
        // The check sits in the wrapper so that no handler has to make it. A refused call touches
        // neither the lists nor the caller's memory.
        if (exited_) {
          machine_.platform().violation(fmt::format("{} called by {} after ExitBootServices", name,
                                                    machine_.platform().running()));
          return status::unsupported;
        }
        return handler(m, args);
      };
    services_.push_back(std::move(service));
  }

  auto& memory = machine.memory();
  const unsigned ptr = machine.pointerSize();
  // With 8-byte pointers the table takes 24 + 44 * 8 = 376 bytes, with 4-byte pointers 200.
  table_ = allocateFirmwareData(kTableHeaderSize + kMembers.size() * ptr);
  // Stored little-endian, so the low byte 0x42, the letter B, comes first in memory. Revision and
  // CRC32 are not written and stay zero from the allocation.
  memory.store<std::uint64_t>(table_, 0x56524553544f4f42ull); // "BOOTSERV"
  memory.store<std::uint32_t>(table_ + 12, static_cast<std::uint32_t>(kTableHeaderSize + kMembers.size() * ptr));
  // The position in services_ is the position in the table, so kMembers must keep the order of the
  // specification. With 8-byte pointers AllocatePages, index 2, lands at 24 + 2 * 8 = 0x28. The
  // Reserved slot stays null.
  for (std::size_t i = 0; i < services_.size(); ++i)
    if (services_[i].name != "Reserved")
      memory.storePointer(table_ + kTableHeaderSize + i * ptr, machine.stub(services_[i]), ptr);

  systemTable_ = allocateFirmwareData(kSystemTableSize);
  memory.store<std::uint64_t>(systemTable_, 0x5453595320494249ull); // "IBI SYST"
  memory.store<std::uint32_t>(systemTable_ + 12, static_cast<std::uint32_t>(kSystemTableSize));
  // Apart from the signature and the header size this is the one member filled in; the rest of the
  // system table reads as zero.
  memory.storePointer(systemTable_ + kSystemTableBootServices, table_, ptr);
}

// Returns zeroed memory that modules may read. The platform goes on filling it after the grant,
// through machine_.memory(). Running out ends the simulation with an exception, as no module asked
// for this memory and none could be given a status.
std::uint64_t BootServices::allocateFirmwareData(std::uint64_t size) {
  auto address = firmwareData_.allocate(size);
  if (!address)
    throw std::runtime_error("the platform is out of firmware data memory");
  std::vector<std::uint8_t> zero(size, 0);
  machine_.memory().write(*address, zero.data(), size);
  // Tables and interfaces that modules read and never write.
  machine_.sentinel().grant(*address, size, Sentinel::read, "platform data");
  return *address;
}

// Memory for a record that a caller passes to a module, which may therefore write it too. The fill
// byte lets the caller choose what the module finds in fields nobody has set.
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
  // An empty member list still takes one pointer-sized slot, so the interface has an address of
  // its own.
  const std::uint64_t address = allocateFirmwareData(std::max<std::size_t>(members.size(), 1) * ptr);
  for (std::size_t i = 0; i < members.size(); ++i)
    machine_.memory().storePointer(address + i * ptr, machine_.stub(members[i]), ptr);
  return address;
}

// --- Protocol database --------------------------------------------------------------------

std::uint64_t BootServices::newHandle() { return kHandleBase + 0x10 * ++nextHandle_; }

// The platform's own way to install a protocol: it makes a new handle each time and so needs no
// check for duplicates. The entry goes in before the signal, because a notify function will
// usually look the protocol up at once.
std::uint64_t BootServices::install(const Guid& guid, std::uint64_t interface) {
  const std::uint64_t handle = newHandle();
  database_.push_back({handle, guid, interface});
  notifyInstalled(guid);
  return handle;
}

// Handle and GUID are enough here, whereas the service that modules call must also name the
// interface address.
bool BootServices::uninstall(std::uint64_t handle, const Guid& guid) {
  auto it = std::find_if(database_.begin(), database_.end(),
                         [&](const Installed& i) { return i.handle == handle && i.guid == guid; });
  if (it == database_.end())
    return false;
  database_.erase(it);
  return true;
}

// The oldest installation wins when several handles carry the GUID. The result is a copy, so it
// outlives later changes to the database.
std::optional<BootServices::Installed> BootServices::locate(const Guid& guid) const {
  for (const auto& entry : database_)
    if (entry.guid == guid)
      return entry;
  return std::nullopt;
}

std::vector<BootServices::Installed> BootServices::installed(const Guid& guid) const {
  std::vector<Installed> out;
  for (const auto& entry : database_)
    if (entry.guid == guid)
      out.push_back(entry);
  return out;
}

// Each installation signals the events registered for the protocol, as the DXE core does.
void BootServices::notifyInstalled(const Guid& guid) {
  // Handles are gathered before the first signal because a notify function may register or close
  // events and so change registrations_ during the walk.
  std::vector<std::uint64_t> toSignal;
  for (const auto& registration : registrations_)
    if (registration.guid == guid)
      toSignal.push_back(registration.event);
  // The event is looked up again for each handle: an earlier notify function may have closed it,
  // and it is then skipped.
  for (std::uint64_t handle : toSignal)
    if (Event* event = findEvent(handle))
      signal(*event);
}

std::uint64_t BootServices::installProtocolInterface(const std::vector<std::uint64_t>& args) {
  auto& memory = machine_.memory();
  const unsigned ptr = machine_.pointerSize();
  const std::uint64_t handlePointer = args[0], guidAddress = args[1], type = args[2];
  // Type 0 is EFI_NATIVE_INTERFACE, the one interface type UEFI defines.
  if (handlePointer == 0 || guidAddress == 0 || type != 0)
    return status::invalidParameter;
  const Guid guid = readGuid(memory, guidAddress);
  std::uint64_t handle = memory.loadPointer(handlePointer, ptr);
  if (handle != 0) {
    // A handle exists only as long as some protocol is installed on it. After its last protocol is
    // uninstalled, the same value is rejected here.
    const bool known = std::any_of(database_.begin(), database_.end(),
                                   [&](const Installed& i) { return i.handle == handle; });
    if (!known)
      return status::invalidParameter;
    // A handle carries a given GUID at most once; a second installation fails and leaves the first
    // in place.
    for (const auto& entry : database_)
      if (entry.handle == handle && entry.guid == guid)
        return status::invalidParameter;
  } else {
    handle = newHandle();
    // The new handle reaches the caller's variable before the notifications below, so a notify
    // function that reads the variable finds it set.
    memory.storePointer(handlePointer, handle, ptr);
  }
  database_.push_back({handle, guid, args[3]});
  notifyInstalled(guid);
  return status::success;
}

std::uint64_t BootServices::uninstallProtocolInterface(const std::vector<std::uint64_t>& args) {
  if (args[1] == 0)
    return status::invalidParameter;
  const Guid guid = readGuid(machine_.memory(), args[1]);
  // All three values must match. A module that passes an old interface address gets notFound and
  // the entry stays.
  auto it = std::find_if(database_.begin(), database_.end(), [&](const Installed& i) {
    return i.handle == args[0] && i.guid == guid && i.interface == args[2];
  });
  if (it == database_.end())
    return status::notFound;
  database_.erase(it);
  return status::success;
}

std::uint64_t BootServices::registerProtocolNotify(const std::vector<std::uint64_t>& args) {
  // The event must exist already. Registration signals nothing for protocols installed earlier, so
  // a module that needs those has to look them up itself.
  if (args[0] == 0 || args[2] == 0 || !findEvent(args[1]))
    return status::invalidParameter;
  const std::uint64_t key = kRegistrationBase + 0x10 * (registrations_.size() + 1);
  registrations_.push_back({readGuid(machine_.memory(), args[0]), args[1], key});
  machine_.memory().storePointer(args[2], key, machine_.pointerSize());
  return status::success;
}

std::uint64_t BootServices::locateProtocol(const std::vector<std::uint64_t>& args) {
  auto& memory = machine_.memory();
  const unsigned ptr = machine_.pointerSize();
  if (args[0] == 0 || args[2] == 0)
    return status::invalidParameter;
  // Apart from this report the key plays no part: the search below goes by GUID alone.
  if (args[1] != 0)
    machine_.platform().violation("LocateProtocol with a registration key: not modelled");
  const auto found = locate(readGuid(memory, args[0]));
  // On a miss the caller's pointer is overwritten with null, so a module that ignores the status
  // does not go on with an old value.
  memory.storePointer(args[2], found ? found->interface : 0, ptr);
  return found ? status::success : status::notFound;
}

// --- The end of boot services -----------------------------------------------------------------

void BootServices::exitBootServices() {
  exited_ = true;
  // Notifications still waiting are dropped, since their functions lie in memory that is about to
  // be revoked.
  pending_.clear();
  // Boot-services code and data (loaded images, the platform's tables and interfaces, pool,
  // boot-services pages) now belong to the OS.
  machine_.sentinel().revokeRange(map::kDramBase, map::kDramSize, "ExitBootServices");
}

// --- Events ---------------------------------------------------------------------------------

BootServices::Event* BootServices::findEvent(std::uint64_t handle) {
  for (auto& event : events_)
    if (event.handle == handle)
      return &event;
  return nullptr;
}

std::uint64_t BootServices::createEvent(const std::vector<std::uint64_t>& args, bool ex) {
  const auto type = static_cast<std::uint32_t>(args[0]);
  const std::uint64_t tpl = args[1], notify = args[2], context = args[3];
  // Both services share their first four arguments. CreateEventEx puts the group GUID in fifth
  // place, which moves the event pointer to the sixth.
  const std::uint64_t eventPointer = ex ? args[5] : args[4];
  if (eventPointer == 0)
    return status::invalidParameter;
  if (type != kEvtNotifySignal && type != 0)
    return status::unsupported; // timers and wait events are not part of this board's model
  // A signal event needs a function and one of the three levels a notify may run at. An event of
  // type 0 has neither checked, as signal() does nothing for it.
  if (type == kEvtNotifySignal && (notify == 0 || (tpl != kTplApplication && tpl != kTplCallback && tpl != kTplNotify)))
    return status::invalidParameter;
  Event event{kEventBase + 0x10 * (events_.size() + 1), type, tpl, notify, context, std::nullopt,
              machine_.platform().running(), 0};
  // A null group pointer is allowed and leaves the event on its own, as if made by CreateEvent.
  if (ex && args[4] != 0)
    event.group = readGuid(machine_.memory(), args[4]);
  events_.push_back(event);
  machine_.memory().storePointer(eventPointer, event.handle, machine_.pointerSize());
  return status::success;
}

std::uint64_t BootServices::closeEvent(const std::vector<std::uint64_t>& args) {
  auto it = std::find_if(events_.begin(), events_.end(),
                         [&](const Event& event) { return event.handle == args[0]; });
  if (it == events_.end())
    return status::invalidParameter;
  // Closing an event also ends the protocol notifications registered with it.
  std::erase_if(registrations_, [&](const Registration& r) { return r.event == args[0]; });
  // dispatchPending looks up pending handles without testing the result, so a closed event must
  // not stay in the list.
  std::erase(pending_, args[0]);
  // The record is copied before the erase below destroys it, and so remains available after the
  // event is gone.
  closed_.push_back(*it);
  events_.erase(it);
  return status::success;
}

std::uint64_t BootServices::signalEvent(const std::vector<std::uint64_t>& args) {
  Event* event = findEvent(args[0]);
  if (!event)
    return status::invalidParameter;
  if (event->group) {
    // Copied because a notify function may close this event, which would leave signalGroup with a
    // reference into an erased record.
    const Guid group = *event->group;
    signalGroup(group);
  } else {
    signal(*event);
  }
  return status::success;
}

void BootServices::signalGroup(const Guid& group) {
  // Events without a group never match, as an empty optional differs from every GUID. The members
  // are collected first because notify functions may change events_.
  std::vector<std::uint64_t> members;
  for (const auto& event : events_)
    if (event.group == group)
      members.push_back(event.handle);
  for (std::uint64_t handle : members)
    signal(*findEvent(handle));
}

// A notify function runs at once when its level is above the current one, and otherwise when
// the level drops below it again: a TPL_CALLBACK notify signalled from TPL_APPLICATION runs
// before SignalEvent returns; one signalled from inside another TPL_CALLBACK notify waits.
void BootServices::signal(Event& event) {
  if (event.type != kEvtNotifySignal)
    return;
  // An event waits at most once: two signals before it gets to run lead to one call of its
  // function.
  if (std::find(pending_.begin(), pending_.end(), event.handle) == pending_.end())
    pending_.push_back(event.handle);
  dispatchPending();
}

void BootServices::dispatchPending() {
  for (;;) {
    // The highest level goes first and equal levels go in signal order, since max_element returns
    // the first of equals. With levels 8, 16, 8 waiting and tpl_ back at 4, the 16 runs, then the
    // first 8, then the second.
    auto next = std::max_element(pending_.begin(), pending_.end(), [&](std::uint64_t a, std::uint64_t b) {
      return findEvent(a)->tpl < findEvent(b)->tpl;
    });
    if (next == pending_.end() || findEvent(*next)->tpl <= tpl_)
      return;
    Event& event = *findEvent(*next);
    // Removed before the call, so that a notify function signalling its own event queues it for
    // another run.
    pending_.erase(next);
    // The module that held the function has been unloaded, so the call would run into stale
    // memory. It is reported and left out, and the loop goes on with the next event.
    if (const auto* gone = machine_.platform().unloadedAt(event.notify)) {
      machine_.platform().violation(fmt::format(
          "event 0x{:X} (created by {}{}) fires, and its notify function 0x{:X} lies in {}",
          event.handle, event.instance, event.group ? ", group " + event.group->str() : "",
          event.notify, gone->describe()));
      continue;
    }
    // The notify runs at its own level and under the name of the module that created the event, so
    // that whatever it does is put down to that module. Both are restored afterwards; lower-level
    // events signalled meanwhile are then picked up by the next turn of this loop.
    const std::uint64_t outerTpl = std::exchange(tpl_, event.tpl);
    const std::string outerInstance = machine_.platform().running();
    machine_.platform().setRunning(event.instance);
    ++event.notified;
    // Taken out of the record beforehand, because the function may create or close events, its own
    // among them.
    const std::uint64_t handle = event.handle, context = event.context, notify = event.notify;
    machine_.call(notify, {handle, context}, ArgKind::u8);
    machine_.platform().setRunning(outerInstance);
    tpl_ = outerTpl;
  }
}

// --- Pages ----------------------------------------------------------------------------------

std::uint64_t BootServices::allocatePages(const std::vector<std::uint64_t>& args) {
  auto& memory = machine_.memory();
  const std::uint64_t type = args[0], memoryType = args[1], pages = args[2], addressPointer = args[3];
  if (addressPointer == 0 || pages == 0 || memoryType >= 15)
    return status::invalidParameter;
  // No limit unless the caller gives one. For a maximum address the caller's variable is both
  // input and output: it holds the limit now and the allocated address later.
  std::uint64_t maxAddress = ~0ull;
  if (type == kAllocateMaxAddress)
    maxAddress = memory.load<std::uint64_t>(addressPointer);
  else if (type == kAllocateAddress)
    return status::unsupported; // nothing on this board asks for a fixed address
  else if (type != kAllocateAnyPages)
    return status::invalidParameter;
  PageAllocator& region = memoryType == kEfiAcpiMemoryNvs ? acpiNvs_ : dram_;
  const auto address = region.allocate(pages, maxAddress, static_cast<int>(memoryType));
  if (!address)
    return status::outOfResources;
  // The pages are overwritten with the platform's fill byte, so data left by an earlier owner does
  // not show through.
  const std::vector<std::uint8_t> fresh(pages * map::kPage, machine_.platform().freshMemoryFill());
  memory.write(*address, fresh.data(), fresh.size());
  // A physical address is 64 bits wide in UEFI even when pointers have 32, hence no storePointer
  // here.
  memory.store<std::uint64_t>(addressPointer, *address);
  machine_.sentinel().grant(*address, pages * map::kPage, Sentinel::readWrite,
                            fmt::format("AllocatePages ({} pages of type {}) by {}", pages,
                                        memoryType, machine_.platform().running()));
  return status::success;
}

std::uint64_t BootServices::freePages(const std::vector<std::uint64_t>& args) {
  const std::uint64_t address = args[0], pages = args[1];
  // The caller does not say which memory type it frees, so the region is found by the address.
  for (PageAllocator* region : {&acpiNvs_, &dram_}) {
    if (region->contains(address)) {
      if (!region->free(address, pages))
        return status::notFound;
      freed_.push_back({address, pages});
      machine_.sentinel().revoke(address, "FreePages by " + machine_.platform().running());
      return status::success;
    }
  }
  return status::notFound;
}

} // namespace sim
