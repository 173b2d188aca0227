// UEFI Boot Services as the DXE driver meets them: the System Table, the protocol database with
// handles and install notifications, events with groups and task priority levels, and page
// allocation. Every member of the table is present at its offset; members the driver is not
// expected to call trap as unexpected calls.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/allocator.h"
#include "sim/platform/guid.h"
#include "sim/machine/machine.h"
#include "sim/platform/guids.h"

namespace sim {

inline constexpr std::uint64_t kTplApplication = 4;
inline constexpr std::uint64_t kTplCallback = 8;
inline constexpr std::uint64_t kTplNotify = 16;
inline constexpr std::uint32_t kEvtNotifySignal = 0x200;
inline constexpr int kEfiBootServicesData = 4;
inline constexpr int kEfiRuntimeServicesData = 6;
inline constexpr int kEfiAcpiMemoryNvs = 10;

class BootServices {
public:
  explicit BootServices(Machine& machine);

  Machine& machine() { return machine_; }
  std::uint64_t systemTable() const { return systemTable_; }
  std::uint64_t table() const { return table_; }
  const std::vector<Service>& services() const { return services_; }

  // Platform-owned memory (interface tables, records the platform hands out), zeroed.
  std::uint64_t allocateFirmwareData(std::uint64_t size);
  // Memory for the records that simulated callers pass to services, filled with `fill`.
  std::uint64_t allocateCallerData(std::uint64_t size, std::uint8_t fill = 0);

  // A table of function pointers in platform memory whose members are the stubs of `members`
  // (which must outlive the machine). Returns its address.
  std::uint64_t buildInterface(const std::vector<Service>& members);

  // --- Protocol database -------------------------------------------------------------------
  struct Installed {
    std::uint64_t handle;
    Guid guid;
    std::uint64_t interface;
    std::string instance;              // the module instance that installed it; empty: the platform
    std::optional<std::size_t> image;  // the image that held the interface then
  };
  // Whether the image that held `entry`'s interface when it was installed has been unloaded
  // since; if so, its use (`use`: "handed to dxe by LocateProtocol") is a violation naming the
  // protocol, its installation and the image. The SMM database's entries are checked the same way.
  static bool stale(Platform& platform, const Installed& entry, const std::string& use);
  // Installs from the platform's side (as another driver would) on a new handle, and signals
  // the events registered for the protocol. Returns the handle.
  std::uint64_t install(const Guid& guid, std::uint64_t interface);
  bool uninstall(std::uint64_t handle, const Guid& guid);
  std::optional<Installed> locate(const Guid& guid) const;
  std::vector<Installed> installed(const Guid& guid) const;
  // A new handle with nothing on it yet (an image handle, say).
  std::uint64_t createHandle() { return newHandle(); }
  const std::vector<Installed>& database() const { return database_; }

  // --- Events --------------------------------------------------------------------------------
  struct Event {
    std::uint64_t handle;
    std::uint32_t type;
    std::uint64_t tpl;
    std::uint64_t notify;
    std::uint64_t context;
    std::optional<Guid> group;
    std::string instance; // the module instance that created it (its notify runs as that instance)
    unsigned notified = 0;
    std::optional<std::size_t> notifyImage; // the image that held the notify function then
  };
  const std::vector<Event>& events() const { return events_; }
  const std::vector<Event>& closedEvents() const { return closed_; }
  void signalGroup(const Guid& group);
  std::uint64_t currentTpl() const { return tpl_; }

  // --- The end of boot services ----------------------------------------------------------------
  // The OS loader calls ExitBootServices: from then on the table is gone (every call through it
  // is a violation) and boot-services memory is the OS's (no module code may touch it).
  void exitBootServices();
  bool exited() const;

  // --- Pages ---------------------------------------------------------------------------------
  PageAllocator& acpiNvs() { return acpiNvs_; }
  PageAllocator& dram() { return dram_; }
  const PoolAllocator& firmwareData() const { return firmwareData_; }
  const PoolAllocator& callerData() const { return callerData_; }
  struct Freed {
    std::uint64_t address, pages;
  };
  const std::vector<Freed>& freed() const { return freed_; }

private:
  // The services, as EFI_BOOT_SERVICES declares them.
  Status allocatePages(Machine&, std::uint32_t type, std::uint32_t memoryType, Native pages,
                       Native address);
  Status freePages(Machine&, std::uint64_t address, Native pages);
  Status createEvent(Machine&, std::uint32_t type, Native tpl, Native notify, Native context,
                     Native event);
  Status createEventEx(Machine&, std::uint32_t type, Native tpl, Native notify, Native context,
                       GuidPointer group, Native event);
  Status signalEvent(Machine&, Native event);
  Status closeEvent(Machine&, Native event);
  Status installProtocolInterface(Machine&, Native handle, GuidPointer guid, std::uint32_t type,
                                  Native interface);
  Status uninstallProtocolInterface(Machine&, Native handle, GuidPointer guid, Native interface);
  Status registerProtocolNotify(Machine&, GuidPointer guid, Native event, Native registration);
  Status locateProtocol(Machine&, GuidPointer guid, Native registration, Native interface);

  Event* findEvent(std::uint64_t handle);
  void signal(Event& event);
  void signalEach(const std::vector<std::uint64_t>& handles);
  void dispatchPending();
  std::string notificationName(const Event& event) const;
  void notifyInstalled(const Guid& guid);
  std::uint64_t newHandle();

  Machine& machine_;
  std::vector<Service> services_;
  PoolAllocator firmwareData_, callerData_;
  PageAllocator acpiNvs_, dram_;
  std::uint64_t systemTable_ = 0, table_ = 0;
  std::vector<Installed> database_;
  std::vector<Event> events_;
  std::vector<Event> closed_;
  struct Registration {
    Guid guid;
    std::uint64_t event;
    std::uint64_t key;
  };
  std::vector<Registration> registrations_;
  std::deque<std::uint64_t> pending_;
  std::uint64_t tpl_ = kTplApplication;
  std::uint64_t nextHandle_ = 0;
  std::vector<Freed> freed_;
};

} // namespace sim
